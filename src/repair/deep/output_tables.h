// Deep repair's output side: what each recovered track's tables need beyond its samples (timing,
// composition, sync, description), and the adapters that let the movie-edit layer's writer read
// the samples straight from the walk's compact lists. No sample is held here: the tables with an
// entry per sample are made by the writer from the lists while the movie box is written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "isobmff/atom.h"
#include "isobmff/track_writer.h"
#include "repair/walk/found_samples.h"

namespace norvante::deep {

// The tables of one output track, apart from its samples.
struct OutputTrack {
  std::uint32_t constant_size = 0;  // PCM: every table sample has this size
  std::uint32_t delta = 1;
  std::vector<std::uint32_t> durations;    // per table sample when not all delta (fragments)
  std::vector<std::uint32_t> composition;  // empty: no ctts
  bool write_sync = false;                 // an stss listing the keyframes
  std::uint32_t description_index = 1;

  // Counts a sample at offset of size bytes that holds frames table samples (PCM runs hold many).
  void add_sample(std::uint64_t offset, std::uint32_t size, std::uint32_t frames);
  std::uint64_t samples() const { return samples_; }
  std::uint64_t table_samples() const { return table_samples_; }
  // The lowest position of a sample and the highest end of one (samples() > 0).
  std::uint64_t lowest_offset() const { return lowest_offset_; }
  std::uint64_t highest_end() const { return highest_end_; }

 private:
  std::uint64_t samples_ = 0;
  std::uint64_t table_samples_ = 0;
  std::uint64_t lowest_offset_ = 0;
  std::uint64_t highest_end_ = 0;
};

// The walk's video samples as the writer reads them, one table sample each, timed and composed by
// track and synced where they are keyframes. The list and the track are read, not copied: both
// must outlive the sequence and stay as they are.
std::shared_ptr<const SampleSequence> video_samples(const VideoSampleList& video,
                                                    const OutputTrack& track);
// The samples of the sound track numbered sound_track among sound, timed by track; with
// frame_bytes (PCM) each holds its size divided by frame_bytes table samples, else one. The same
// lifetime as above.
std::shared_ptr<const SampleSequence> sound_samples(const SoundSampleList& sound,
                                                    std::uint32_t sound_track,
                                                    std::uint32_t frame_bytes,
                                                    const OutputTrack& track);

// Replaces the trak's sample tables with the track's samples through the movie-edit layer: samples
// that follow each other in the damaged file share a chunk, and the chunks keep their distances
// in the output, the damaged file's copy_start landing at media_start. The samples must outlive
// the written movie box.
void write_tables(Atom& trak, const OutputTrack& track,
                  std::shared_ptr<const SampleSequence> samples, std::uint64_t media_start,
                  std::uint64_t copy_start);

}  // namespace norvante::deep
