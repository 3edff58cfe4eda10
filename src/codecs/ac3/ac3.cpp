#include "codecs/ac3/ac3.h"

#include <array>

#include "codecs/crc.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

constexpr std::uint8_t kSync0 = 0x0B;
constexpr std::uint8_t kSync1 = 0x77;
constexpr std::size_t kSyncWordBytes = 2;
constexpr std::size_t kAc3HeaderBytes = 7;
constexpr std::size_t kEac3HeaderBytes = 6;
constexpr unsigned kMaxAc3Bsid = 8;
constexpr unsigned kMinEac3Bsid = 11;
constexpr unsigned kMaxEac3Bsid = 16;
constexpr unsigned kFrameSizeCodes = 38;
constexpr unsigned kReservedRateCode = 3;
constexpr unsigned kDependentStream = 1;
constexpr unsigned kReservedStreamType = 3;
constexpr unsigned kBlocksPerSample = 6;
// The longest AC-3 frame: 640 kbit/s at 32 kHz, 1920 words. An E-AC-3 sync frame is at most 2048
// words; a sample holds up to six sync frames of substream 0 and frames of other substreams.
constexpr std::size_t kMaxAc3FrameBytes = 3840;
constexpr std::size_t kMaxEac3SampleBytes = 32 * 1024;
// The configuration boxes: 'dac3' three bytes, 'dec3' at least five.
constexpr std::size_t kDac3Bytes = 3;
constexpr std::size_t kDec3Bytes = 5;
constexpr std::size_t kEntrySampleRate = 32;  // 16.16 fixed point in the audio sample entry

// Bit rates in kbit/s by frame size code / 2.
constexpr std::array<std::uint16_t, kFrameSizeCodes / 2> kAc3BitRates = {
    32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr std::array<unsigned, 4> kEac3Blocks = {1, 2, 3, 6};

// The 16-bit words of an AC-3 frame: a frame of 1536 samples at the code's sample rate (48, 44.1
// or 32 kHz), padded by one word at 44.1 kHz when the code is odd.
std::uint32_t ac3_frame_words(unsigned rate_code, unsigned size_code) {
  const std::uint32_t kbps = kAc3BitRates[size_code / 2];
  switch (rate_code) {
    case 0:
      return 2 * kbps;
    case 1:
      return kbps * 320 / 147 + (size_code & 1);
    default:
      return 3 * kbps;
  }
}

// Whether the frame of size bytes at data checks out against the CRC at its end.
bool crc_holds(const std::uint8_t* data, std::uint32_t size) {
  return crc16(data + kSyncWordBytes, size - kSyncWordBytes) == 0;
}

// What the configuration box says a frame of the stream must agree with.
struct Expected {
  unsigned sample_rate_code = 0;
  unsigned channel_mode = 0;
};

class Ac3FrameReader final : public SoundFrameReader {
 public:
  explicit Ac3FrameReader(const Expected& expected) : expected_(expected) {}
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict) override {
    const auto frame = read_ac3_sync_frame(data, size);
    if (!frame || frame->enhanced || frame->sample_rate_code != expected_.sample_rate_code ||
        frame->channel_mode != expected_.channel_mode)
      return 0;
    if (frame->frame_bytes > size) return strict ? 0 : frame->frame_bytes;
    return crc_holds(data, frame->frame_bytes) ? frame->frame_bytes : 0;
  }
  std::size_t max_frame_bytes() const override { return kMaxAc3FrameBytes; }

 private:
  Expected expected_;
};

class Eac3FrameReader final : public SoundFrameReader {
 public:
  explicit Eac3FrameReader(const Expected& expected) : expected_(expected) {}
  // Sync frames from data on up to six blocks of independent substream 0 and the frames of other
  // substreams that follow them.
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict) override {
    std::size_t at = 0;
    unsigned blocks = 0;
    while (true) {
      const auto frame = read_ac3_sync_frame(data + at, size - at);
      if (!frame || !frame->enhanced) break;
      const bool main = frame->stream_type != kDependentStream && frame->substream_id == 0;
      if (at == 0) {
        if (!main) return 0;
        if (frame->sample_rate_code != kReservedRateCode &&
            (frame->sample_rate_code != expected_.sample_rate_code ||
             frame->channel_mode != expected_.channel_mode))
          return 0;
      } else if (main && blocks >= kBlocksPerSample) {
        break;
      }
      if (frame->frame_bytes > size - at) {
        if (strict || at + frame->frame_bytes > kMaxEac3SampleBytes) return 0;
        return static_cast<std::uint32_t>(at + frame->frame_bytes);
      }
      if (!crc_holds(data + at, frame->frame_bytes)) {
        if (at == 0) return 0;
        break;
      }
      if (main) blocks += frame->blocks;
      at += frame->frame_bytes;
      if (at >= size) break;
    }
    return blocks >= kBlocksPerSample ? static_cast<std::uint32_t>(at) : 0;
  }
  std::size_t max_frame_bytes() const override { return kMaxEac3SampleBytes; }

 private:
  Expected expected_;
};

class Ac3Codec final : public SoundCodec {
 public:
  explicit Ac3Codec(bool enhanced) : enhanced_(enhanced) {}
  std::string_view name() const override { return enhanced_ ? "E-AC-3" : "AC-3"; }
  SoundFraming framing() const override { return SoundFraming::kFrames; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    if (entry.size() < kAudioEntryChildren[0]) return std::nullopt;
    const auto config = audio_entry_child(entry, enhanced_ ? "dec3" : "dac3");
    if (!config || config->size() < (enhanced_ ? kDec3Bytes : kDac3Bytes)) return std::nullopt;
    SoundFormat format;
    format.codec = this;
    format.decoder_config.assign(config->begin(), config->end());
    format.channels = be::read_u16(entry.data() + kAudioEntryChannels);
    format.sample_rate = be::read_u32(entry.data() + kEntrySampleRate) >> 16;
    return format;
  }
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat& format) const override {
    const Bytes& c = format.decoder_config;
    Expected expected;
    if (enhanced_) {
      // data_rate (13 bits), num_ind_sub (3); then substream 0: fscod (2), bsid (5), reserved
      // (1), asvc (1), bsmod (3), acmod (3), lfeon (1).
      if (c.size() < kDec3Bytes) return nullptr;
      expected.sample_rate_code = c[2] >> 6;
      expected.channel_mode = (c[3] >> 1) & 7;
      return std::make_unique<Eac3FrameReader>(expected);
    }
    // fscod (2 bits), bsid (5), bsmod (3), acmod (3), lfeon (1), bit_rate_code (5).
    if (c.size() < kDac3Bytes) return nullptr;
    expected.sample_rate_code = c[0] >> 6;
    expected.channel_mode = (c[1] >> 3) & 7;
    if (expected.sample_rate_code == kReservedRateCode) return nullptr;
    return std::make_unique<Ac3FrameReader>(expected);
  }

 private:
  bool enhanced_;
};

}  // namespace

std::optional<Ac3SyncFrame> read_ac3_sync_frame(const std::uint8_t* p, std::size_t size) {
  if (size < kEac3HeaderBytes || p[0] != kSync0 || p[1] != kSync1) return std::nullopt;
  // bsid lies in the same five bits of both syntaxes.
  const unsigned bsid = p[5] >> 3;
  Ac3SyncFrame frame;
  if (bsid <= kMaxAc3Bsid) {
    // crc1 (16 bits), fscod (2), frmsizecod (6); bsid (5), bsmod (3); acmod (3).
    if (size < kAc3HeaderBytes) return std::nullopt;
    frame.sample_rate_code = p[4] >> 6;
    const unsigned size_code = p[4] & 0x3F;
    if (frame.sample_rate_code == kReservedRateCode || size_code >= kFrameSizeCodes)
      return std::nullopt;
    frame.channel_mode = p[6] >> 5;
    frame.frame_bytes = 2 * ac3_frame_words(frame.sample_rate_code, size_code);
    return frame;
  }
  if (bsid < kMinEac3Bsid || bsid > kMaxEac3Bsid) return std::nullopt;
  // strmtyp (2 bits), substreamid (3), frmsiz (11); fscod (2), fscod2 or numblkscod (2), acmod
  // (3), lfeon (1).
  frame.enhanced = true;
  frame.stream_type = p[2] >> 6;
  if (frame.stream_type == kReservedStreamType) return std::nullopt;
  frame.substream_id = (p[2] >> 3) & 7;
  const unsigned words = (((p[2] & 7u) << 8) | p[3]) + 1;
  frame.sample_rate_code = p[4] >> 6;
  const unsigned second = (p[4] >> 4) & 3;
  if (frame.sample_rate_code == kReservedRateCode) {
    if (second == kReservedRateCode) return std::nullopt;  // fscod2
    frame.blocks = kBlocksPerSample;
  } else {
    frame.blocks = kEac3Blocks[second];
  }
  frame.channel_mode = (p[4] >> 1) & 7;
  frame.frame_bytes = 2 * words;
  // The shortest frame holds its header and its CRC.
  if (frame.frame_bytes < kEac3HeaderBytes + 2) return std::nullopt;
  return frame;
}

const SoundCodec& ac3_codec() {
  static const Ac3Codec codec(false);
  return codec;
}

const SoundCodec& eac3_codec() {
  static const Ac3Codec codec(true);
  return codec;
}

}  // namespace norvante::codecs
