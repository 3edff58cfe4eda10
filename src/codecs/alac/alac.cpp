/*
 * Finds where an ALAC frame ends by walking its bits, without rebuilding samples, and turns the
 * 24-byte decoder configuration into a sound format and a frame reader. The frame loop reads a
 * tag, walks channel elements residual by residual and passes over fill and data payloads, all on
 * one shared bit cursor. Residual lengths depend on the values before them, so the adaptive state
 * must follow the coder exactly; one wrong step misplaces everything after it. Running out of bits
 * or meeting a rejected value gives size 0. Configurations must come through the parser, whose
 * bounds the later shifts and subtractions rely on.
 */
#include "codecs/alac/alac.h"

#include <algorithm>
#include <bit>

#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

constexpr std::size_t kConfigBytes = 24;
// Element tags of a frame.
constexpr unsigned kSingleChannel = 0;
constexpr unsigned kChannelPair = 1;
constexpr unsigned kCoupling = 2;
constexpr unsigned kLowFrequency = 3;
constexpr unsigned kDataStream = 4;
constexpr unsigned kProgramConfig = 5;
constexpr unsigned kFill = 6;
constexpr unsigned kEnd = 7;
// Bounds of a configuration this reader accepts.
constexpr std::uint32_t kMaxFrameLength = 1u << 16;
constexpr unsigned kMaxChannels = 8;
constexpr unsigned kMaxRiceLimit = 31;
// Frames are read whole within this many bytes (the walker's window is larger).
constexpr std::size_t kFrameBytesBound = 1024 * 1024;
// Bytes a frame needs besides its samples: element headers, predictor coefficients, the end.
constexpr std::size_t kFrameOverhead = 64 + kMaxChannels * 80;
// The adaptive Golomb-Rice coder: a unary prefix of this many ones escapes to a plain value.
constexpr unsigned kEscapePrefix = 9;
constexpr unsigned kHistoryShift = 9;  // the history is kept in units of 1/512
constexpr std::uint32_t kHistoryClamp = 0xFFFF;
constexpr std::uint32_t kZeroRunHistory = 128;  // below this, a run of zeros may follow
constexpr unsigned kZeroRunBits = 16;
constexpr unsigned kMaxPredictorOrder = 31;
constexpr unsigned kMaxMixShift = 31;

// Bits of a frame, most significant first; reads past the end yield zeros and fail the reader.
class Bits {
 public:
  // Keeps the pointer without copying, so the bytes must outlive the reader.
  Bits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t peek32() const {
    const std::uint64_t byte = pos_ >> 3;
    std::uint64_t v = 0;
    // Five bytes are needed because 32 bits starting inside a byte can touch five of them.
    if (byte + 5 <= size_) {
      for (int i = 0; i < 5; ++i)
        v = (v << 8) | data_[byte + i];
    } else {
      for (int i = 0; i < 5; ++i)
        v = (v << 8) | (byte + i < size_ ? data_[byte + i] : 0u);
    }
    // At bit offset 3 the 40 bits move right by 5, and the cast drops the 3 bits already consumed.
    return static_cast<std::uint32_t>(v >> (8 - (pos_ & 7)));
  }
  void skip(std::uint64_t count) {
    pos_ += count;
    // The failure is sticky: nothing sets ok_ back, so callers may check once after several reads.
    if (pos_ > std::uint64_t{size_} * 8) ok_ = false;
  }
  std::uint32_t read(unsigned count) {
    // Without this, a count of 0 would shift a 32-bit value by 32, which is undefined.
    if (count == 0) return 0;
    const std::uint32_t v = peek32() >> (32 - count);
    skip(count);
    return v;
  }
  bool ok() const { return ok_; }
  std::uint64_t position() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
  bool ok_ = true;
};

unsigned log2_floor(std::uint32_t x) {
  // Zero maps to 0, which the zero-run parameter needs when the history has just been reset.
  return x == 0 ? 0 : 31 - static_cast<unsigned>(std::countl_zero(x));
}

// One value of the adaptive Golomb-Rice code with parameter k, escaping to escape_bits plain bits.
std::uint32_t read_scalar(Bits& bits, unsigned k, unsigned escape_bits) {
  const std::uint32_t window = bits.peek32();
  unsigned prefix = static_cast<unsigned>(std::countl_one(window));
  if (prefix >= kEscapePrefix) {
    // An escape has no closing zero to pass over, unlike the shorter prefixes below.
    bits.skip(kEscapePrefix);
    return bits.read(escape_bits);
  }
  bits.skip(prefix + 1);
  // For k of 1 the general formula also gives just the prefix; for k of 0 the shift below would be
  // by 32.
  if (k <= 1) return prefix;
  const std::uint32_t extra = bits.peek32() >> (32 - k);
  // Each prefix one is worth 2^k - 1. With k = 3 and prefix 2 the base is 14; next bits 101 add 4,
  // giving 18.
  std::uint32_t value = (prefix << k) - prefix;
  if (extra > 1) {
    value += extra - 1;
    bits.skip(k);
  } else {
    // An extra of 0 or 1 means nothing is added and takes only k - 1 bits, so the last bit peeked
    // belongs to the next code.
    bits.skip(k - 1);
  }
  return value;
}

// Walks the residuals of one channel: samples values coded with the adaptive parameters.
bool skip_residuals(Bits& bits, const AlacConfig& config, std::uint32_t samples,
                    unsigned sample_bits, unsigned history_mult) {
  std::uint32_t history = config.initial_history;
  std::uint32_t sign_modifier = 0;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // The parameter grows with the history: a history of 0 gives log2(3), so k = 1, unless the
    // configured limit is lower.
    const unsigned k = std::min(log2_floor((history >> kHistoryShift) + 3), config.rice_limit);
    const std::uint32_t x = read_scalar(bits, k, sample_bits) + sign_modifier;
    sign_modifier = 0;
    if (x > kHistoryClamp) {
      history = kHistoryClamp;
    } else {
      // A decaying average: a share of the old history leaves as the new value, scaled by the same
      // multiplier, comes in.
      history += x * history_mult - ((history * history_mult) >> kHistoryShift);
    }
    if (history < kZeroRunHistory && i + 1 < samples) {
      // The history is below 128 here, so the logarithm is at most 6 and the subtraction cannot
      // wrap. A history of 0 gives 7, one of 100 gives 1 + 1 = 2.
      const unsigned run_k =
          std::min(7 - log2_floor(history) + ((history + 16) >> 6), config.rice_limit);
      const std::uint32_t run = read_scalar(bits, run_k, kZeroRunBits);
      // The run covers values after the current one. With 10 samples and i = 3, six remain: a run
      // of 6 fits, 7 does not.
      if (run >= samples - i) return false;
      i += run;
      // A zero right after the run would have been counted in it, so the next value is coded one
      // lower and gets the 1 back.
      if (run <= kHistoryClamp) sign_modifier = 1;
      history = 0;
    }
    // Checked per value so that a truncated frame stops here instead of walking zeros for the
    // remaining samples.
    if (!bits.ok()) return false;
  }
  return bits.ok();
}

// One channel element (a single channel, a pair or a low-frequency channel) after its tag.
bool skip_channel_element(Bits& bits, const AlacConfig& config, unsigned channels, bool strict) {
  bits.skip(4);                          // instance tag
  if (bits.read(12) != 0) return false;  // unused header bits
  const bool has_size = bits.read(1) != 0;
  const unsigned bytes_shifted = bits.read(2);
  const bool uncompressed = bits.read(1) != 0;
  // The shifted-off bytes must leave at least one bit of each sample, which also keeps the
  // sample_bits subtraction from wrapping.
  if (bytes_shifted == 3 || bytes_shifted * 8 >= config.bit_depth) return false;
  std::uint32_t samples = config.frame_length;
  // An explicit count may shorten the frame, as for a stream's last one, but not exceed the
  // configured length.
  if (has_size) samples = bits.read(32);
  if (samples == 0 || samples > config.frame_length) return false;
  if (uncompressed) {
    bits.skip(std::uint64_t{samples} * channels * config.bit_depth);
    return bits.ok();
  }
  const unsigned mix_shift = bits.read(8);
  const unsigned mix_weight = bits.read(8);
  // Strict mode adds tests on header fields that do not affect the length, so more data that
  // merely resembles a frame is turned down.
  if (strict && channels == 2 && mix_weight != 0 && mix_shift > kMaxMixShift) return false;
  unsigned history_mult[2] = {0, 0};
  for (unsigned ch = 0; ch < channels; ++ch) {
    const unsigned mode = bits.read(4);
    const unsigned quant = bits.read(4);
    history_mult[ch] = bits.read(3);
    const unsigned order = bits.read(5);
    if (strict && (mode != 0 || quant == 0 || order > kMaxPredictorOrder)) return false;
    // Predictor coefficients take 16 bits each; their values have no bearing on the length.
    bits.skip(16ull * order);
  }
  // The low bytes split off the samples lie together between the channel headers and the first
  // residuals.
  bits.skip(std::uint64_t{bytes_shifted} * 8 * channels * samples);
  // A pair needs one more bit for the channel difference: 24-bit stereo with one byte shifted off
  // gives 24 - 8 + 1 = 17.
  const unsigned sample_bits = config.bit_depth - bytes_shifted * 8 + channels - 1;
  // An escaped value is fetched by one read of at most 32 bits, so a 32-bit pair with nothing
  // shifted off is refused.
  if (sample_bits > 32) return false;
  for (unsigned ch = 0; ch < channels; ++ch)
    if (!skip_residuals(bits, config, samples, sample_bits,
                        history_mult[ch] * config.history_mult / 4))
      return false;
  return bits.ok();
}

class AlacCodec final : public SoundCodec {
 public:
  std::string_view name() const override { return "ALAC"; }
  SoundFraming framing() const override { return SoundFraming::kFrames; }
  std::optional<SoundFormat> read_format(ByteView entry) const override {
    // The entry holds its audio fields when it holds the child.
    const auto box = audio_entry_child(entry, "alac");
    // Four bytes precede the configuration in the box and are left out of what is stored.
    if (!box || box->size() < 4 + kConfigBytes) return std::nullopt;
    const ByteView config_bytes = box->subspan(4, kConfigBytes);
    const auto config = parse_alac_config(config_bytes);
    if (!config) return std::nullopt;
    SoundFormat format;
    format.codec = this;
    format.channels = config->channels;
    format.sample_rate = config->sample_rate;
    // The raw bytes are kept so that make_reader can parse them again from the format alone.
    format.decoder_config.assign(config_bytes.begin(), config_bytes.end());
    return format;
  }
  std::unique_ptr<SoundFrameReader> make_reader(const SoundFormat& format) const override {
    const auto config = parse_alac_config(format.decoder_config);
    if (!config) return nullptr;
    return std::make_unique<AlacFrameReader>(*config);
  }
};

}  // namespace

std::optional<AlacConfig> parse_alac_config(ByteView p) {
  if (p.size() < kConfigBytes) return std::nullopt;
  AlacConfig c;
  // Byte 4, bytes 10 and 11, and bytes 16 to 19 are not read.
  c.frame_length = be::read_u32(p.data());
  c.bit_depth = p[5];
  c.history_mult = p[6];
  c.initial_history = p[7];
  c.rice_limit = p[8];
  c.channels = p[9];
  c.max_frame_bytes = be::read_u32(p.data() + 12);
  c.sample_rate = be::read_u32(p.data() + 20);
  if (c.frame_length == 0 || c.frame_length > kMaxFrameLength) return std::nullopt;
  if (c.bit_depth == 0 || c.bit_depth > 32) return std::nullopt;
  if (c.channels == 0 || c.channels > kMaxChannels || c.rice_limit > kMaxRiceLimit)
    return std::nullopt;
  return c;
}

AlacFrameReader::AlacFrameReader(const AlacConfig& config) : config_(config) {
  // An uncompressed frame of the configuration is the largest an encoder writes.
  const std::uint64_t uncompressed =
      std::uint64_t{config.frame_length} * config.channels * config.bit_depth / 8 + kFrameOverhead;
  // For 4096 samples, 2 channels and 16 bits this is 16384 + 704 = 17088 bytes, unless the
  // configuration states more; 1 MiB caps both.
  max_frame_bytes_ = static_cast<std::size_t>(std::min<std::uint64_t>(
      kFrameBytesBound, std::max<std::uint64_t>(uncompressed, config.max_frame_bytes)));
}

std::uint32_t AlacFrameReader::frame_size(const std::uint8_t* data, std::size_t size, bool strict) {
  Bits bits(data, std::min(size, max_frame_bytes_));
  unsigned channels = 0;
  while (true) {
    const unsigned tag = bits.read(3);
    // Must precede the switch: zeros read past the end would pass for a single channel tag.
    if (!bits.ok()) return 0;
    switch (tag) {
      case kSingleChannel:
      case kLowFrequency:
      case kChannelPair: {
        const unsigned element_channels = tag == kChannelPair ? 2 : 1;
        if (channels + element_channels > config_.channels) return 0;
        if (!skip_channel_element(bits, config_, element_channels, strict)) return 0;
        channels += element_channels;
        break;
      }
      case kFill: {
        std::uint32_t count = bits.read(4);
        // The escaped count is 15 plus the next byte minus 1, so a byte of 0 means 14 bytes.
        if (count == 15) count += bits.read(8) - 1;
        bits.skip(8ull * count);
        break;
      }
      case kDataStream: {
        bits.skip(4);  // instance tag
        const bool align = bits.read(1) != 0;
        std::uint32_t count = bits.read(8);
        if (count == 255) count += bits.read(8);
        // Alignment comes after the count and before the payload: at bit 13 it passes 3 bits, at a
        // multiple of 8 none.
        if (align) bits.skip((8 - bits.position() % 8) % 8);
        bits.skip(8ull * count);
        break;
      }
      case kEnd: {
        // An end tag counts only once the elements have supplied exactly the configured channels.
        if (channels != config_.channels) return 0;
        const std::uint64_t end = (bits.position() + 7) / 8;
        if (!bits.ok() || end > size) return 0;
        return static_cast<std::uint32_t>(end);
      }
      case kCoupling:
      case kProgramConfig:
      default:
        return 0;
    }
    if (!bits.ok()) return 0;
  }
}

const SoundCodec& alac_codec() {
  // Formats hold a pointer to this one instance, so it has to last as long as the program.
  static const AlacCodec codec;
  return codec;
}

}  // namespace norvante::codecs
