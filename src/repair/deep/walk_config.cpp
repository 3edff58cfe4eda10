#include "repair/deep/walk_config.h"

#include <algorithm>

#include "codecs/registry.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_view.h"
#include "isobmff/track_writer.h"

namespace norvante::deep {

namespace {

// The reference's PCM chunk pattern is taken from this many chunks at most.
constexpr std::size_t kMaxPatternChunks = 4096;
// A priming longer than this (in media units) is not one: ten seconds at 192 kHz.
constexpr std::int64_t kMaxMediaTime = 1'920'000;
// Bounds of the stretch searched for video after a chunk of unmeasurable sound.
constexpr std::uint64_t kDefaultUndelimitedBound = 64 * 1024;
constexpr std::uint64_t kMinUndelimitedBound = 4 * 1024;
constexpr std::uint64_t kMaxUndelimitedBound = 1024 * 1024;

// The reference's PCM chunk sizes in bytes, in chunk order.
std::vector<std::uint64_t> pcm_chunk_pattern(const Atom& trak, std::uint32_t bytes_per_frame) {
  const auto stsc = sample_to_chunk_of(trak);
  const std::size_t chunks = std::min(chunk_offsets_of(trak).size(), kMaxPatternChunks);
  std::vector<std::uint64_t> pattern;
  pattern.reserve(chunks);
  for (std::size_t k = 0; k < chunks; ++k)
    pattern.push_back(std::uint64_t{samples_in_chunk(k, stsc)} * bytes_per_frame);
  return pattern;
}

// How far the walk looks for video after a chunk of sound it cannot measure: twice the
// reference's largest chunk of that sound, within bounds.
std::uint64_t undelimited_bound(const Atom& trak) {
  const auto stsc = sample_to_chunk_of(trak);
  const auto sizes = sample_sizes_of(trak);
  const std::size_t chunks = std::min(chunk_offsets_of(trak).size(), kMaxPatternChunks);
  std::uint64_t largest = 0;
  std::size_t sample = 0;
  for (std::size_t k = 0; k < chunks && sample < sizes.size(); ++k) {
    std::uint64_t bytes = 0;
    const std::uint32_t count = samples_in_chunk(k, stsc);
    for (std::uint32_t i = 0; i < count && sample < sizes.size(); ++i)
      bytes += sizes[sample++];
    largest = std::max(largest, bytes);
  }
  if (largest == 0) return kDefaultUndelimitedBound;
  return std::clamp<std::uint64_t>(2 * largest, kMinUndelimitedBound, kMaxUndelimitedBound);
}

}  // namespace

std::optional<WalkConfig> learn_walk_config(const Atom& video_trak,
                                            const std::vector<const Atom*>& sound_traks) {
  const codecs::CodecRegistry& registry = codecs::CodecRegistry::built_in();
  const auto video_entry = first_sample_entry(video_trak);
  if (!video_entry) return std::nullopt;
  auto video_format = registry.read_video_format(*video_entry);
  if (!video_format) return std::nullopt;
  WalkConfig config;
  config.video = std::move(*video_format);
  for (std::uint32_t sample_size : sample_sizes_of(video_trak))
    config.largest_video_sample = std::max(config.largest_video_sample, sample_size);
  const auto video_chunks = chunk_offsets_of(video_trak);
  for (const Atom* sound_trak : sound_traks) {
    codecs::SoundFormat sound;
    if (const auto sound_entry = first_sample_entry(*sound_trak))
      if (auto sound_format = registry.read_sound_format(*sound_entry))
        sound = std::move(*sound_format);
    if (sound.codec && sound.codec->framing() == codecs::SoundFraming::kPcm)
      sound.chunk_bytes = pcm_chunk_pattern(*sound_trak, sound.bytes_per_frame);
    if (sound.codec && sound.codec->framing() == codecs::SoundFraming::kUndelimited)
      config.undelimited_chunk_bound =
          std::max(config.undelimited_chunk_bound, undelimited_bound(*sound_trak));
    config.sounds.push_back(std::move(sound));
    SoundPace pace;
    const TrackView view = TrackView::read(*sound_trak);
    pace.delta = view.typical_delta().value_or(1);
    pace.timescale = std::max<std::uint32_t>(1, view.duration_timescale());
    // The samples before the first edit into the media are the coding's priming.
    pace.start = -std::min(first_media_time(*sound_trak), kMaxMediaTime);
    config.paces.push_back(pace);
    const auto sound_chunks = chunk_offsets_of(*sound_trak);
    config.sound_first =
        config.sound_first ||
        (!sound_chunks.empty() && (video_chunks.empty() || sound_chunks[0] < video_chunks[0]));
  }
  return config;
}

std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak) {
  std::vector<const Atom*> sound_traks;
  if (sound_trak) sound_traks.push_back(sound_trak);
  return learn_walk_config(video_trak, sound_traks);
}

}  // namespace norvante::deep
