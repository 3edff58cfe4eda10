#include "repair/deep/walk_config.h"

#include <algorithm>

#include "codecs/registry.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"

namespace norvante::deep {

namespace {

// The reference's PCM chunk pattern is taken from this many chunks at most.
constexpr std::size_t kMaxPatternChunks = 4096;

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

}  // namespace

std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak) {
  const codecs::CodecRegistry& registry = codecs::CodecRegistry::built_in();
  const auto video_entry = first_sample_entry(video_trak);
  if (!video_entry) return std::nullopt;
  auto video_format = registry.read_video_format(*video_entry);
  if (!video_format) return std::nullopt;
  WalkConfig config;
  config.video = std::move(*video_format);
  for (std::uint32_t sample_size : sample_sizes_of(video_trak))
    config.largest_video_sample = std::max(config.largest_video_sample, sample_size);
  if (sound_trak) {
    if (const auto sound_entry = first_sample_entry(*sound_trak))
      if (auto sound_format = registry.read_sound_format(*sound_entry))
        config.sound = std::move(*sound_format);
    if (config.sound.codec && config.sound.codec->framing() == codecs::SoundFraming::kPcm)
      config.sound.chunk_bytes = pcm_chunk_pattern(*sound_trak, config.sound.bytes_per_frame);
    const auto video_chunks = chunk_offsets_of(video_trak);
    const auto sound_chunks = chunk_offsets_of(*sound_trak);
    config.sound_first =
        !sound_chunks.empty() && (video_chunks.empty() || sound_chunks[0] < video_chunks[0]);
  }
  return config;
}

}  // namespace norvante::deep
