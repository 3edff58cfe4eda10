#include "codecs/mp3/mp3.h"

#include <array>

#include "codecs/mpeg4_descriptor.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// objectTypeIndication values of MPEG audio in an esds: MPEG-2 (13818-3) and MPEG-1 (11172-3).
constexpr std::uint8_t kMpeg2Audio = 0x69;
constexpr std::uint8_t kMpeg1Audio = 0x6B;
constexpr std::size_t kHeaderBytes = 4;
constexpr unsigned kLayer3 = 3;
// A layer III frame is at most 1441 bytes (320 kbit/s at 32 kHz with padding); layer I and II
// frames at 448 kbit/s and 32 kHz reach 2016.
constexpr std::size_t kMaxFrameBytes = 2048;
constexpr std::size_t kEntrySampleRate = 32;  // 16.16 fixed point in the audio sample entry

// Bit rates in kbit/s by version group, layer and index (0 free, 15 invalid).
constexpr std::array<std::array<std::uint16_t, 16>, 3> kMpeg1Rates = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // layer III
}};
constexpr std::array<std::array<std::uint16_t, 16>, 3> kMpeg2Rates = {{
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // layers II and III
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
}};
constexpr std::array<std::uint32_t, 3> kMpeg1SampleRates = {44100, 48000, 32000};

class Mp3FrameReader final : public SoundFrameReader {
 public:
  explicit Mp3FrameReader(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict) override {
    const auto header = read_mpeg_audio_header(data, size);
    if (!header) return 0;
    if (sample_rate_ != 0 && header->sample_rate != sample_rate_) return 0;
    // The stream's layer is learned from the first frame met in step with other media; among
    // bytes that fit nothing only layer III (MP3 proper) is taken before that.
    if (layer_ == 0 && !strict) layer_ = header->layer;
    if (header->layer != (layer_ != 0 ? layer_ : kLayer3)) return 0;
    if (strict && header->frame_bytes > size) return 0;
    return header->frame_bytes;
  }
  std::size_t max_frame_bytes() const override { return kMaxFrameBytes; }

 private:
  std::uint32_t sample_rate_;
  unsigned layer_ = 0;
};

class Mp3Codec final : public SoundCodec {
 public:
  std::string_view name() const override { return "MP3"; }
  SoundFraming framing() const override { return SoundFraming::kFrames; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    if (entry.size() < kAudioEntryChildren[0]) return std::nullopt;
    const FourCC code = FourCC::from_bytes(entry.data() + 4);
    if (code == FourCC("mp4a")) {
      const auto esds = audio_entry_child(entry, "esds");
      if (!esds) return std::nullopt;
      const auto object_type = esds_object_type(*esds);
      if (!object_type || (*object_type != kMpeg1Audio && *object_type != kMpeg2Audio))
        return std::nullopt;
    }
    SoundFormat format;
    format.codec = this;
    format.channels = be::read_u16(entry.data() + kAudioEntryChannels);
    format.sample_rate = be::read_u32(entry.data() + kEntrySampleRate) >> 16;
    return format;
  }
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat& format) const override {
    // The entry's channel count is not the stream's: MP4 writers put 2 there for mono sound too.
    return std::make_unique<Mp3FrameReader>(format.sample_rate);
  }
};

}  // namespace

std::optional<MpegAudioHeader> read_mpeg_audio_header(const std::uint8_t* p, std::size_t size) {
  if (size < kHeaderBytes || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version_bits = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const unsigned layer_bits = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const unsigned rate_index = p[2] >> 4;
  const unsigned frequency_index = (p[2] >> 2) & 3;
  const unsigned padding = (p[2] >> 1) & 1;
  const unsigned mode = p[3] >> 6;
  const unsigned emphasis = p[3] & 3;
  if (version_bits == 1 || layer_bits == 0 || rate_index == 0 || rate_index == 15 ||
      frequency_index == 3 || emphasis == 2)
    return std::nullopt;
  MpegAudioHeader h;
  h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
  h.layer = 4 - layer_bits;
  h.channels = mode == 3 ? 1 : 2;
  const unsigned divisor = h.version == 1 ? 1 : h.version == 2 ? 2 : 4;
  h.sample_rate = kMpeg1SampleRates[frequency_index] / divisor;
  const std::uint32_t kbps =
      h.version == 1 ? kMpeg1Rates[h.layer - 1][rate_index] : kMpeg2Rates[h.layer - 1][rate_index];
  const std::uint32_t bits_per_second = kbps * 1000;
  if (h.layer == 1) {
    h.frame_bytes = (12 * bits_per_second / h.sample_rate + padding) * 4;
  } else if (h.layer == 3 && h.version != 1) {
    h.frame_bytes = 72 * bits_per_second / h.sample_rate + padding;
  } else {
    h.frame_bytes = 144 * bits_per_second / h.sample_rate + padding;
  }
  return h;
}

const SoundCodec& mp3_codec() {
  static const Mp3Codec codec;
  return codec;
}

}  // namespace norvante::codecs
