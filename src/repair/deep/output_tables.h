// Deep repair's output side: the sample tables rebuilt from what the walk found, the edit list and
// track references of a trak fitted to the recovered media, and the timing taken from the
// reference.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "isobmff/atom.h"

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
  std::vector<std::uint32_t> sync;         // 1-based; written when write_sync
  bool write_sync = false;
  std::uint32_t description_index = 1;
  // Chunks: runs of samples that follow each other in the file.
  std::vector<std::uint64_t> chunk_offsets;  // source positions
  std::vector<std::uint32_t> chunk_samples;  // table samples per chunk

  std::uint64_t table_samples() const;
  // Groups the samples into chunks.
  void make_chunks();
};

// Replaces the trak's sample tables with the track's (chunk offsets as given), leaving out every
// table of the reference that describes its own samples.
void write_tables(Atom& trak, const OutputTrack& track, const std::vector<std::uint64_t>& offsets);

// Rewrites the trak's edit list for a media whose presentation ends at presentation_end (media
// units): empty edits stay, the first edit into the media keeps its rate and gets media_time (the
// reference's when none is given) and the presentation from there to the end as its length;
// later edits into the media are left out. Returns the length of the edits in movie units, or
// none when the trak keeps no edit list.
std::optional<std::uint64_t> rewrite_edits(Atom& trak, std::uint64_t presentation_end,
                                           std::uint32_t media_scale, std::uint32_t movie_scale,
                                           std::optional<std::int64_t> media_time);

// Drops references to tracks that are not in the output; an empty tref goes.
void prune_track_references(Atom& trak, const std::set<std::uint32_t>& kept_ids);

// The delta most samples of the track have (the first one on a tie), or none without stts.
std::optional<std::uint32_t> typical_delta(const Atom& trak);
// The media time scale of the trak (0 when its mdhd is shorter than 24 bytes), and the movie's.
std::uint32_t media_timescale(const Atom& trak);
std::uint32_t movie_timescale(const Atom& moov);

}  // namespace norvante::deep
