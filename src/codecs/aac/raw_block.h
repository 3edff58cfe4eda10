// The length of a raw AAC frame (a raw_data_block of AAC-LC, mono or stereo) read from its syntax
// alone: the elements up to the end element, the spectral data through the Huffman codebooks,
// without dequantisation, inverse transform or output. A frame of the encoder's own output ends
// with its end element and the byte alignment after it, so this is the frame's size.
//
// The parser answers only where the syntax decides: a frame whose every element is the plain
// layout of the stream (data and fill elements, the one channel element of its configuration,
// the end) and whose values lie in their ranges has a length; syntax that runs past the bytes
// given, a channel element beyond the configuration's one (a second, or one of the other kind), or
// a channel stream whose window information the decoder refuses too (the reserved bit set, more
// bands than the window has, prediction) is no frame of them; anything else (other elements, other
// reserved values, values out of range, extension payloads it does not read) is left to a decoder.
//
// Thread-safety: a parser is immutable; its tables are built once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace norvante::codecs {

struct RawBlockMeasure {
  enum class Kind { kFrame, kNotFrame, kUndecided };
  Kind kind = Kind::kUndecided;
  std::uint32_t size = 0;  // kFrame: the frame's bytes
};

class RawBlockParser {
 public:
  // None for a configuration the parser does not read: only AAC-LC (object type 2), channel
  // configuration 1 or 2, and a sampling-frequency index with band tables (0 to 11).
  static std::optional<RawBlockParser> create(unsigned object_type, unsigned frequency_index,
                                              unsigned channel_configuration);

  // The frame at data, which has size bytes (it must end within them).
  RawBlockMeasure measure(const std::uint8_t* data, std::size_t size) const;

 private:
  RawBlockParser(unsigned frequency_index, unsigned channel_configuration)
      : frequency_index_(frequency_index), channel_configuration_(channel_configuration) {}
  unsigned frequency_index_;
  unsigned channel_configuration_;
};

}  // namespace norvante::codecs
