// The deep walk: the damaged media data read from the payload start, finding each video access
// unit (length-prefixed NAL units of the reference's coding) or self-delimited picture (ProRes,
// JPEG), each coded sound frame and each run of PCM sound of every sound track, guided by what
// the reference says of its tracks.
//
// Everything here that reads bytes of the damaged file treats them as untrusted: reads go through
// a bounded window, no read leaves a buffer, every step of the walk advances, and no allocation
// depends on a size or count read from the data.
//
// Thread-safety: a walk belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "codecs/codec.h"
#include "io/byte_source.h"
#include "repair/cancel.h"
#include "repair/walk/found_samples.h"
#include "repair/walk/recognizers.h"

namespace norvante::deep {

// How one sound track's samples follow each other in time: frames of tracks with the same coding
// cannot be told apart by their bytes, and go to the track whose sound is furthest behind.
struct SoundPace {
  std::uint32_t delta = 1;      // the track's usual sample duration, in its time scale
  std::uint32_t timescale = 1;  // units per second
  std::int64_t start = 0;       // the first sample's time, in the time scale (priming: below 0)
};

// Which video track's chunk follows what, as the reference lays out its chunks: where a
// recording has several video tracks of one coding, their pictures look alike and are told apart
// by their place among the chunks.
struct VideoInterleave {
  static constexpr int kNever = -2;   // the reference has no video chunk after it
  static constexpr int kVaries = -1;  // chunks of several video tracks follow it
  // The video track (0: the first) whose chunk follows the start of the media data (entry 0),
  // a chunk of other media (entry 1) or a chunk of video track k (entry 2 + k) where a video chunk
  // follows; kNever or kVaries otherwise.
  std::vector<int> next_after;
  // Per video track: the pictures in each of its chunks (the last one aside), 0 when they vary.
  std::vector<std::uint32_t> samples_per_chunk;
};

// What the walk is told about the recording.
struct WalkConfig {
  // The first video track's coding; no codec for a recording of sound alone.
  codecs::VideoFormat video;
  // The reference's other video tracks, movie order; one without a codec is not looked for. The
  // pictures of those of the first one's coding are told apart by their place in the interleave,
  // and a picture whose track that does not tell is stepped over; those of another coding of NAL
  // units (beside a first track of NAL units) are found by their own recognizer, apart from the
  // first track's units.
  std::vector<codecs::VideoFormat> more_videos;
  VideoInterleave interleave;  // with more_videos of the first one's coding
  // Every sound track of the reference, in movie order; one without a codec (or whose coding
  // cannot be walked) is not looked for. None: the walk looks for video alone.
  std::vector<codecs::SoundFormat> sounds;
  std::vector<SoundPace> paces;  // one per sound track, or none (all alike)
  // Sound whose packets do not delimit themselves (Opus) lies between video chunks, each chunk at
  // most this long; 0 when the recording has none. The walk steps over such chunks to the video
  // after them, and recovers no sound from them.
  std::uint64_t undelimited_chunk_bound = 0;
  // The reference's tracks of timed data, movie order.
  std::vector<DataFormat> data;
  // Pictures before the first keyframe are left out (nothing they refer to was found); false for
  // a stretch that continues video already recovered.
  bool start_at_keyframe = true;
  bool sound_first = false;  // the reference's first chunk is sound
  // Media the walk is not told of may lie between the pictures (sound whose settings were not
  // learned, a recording repaired without a reference): a whole picture that delimits itself is
  // then taken after it, though nothing the walk knows follows it.
  bool untold_media_between = false;
  std::uint32_t largest_video_sample = 0;  // the reference's, 0 when unknown
  // Samples one walk keeps at most: a week of video at 30 pictures per second, and as many sound
  // frames as a week of AAC at 96 kHz needs. Each costs a few bytes of memory (found_samples.h),
  // and the composition offsets of a walk's pictures some 30 more while they are worked out.
  std::size_t max_video_samples = 18'144'000;
  std::size_t max_sound_samples = 4 * 18'144'000;
  // Checked at every step of the walk: once cancelled, the walk throws RepairError(kCancelled).
  const CancelToken* cancel = nullptr;
};

struct WalkResult {
  VideoSampleList video;  // decoding order, starting at the first keyframe
  // Per track of WalkConfig::more_videos: its pictures, decoding order from its first keyframe.
  std::vector<VideoSampleList> more_videos;
  std::vector<std::uint64_t> more_keyframes;
  SoundSampleList sound;  // every sound track's, file order
  // The samples of timed data bounded, file order; each one's track is its index in
  // WalkConfig::data. They count as recovered bytes.
  SoundSampleList data;
  std::uint64_t keyframes = 0;
  std::uint64_t skipped_bytes = 0;  // walked bytes that are in no recovered sample
  std::vector<bool> sound_ok;       // per sound track: its format could be walked
};

// Called now and then with the number of bytes walked so far.
using WalkProgress = std::function<void(std::uint64_t walked)>;

// Walks [start, end) of the source. Never throws on damaged data: errors of the source pass
// through, and RepairError when a bound on the samples is passed (or the progress callback's own).
WalkResult walk_media(const ByteSource& source, std::uint64_t start, std::uint64_t end,
                      const WalkConfig& config, const WalkProgress& progress = nullptr);

// Composition offsets, in frames, that play the samples in picture order: entry i is
// rank(i) - i + shift, with shift the smallest value that keeps every entry at or above 0.
// The second element is that shift.
std::pair<std::vector<std::uint32_t>, std::uint32_t> composition_offsets(
    const VideoSampleList& video);

}  // namespace norvante::deep
