// libFuzzer entry point for the length of AAC frames read from their syntax: the first byte picks
// the layout (mono or stereo, the sampling frequency), the rest is the frame. The parser must not
// crash or read past the bytes; and where it answers, libfaad2 (a fresh decoder, as after a
// failed frame) must answer the same: a frame of the same length, or none. The parser of any
// layout must not crash either; where it reads a frame of the one channel element of the layout,
// the layout's own parser reads the same frame or leaves it to the decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "codecs/aac/aac.h"
#include "codecs/aac/raw_block.h"

namespace {

using namespace norvante;
using namespace norvante::codecs;

// AudioSpecificConfig of AAC-LC: object type 2, the frequency index, the channel configuration.
Bytes config_of(unsigned frequency_index, unsigned channels) {
  return {static_cast<std::uint8_t>((2u << 3) | (frequency_index >> 1)),
          static_cast<std::uint8_t>(((frequency_index & 1u) << 7) | (channels << 3))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned channels = 1 + (data[0] & 1u);
  const unsigned frequency_index = (data[0] >> 1) % 12;
  const std::uint8_t* frame = data + 1;
  const std::size_t length = size - 1;
  const auto parser = RawBlockParser::create(2, frequency_index, channels);
  if (!parser) __builtin_trap();
  const auto reader = AacFrameReader::create(config_of(frequency_index, channels), channels);
  if (!reader) return 0;
  const std::size_t n = std::min(length, reader->max_frame_bytes());
  const RawBlockMeasure measure = parser->measure(frame, n);

  const auto any_layout = RawBlockParser::any_layout(frequency_index);
  if (!any_layout) __builtin_trap();
  const RawBlockMeasure any = any_layout->measure(frame, std::min<std::size_t>(length, 6144));
  if (any.kind == RawBlockMeasure::Kind::kFrame) {
    if (any.size == 0 || any.size > length || any.elements.count == 0 ||
        any.elements.count > kMaxChannelElements)
      __builtin_trap();
    if (any.size <= n && channel_configuration_of(any.elements) == channels) {
      const RawBlockMeasure own = parser->measure(frame, any.size);
      if (own.kind == RawBlockMeasure::Kind::kNotFrame ||
          (own.kind == RawBlockMeasure::Kind::kFrame && own.size != any.size))
        __builtin_trap();
    }
  }
  if (measure.kind == RawBlockMeasure::Kind::kUndecided) return 0;
  if (measure.kind == RawBlockMeasure::Kind::kFrame && (measure.size == 0 || measure.size > n))
    __builtin_trap();
  const std::uint32_t decoded = reader->decoded_size(frame, n);
  const std::uint32_t expected = measure.kind == RawBlockMeasure::Kind::kFrame ? measure.size : 0;
  if (decoded != expected) {
    if (std::getenv("AAC_FRAMES_FUZZ_REPORT"))
      std::fprintf(stderr, "parser %u (kind %d), libfaad2 %u\n", expected,
                   static_cast<int>(measure.kind), decoded);
    __builtin_trap();
  }
  return 0;
}
