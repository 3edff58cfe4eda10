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
// A parser of any layout (made for a stream whose configuration is not known) reads every single
// channel, channel pair and low-frequency element a frame holds, up to kMaxChannelElements of them,
// and tells which they were, in order: the channel configuration shows in them.
//
// Thread-safety: a parser is immutable; its tables are built once, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace norvante::codecs {

// Syntax element ids of the channel elements of a raw data block.
inline constexpr std::uint8_t kAacSingleChannel = 0;
inline constexpr std::uint8_t kAacChannelPair = 1;
inline constexpr std::uint8_t kAacLowFrequency = 3;
// The most channel elements a frame read with any layout holds (the standard layouts have five at
// most: a centre, three pairs and the low-frequency channel).
inline constexpr std::size_t kMaxChannelElements = 8;

// The channel elements of a frame, in order.
struct ChannelElements {
  std::array<std::uint8_t, kMaxChannelElements> ids{};
  std::uint8_t count = 0;
  bool operator==(const ChannelElements&) const = default;
};

// Sampling-frequency indices that share their band tables, and so read a frame alike.
struct BandTableGroup {
  unsigned first_index;
  unsigned last_index;
};
inline constexpr std::array<BandTableGroup, 7> kBandTableGroups = {
    {{0, 1}, {2, 2}, {3, 4}, {5, 5}, {6, 7}, {8, 10}, {11, 11}}};

// The channel configuration (1 to 7) whose layout is exactly these elements in this order; 0 when
// none is.
unsigned channel_configuration_of(const ChannelElements& elements);
// The channels of a channel configuration (1 to 7); 0 for others.
unsigned channels_of_configuration(unsigned channel_configuration);

struct RawBlockMeasure {
  enum class Kind { kFrame, kNotFrame, kUndecided };
  Kind kind = Kind::kUndecided;
  std::uint32_t size = 0;  // kFrame: the frame's bytes
  // kFrame, from a parser of any layout: its channel elements, and whether a fill element carried
  // spectral band replication data (a coding beyond plain AAC-LC).
  ChannelElements elements;
  bool band_replication = false;
};

class RawBlockParser {
 public:
  // None for a configuration the parser does not read: only AAC-LC (object type 2), channel
  // configuration 1 or 2, and a sampling-frequency index with band tables (0 to 11).
  static std::optional<RawBlockParser> create(unsigned object_type, unsigned frequency_index,
                                              unsigned channel_configuration);
  // A parser of AAC-LC frames of any channel layout, with the band tables of the
  // sampling-frequency index (0 to 11); none for another index.
  static std::optional<RawBlockParser> any_layout(unsigned frequency_index);

  // The frame at data, which has size bytes (it must end within them).
  RawBlockMeasure measure(const std::uint8_t* data, std::size_t size) const;

 private:
  static constexpr unsigned kAnyLayout = 0;
  RawBlockMeasure measure_any_layout(const std::uint8_t* data, std::size_t size) const;

  RawBlockParser(unsigned frequency_index, unsigned channel_configuration)
      : frequency_index_(frequency_index), channel_configuration_(channel_configuration) {}
  unsigned frequency_index_;
  unsigned channel_configuration_;
};

}  // namespace norvante::codecs
