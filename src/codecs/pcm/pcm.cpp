/*
 * Works out how many bytes one PCM frame takes and reports it as the format of the sound entry.
 * The codec checks the entry's size, then pcm_bytes_per_frame prefers sizes stated by version 1
 * and 2 entries and otherwise derives one from the entry's code, sample size and channel count.
 */
#include "codecs/pcm/pcm.h"

#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// A PCM frame larger than this is no recording's (64 channels of 64-bit samples would be 512).
constexpr std::uint32_t kMaxFrameBytes = 1024;

class PcmCodec final : public SoundCodec {
 public:
  std::string_view name() const override { return "PCM"; }
  SoundFraming framing() const override { return SoundFraming::kPcm; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    if (entry.size() < kAudioEntryChildren[0]) return std::nullopt;
    const std::uint32_t frame = pcm_bytes_per_frame(entry);
    // Zero means the frame size is unknown or the entry has no channels; either way no format is
    // given.
    if (frame == 0 || frame > kMaxFrameBytes) return std::nullopt;
    SoundFormat format;
    format.codec = this;
    format.channels = be::read_u16(entry.data() + kAudioEntryChannels);
    format.bytes_per_frame = frame;
    return format;
  }
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat&) const override {
    return nullptr;
  }
};

}  // namespace

// Reads the fixed fields without a size check, so the caller must first make sure the entry holds
// them, as read_format does.
std::uint32_t pcm_bytes_per_frame(ByteView entry) {
  const FourCC codec = FourCC::from_bytes(entry.data() + 4);
  const unsigned version = be::read_u16(entry.data() + kAudioEntryVersion);
  const std::uint32_t channels = be::read_u16(entry.data() + kAudioEntryChannels);
  const std::uint32_t sample_bits = be::read_u16(entry.data() + kAudioEntrySampleSize);
  if (version == 1 && entry.size() >= 48) {
    const std::uint32_t per_frame = be::read_u32(entry.data() + 44);
    // A stated size of zero falls through to the calculation at the end.
    if (per_frame > 0) return per_frame;
  }
  if (version == 2 && entry.size() >= 72) {
    const std::uint32_t v2_channels = be::read_u32(entry.data() + 48);
    const std::uint32_t bits = be::read_u32(entry.data() + 56);
    const std::uint32_t packet_bytes = be::read_u32(entry.data() + 64);
    const std::uint32_t packet_frames = be::read_u32(entry.data() + 68);
    if (packet_frames == 1 && packet_bytes > 0) return packet_bytes;
    // Without a one-frame packet size, whole-byte samples are needed: 24 bits and 6 channels give
    // 3 * 6 = 18 bytes.
    if (bits % 8 == 0 && bits > 0 && v2_channels > 0 && v2_channels <= 64)
      return bits / 8 * v2_channels;
    return 0;
  }
  // Rounds up to whole bytes: 12 bits take (12 + 7) / 8 = 2. The codes below override this, so a
  // stereo 'in24' entry that states 16 bits still gives 3 * 2 = 6.
  std::uint32_t sample_bytes = (sample_bits + 7) / 8;
  if (codec == FourCC("in24")) sample_bytes = 3;
  if (codec == FourCC("in32") || codec == FourCC("fl32")) sample_bytes = 4;
  if (codec == FourCC("fl64")) sample_bytes = 8;
  if (codec == FourCC("raw ") || codec == FourCC("ulaw") || codec == FourCC("alaw"))
    sample_bytes = 1;
  return sample_bytes * channels;
}

const SoundCodec& pcm_codec() {
  static const PcmCodec codec;
  return codec;
}

}  // namespace norvante::codecs
