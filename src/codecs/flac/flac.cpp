#include "codecs/flac/flac.h"

#include <algorithm>
#include <array>

#include "codecs/bit_reader.h"
#include "codecs/crc.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// 'dfLa': version and flags, then metadata blocks, the stream information first (type 0, 34
// bytes).
constexpr std::size_t kDflaHeader = 4;
constexpr std::size_t kBlockHeader = 4;
constexpr std::size_t kStreamInfoBytes = 34;
constexpr unsigned kMaxChannels = 8;
constexpr unsigned kMinBitsPerSample = 4;
constexpr unsigned kMaxBitsPerSample = 32;
constexpr unsigned kMinBlock = 16;
// The longest frame header: sync and codes (4 bytes), a 7-byte coded number, 2 bytes of block
// size, 2 of sample rate, the CRC-8.
constexpr std::size_t kMaxHeaderBytes = 16;
constexpr std::size_t kCrcBytes = 2;
// A frame is at most its samples stored verbatim (a side channel one bit wider) plus its headers;
// the reader looks at no more than this many bytes in all.
constexpr std::size_t kFrameBytesBound = 1024 * 1024;
constexpr std::size_t kFrameOverhead = kMaxHeaderBytes + kCrcBytes + kMaxChannels * 8;
constexpr unsigned kMaxFixedOrder = 4;
constexpr unsigned kMaxPartitionOrder = 15;

// Sample rates by code 1 to 11; 0 is the stream information's, 12 to 14 follow the header.
constexpr std::array<std::uint32_t, 12> kSampleRates = {0,     88200, 176400, 192000, 8000,  16000,
                                                        22050, 24000, 32000,  44100,  48000, 96000};
// Bits per sample by code; 0 is the stream information's, 3 is reserved.
constexpr std::array<unsigned, 8> kSampleBits = {0, 8, 12, 0, 16, 20, 24, 32};

constexpr unsigned kLeftSide = 8;
constexpr unsigned kRightSide = 9;
constexpr unsigned kMidSide = 10;

// What a frame header says; size is the header's bytes, CRC-8 included.
struct FrameHeader {
  unsigned block = 0;
  unsigned channel_code = 0;
  unsigned channels = 0;
  std::size_t size = 0;
};

// The header at p, checked against the stream information; none when it is not one of its frames.
std::optional<FrameHeader> read_header(const std::uint8_t* p, std::size_t size,
                                       const FlacStreamInfo& info) {
  if (size < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
  const unsigned block_code = p[2] >> 4;
  const unsigned rate_code = p[2] & 0x0F;
  FrameHeader h;
  h.channel_code = p[3] >> 4;
  const unsigned bits_code = (p[3] >> 1) & 7;
  if (block_code == 0 || rate_code == 15 || h.channel_code > kMidSide || bits_code == 3 ||
      (p[3] & 1) != 0)
    return std::nullopt;
  h.channels = h.channel_code < kLeftSide ? h.channel_code + 1 : 2;
  if (h.channels != info.channels) return std::nullopt;
  if (bits_code != 0 && kSampleBits[bits_code] != info.bits_per_sample) return std::nullopt;
  // The frame or sample number, coded as UTF-8 is, up to seven bytes.
  std::size_t at = 4;
  const unsigned lead = p[at++];
  unsigned more = 0;
  if (lead >= 0x80) {
    if (lead == 0xFF || (lead & 0xC0) == 0x80) return std::nullopt;
    for (unsigned mask = 0x40; (lead & mask) != 0; mask >>= 1)
      ++more;
  }
  for (unsigned i = 0; i < more; ++i, ++at)
    if (at >= size || (p[at] & 0xC0) != 0x80) return std::nullopt;
  std::size_t extra = block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  extra += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
  if (at + extra + 1 > size) return std::nullopt;
  if (block_code == 1) {
    h.block = 192;
  } else if (block_code <= 5) {
    h.block = 576u << (block_code - 2);
  } else if (block_code == 6) {
    h.block = p[at++] + 1u;
  } else if (block_code == 7) {
    h.block = be::read_u16(p + at) + 1u;
    at += 2;
  } else {
    h.block = 256u << (block_code - 8);
  }
  std::uint32_t rate = rate_code <= 11 ? kSampleRates[rate_code] : 0;
  if (rate_code == 12) rate = p[at] * 1000u;
  if (rate_code == 13) rate = be::read_u16(p + at);
  if (rate_code == 14) rate = be::read_u16(p + at) * 10u;
  at += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
  if (rate != 0 && rate != info.sample_rate) return std::nullopt;
  if (h.block > info.max_block) return std::nullopt;
  if (crc8(p, at) != p[at]) return std::nullopt;
  h.size = at + 1;
  return h;
}

// The bits of one one-sided unary code: zeros up to a one.
std::uint32_t unary(BitReader& bits) {
  std::uint32_t zeros = 0;
  while (bits.ok() && bits.bits(1) == 0)
    ++zeros;
  return zeros;
}

// Steps over the Rice-coded residual of a subframe predicted to the given order; false when its
// fields are out of range (running out of bytes fails the reader instead).
bool skip_residual(BitReader& bits, unsigned block, unsigned order) {
  const unsigned method = bits.bits(2);
  if (method > 1) return false;
  const unsigned parameter_bits = method == 0 ? 4 : 5;
  const unsigned escape = method == 0 ? 15 : 31;
  const unsigned partition_order = bits.bits(4);
  if (partition_order > kMaxPartitionOrder) return false;
  const unsigned partitions = 1u << partition_order;
  if (block % partitions != 0 || (block >> partition_order) < order) return false;
  for (unsigned i = 0; i < partitions && bits.ok(); ++i) {
    const unsigned count = (block >> partition_order) - (i == 0 ? order : 0);
    const unsigned parameter = bits.bits(parameter_bits);
    if (parameter == escape) {
      bits.skip(std::uint64_t{count} * bits.bits(5));
      continue;
    }
    for (unsigned n = 0; n < count && bits.ok(); ++n) {
      unary(bits);
      bits.skip(parameter);
    }
  }
  return true;
}

// Steps over one subframe of samples of the given width; false as skip_residual.
bool skip_subframe(BitReader& bits, unsigned block, unsigned width) {
  if (bits.bits(1) != 0) return false;
  const unsigned type = bits.bits(6);
  if (bits.flag()) {
    const unsigned wasted = unary(bits) + 1;
    if (wasted >= width) return false;
    width -= wasted;
  }
  if (type == 0) {
    bits.skip(width);
    return true;
  }
  if (type == 1) {
    bits.skip(std::uint64_t{block} * width);
    return true;
  }
  if (type >= 8 && type <= 8 + kMaxFixedOrder) {
    const unsigned order = type - 8;
    if (order > block) return false;
    bits.skip(std::uint64_t{order} * width);
    return skip_residual(bits, block, order);
  }
  if (type < 32) return false;  // reserved
  const unsigned order = (type & 31) + 1;
  if (order > block) return false;
  bits.skip(std::uint64_t{order} * width);
  const unsigned precision = bits.bits(4) + 1;
  if (precision == 16) return false;
  bits.skip(5 + std::uint64_t{order} * precision);
  return skip_residual(bits, block, order);
}

class FlacCodec final : public SoundCodec {
 public:
  std::string_view name() const override { return "FLAC"; }
  SoundFraming framing() const override { return SoundFraming::kFrames; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    if (entry.size() < kAudioEntryChildren[0]) return std::nullopt;
    const auto dfla = audio_entry_child(entry, "dfLa");
    if (!dfla) return std::nullopt;
    const auto info = parse_flac_stream_info(*dfla);
    if (!info) return std::nullopt;
    SoundFormat format;
    format.codec = this;
    format.decoder_config.assign(dfla->begin(), dfla->end());
    format.channels = info->channels;
    format.sample_rate = info->sample_rate;
    return format;
  }
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat& format) const override {
    const auto info = parse_flac_stream_info(format.decoder_config);
    if (!info) return nullptr;
    return std::make_unique<FlacFrameReader>(*info);
  }
};

}  // namespace

std::optional<FlacStreamInfo> parse_flac_stream_info(ByteView dfla) {
  if (dfla.size() < kDflaHeader + kBlockHeader + kStreamInfoBytes) return std::nullopt;
  const std::uint8_t* block = dfla.data() + kDflaHeader;
  if ((block[0] & 0x7F) != 0 || be::read_uint(block + 1, 3) < kStreamInfoBytes) return std::nullopt;
  const std::uint8_t* s = block + kBlockHeader;
  FlacStreamInfo info;
  info.max_block = be::read_u16(s + 2);
  info.sample_rate = (std::uint32_t{s[10]} << 12) | (std::uint32_t{s[11]} << 4) | (s[12] >> 4);
  info.channels = ((s[12] >> 1) & 7u) + 1;
  info.bits_per_sample = (((s[12] & 1u) << 4) | (s[13] >> 4)) + 1;
  if (info.max_block < kMinBlock || info.sample_rate == 0 ||
      info.bits_per_sample < kMinBitsPerSample)
    return std::nullopt;
  return info;
}

FlacFrameReader::FlacFrameReader(const FlacStreamInfo& info)
    : info_(info),
      max_frame_bytes_(std::min<std::size_t>(
          kFrameBytesBound, std::size_t{info.max_block} * info.channels *
                                    std::min(kMaxBitsPerSample, info.bits_per_sample + 1) / 8 +
                                kFrameOverhead)) {}

std::uint32_t FlacFrameReader::frame_size(const std::uint8_t* data, std::size_t size, bool strict) {
  const auto header = read_header(data, size, info_);
  if (!header) return 0;
  const std::size_t limit = std::min(size, max_frame_bytes_);
  BitReader bits(data + header->size, limit - header->size);
  for (unsigned c = 0; c < header->channels && bits.ok(); ++c) {
    const bool side = (header->channel_code == kLeftSide && c == 1) ||
                      (header->channel_code == kRightSide && c == 0) ||
                      (header->channel_code == kMidSide && c == 1);
    if (!skip_subframe(bits, header->block, info_.bits_per_sample + (side ? 1 : 0))) return 0;
  }
  const std::uint64_t end = header->size + (bits.position() + 7) / 8 + kCrcBytes;
  if (!bits.ok() || end > limit) {
    // Out of bytes: a frame cut off by the end of the data, when that is where they end.
    const bool at_end = size < max_frame_bytes_;
    return !strict && at_end ? static_cast<std::uint32_t>(size + 1) : 0;
  }
  if (crc16(data, static_cast<std::size_t>(end)) != 0) return 0;
  return static_cast<std::uint32_t>(end);
}

const SoundCodec& flac_codec() {
  static const FlacCodec codec;
  return codec;
}

}  // namespace norvante::codecs
