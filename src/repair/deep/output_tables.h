// Deep repair's output side: the samples of each recovered track with the timing, composition and
// sync the walk found, as the movie-edit layer's writer reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "isobmff/atom.h"
#include "isobmff/track_writer.h"

namespace norvante::deep {

// One sample of an output track: where it lies in the damaged file, and how many table samples it
// holds (PCM runs hold many).
struct OutputSample {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t frames = 1;
};

// The tables of one output track.
struct OutputTrack {
  std::vector<OutputSample> samples;
  std::uint32_t constant_size = 0;  // PCM: every table sample has this size
  std::uint32_t delta = 1;
  std::vector<std::uint32_t> durations;    // per table sample when not all delta (fragments)
  std::vector<std::uint32_t> composition;  // empty: no ctts
  std::vector<std::uint32_t> sync;         // 1-based, ascending; written when write_sync
  bool write_sync = false;
  std::uint32_t description_index = 1;

  std::uint64_t table_samples() const;
};

// Replaces the trak's sample tables with the track's: samples that follow each other in the
// damaged file share a chunk, and the chunks keep their distances in the output, the damaged
// file's copy_start landing at payload_start. The track must outlive the written movie box.
void write_tables(Atom& trak, const OutputTrack& track, std::uint64_t payload_start,
                  std::uint64_t copy_start);

}  // namespace norvante::deep
