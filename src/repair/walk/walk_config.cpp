#include "repair/walk/walk_config.h"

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

// Which video track's chunk follows what in the reference: its chunks in file order, each of
// the video trak of the same index in videos (null: one not walked) or of other media.
VideoInterleave video_interleave(const std::vector<const Atom*>& videos,
                                 const std::vector<const Atom*>& media) {
  struct Chunk {
    std::uint64_t offset = 0;
    int track = -1;  // a video track, or -1 for other media
  };
  std::vector<Chunk> chunks;
  VideoInterleave interleave;
  const auto add = [&](const Atom& trak, int track) {
    const auto offsets = chunk_offsets_of(trak);
    const std::size_t count = std::min(offsets.size(), kMaxPatternChunks);
    for (std::size_t k = 0; k < count; ++k)
      chunks.push_back({offsets[k], track});
  };
  for (std::size_t v = 0; v < videos.size(); ++v) {
    if (!videos[v]) {
      interleave.samples_per_chunk.push_back(0);
      continue;
    }
    add(*videos[v], static_cast<int>(v));
    const auto stsc = sample_to_chunk_of(*videos[v]);
    const std::size_t count = std::min(chunk_offsets_of(*videos[v]).size(), kMaxPatternChunks);
    std::uint32_t per = count > 0 ? samples_in_chunk(0, stsc) : 0;
    for (std::size_t k = 1; k + 1 < count; ++k)
      if (samples_in_chunk(k, stsc) != per) per = 0;
    interleave.samples_per_chunk.push_back(per);
  }
  for (const Atom* trak : media)
    add(*trak, -1);
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
  interleave.next_after.assign(2 + videos.size(), VideoInterleave::kNever);
  int before = -2;  // the entry of what came before: -2 the start, -1 other media, else video
  for (const Chunk& chunk : chunks) {
    if (chunk.track >= 0) {
      int& next = interleave.next_after[static_cast<std::size_t>(before + 2)];
      if (next == VideoInterleave::kNever) next = chunk.track;
      if (next != chunk.track) next = VideoInterleave::kVaries;
    }
    before = chunk.track;
  }
  return interleave;
}

// How the samples of a track no codec walks are bounded: by its sample entry's structure (timed
// text's length prefix, telemetry's key-length-value items), else by a constant sample size.
DataFormat data_format(const Atom& trak) {
  DataFormat format;
  const FourCC handler = handler_type_of(trak);
  // A timecode's one sample opens the media data, before the walk is in step with anything.
  if (handler == FourCC("tmcd")) return format;
  const auto entry = first_sample_entry(trak);
  const FourCC code =
      entry && entry->size() >= 8 ? FourCC::from_bytes(entry->data() + 4) : FourCC("????");
  const Atom* stsz = sample_table_box(trak, "stsz");
  const auto sizes = stsz ? SampleSizeTable::read(*stsz) : std::nullopt;
  if (code == FourCC("tx3g") || code == FourCC("text")) {
    format.framing = DataFormat::Framing::kLengthPrefixed;
  } else if (code == FourCC("gpmd")) {
    format.framing = DataFormat::Framing::kKeyLengthValue;
  } else if (sizes && sizes->constant_size > 0) {
    format.framing = DataFormat::Framing::kConstantSize;
    format.sample_size = sizes->constant_size;
  }
  format.largest_sample = largest_sample_size_of(trak);
  const auto stsc = sample_to_chunk_of(trak);
  const std::size_t chunks = std::min(chunk_offsets_of(trak).size(), kMaxPatternChunks);
  std::uint32_t most = 1;
  for (std::size_t k = 0; k < chunks; ++k)
    most = std::max(most, samples_in_chunk(k, stsc));
  format.samples_per_chunk = most;
  return format;
}

void learn_sounds(const std::vector<const Atom*>& sound_traks,
                  const std::vector<std::uint32_t>& sound_deltas,
                  const std::vector<std::uint64_t>& video_chunks, WalkConfig& config) {
  const codecs::CodecRegistry& registry = codecs::CodecRegistry::built_in();
  for (std::size_t t = 0; t < sound_traks.size(); ++t) {
    const Atom* sound_trak = sound_traks[t];
    const std::uint32_t given = t < sound_deltas.size() ? sound_deltas[t] : 0;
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
    pace.delta = view.typical_delta().value_or(given > 0 ? given : 1);
    pace.timescale = std::max<std::uint32_t>(1, view.duration_timescale());
    // The samples before the first edit into the media are the coding's priming.
    pace.start = -std::min(first_media_time(*sound_trak), kMaxMediaTime);
    config.paces.push_back(pace);
    const auto sound_chunks = chunk_offsets_of(*sound_trak);
    config.sound_first =
        config.sound_first ||
        (!sound_chunks.empty() && (video_chunks.empty() || sound_chunks[0] < video_chunks[0]));
  }
}

}  // namespace

std::optional<WalkConfig> learn_walk_config(const WalkTraks& traks) {
  const codecs::CodecRegistry& registry = codecs::CodecRegistry::built_in();
  WalkConfig config;
  std::vector<std::uint64_t> video_chunks;
  std::vector<const Atom*> walked_videos;  // by the walk's video track index; null: not walked
  std::size_t walked = 0;
  if (traks.video) {
    const auto video_entry = first_sample_entry(*traks.video);
    if (!video_entry) return std::nullopt;
    auto video_format = registry.read_video_format(*video_entry);
    if (!video_format) return std::nullopt;
    config.video = std::move(*video_format);
    walked_videos.push_back(traks.video);
    ++walked;
    video_chunks = chunk_offsets_of(*traks.video);
  }
  for (const Atom* trak : traks.more_videos) {
    const auto entry = first_sample_entry(*trak);
    auto format = entry ? registry.read_video_format(*entry) : std::nullopt;
    // A track of another coding of NAL units beside one of NAL units is walked by its own
    // recognizer, so that its units are never read as the first track's; one of no such coding is
    // not looked for, and its pictures are stepped over as bytes that fit nothing.
    const bool nal_units_both = format && config.video.codec &&
                                format->codec->framing() == codecs::VideoFraming::kNalUnits &&
                                config.video.codec->framing() == codecs::VideoFraming::kNalUnits;
    if (!format || !config.video.codec ||
        (format->codec != config.video.codec && !nal_units_both)) {
      config.more_videos.emplace_back();
      walked_videos.push_back(nullptr);
      continue;
    }
    const bool same = format->codec == config.video.codec;
    config.more_videos.push_back(std::move(*format));
    // Pictures of another coding are told apart by their syntax, not by the interleave.
    walked_videos.push_back(same ? trak : nullptr);
    if (same) ++walked;
    for (std::uint32_t sample_size : sample_sizes_of(*trak))
      config.largest_video_sample = std::max(config.largest_video_sample, sample_size);
  }
  if (traks.video)
    for (std::uint32_t sample_size : sample_sizes_of(*traks.video))
      config.largest_video_sample = std::max(config.largest_video_sample, sample_size);
  learn_sounds(traks.sounds, traks.sound_deltas, video_chunks, config);
  for (const Atom* trak : traks.others)
    config.data.push_back(data_format(*trak));
  if (!traks.video &&
      std::none_of(config.sounds.begin(), config.sounds.end(),
                   [](const codecs::SoundFormat& sound) { return sound.codec != nullptr; }))
    return std::nullopt;
  if (walked > 1) {
    // The chunks of video tracks of another coding count as other media.
    std::vector<const Atom*> media = traks.sounds;
    media.insert(media.end(), traks.others.begin(), traks.others.end());
    for (std::size_t k = 0; k < traks.more_videos.size(); ++k)
      if (!walked_videos[k + 1]) media.push_back(traks.more_videos[k]);
    config.interleave = video_interleave(walked_videos, media);
  }
  return config;
}

std::optional<WalkConfig> learn_walk_config(const Atom& video_trak,
                                            const std::vector<const Atom*>& sound_traks) {
  WalkTraks traks;
  traks.video = &video_trak;
  traks.sounds = sound_traks;
  return learn_walk_config(traks);
}

std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak) {
  std::vector<const Atom*> sound_traks;
  if (sound_trak) sound_traks.push_back(sound_trak);
  return learn_walk_config(video_trak, sound_traks);
}

}  // namespace norvante::deep
