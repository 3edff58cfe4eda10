/*
 * Walks the nested descriptors of an esds payload by index until it reaches the decoder
 * configuration. Both public functions start from decoder_config_of, which gives the bounds of
 * that body; one reads its first byte, the other walks the descriptors behind its fixed fields.
 * Each step goes through read_descriptor, which leaves the position at the body, so the caller
 * must enter or skip it.
 */
#include "codecs/mpeg4_descriptor.h"

#include <cstddef>
#include <utility>

namespace norvante::codecs {

namespace {

constexpr std::uint8_t kEsDescriptorTag = 0x03;
constexpr std::uint8_t kDecoderConfigTag = 0x04;
constexpr std::uint8_t kDecoderSpecificInfoTag = 0x05;
// objectTypeIndication, streamType, bufferSizeDB, maxBitrate and avgBitrate.
constexpr std::size_t kDecoderConfigFixedBytes = 13;

// Reads a descriptor's tag and length at pos; the body then lies at pos.
bool read_descriptor(ByteView p, std::size_t& pos, std::uint8_t& tag, std::size_t& length) {
  if (pos >= p.size()) return false;
  tag = p[pos++];
  length = 0;
  // Seven bits a byte, the high bit set while more follow: 0x81 0x05 gives 1 * 128 + 5 = 133. A
  // fourth byte with the high bit still set fails.
  for (int i = 0; i < 4; ++i) {
    if (pos >= p.size()) return false;
    const std::uint8_t byte = p[pos++];
    length = (length << 7) | (byte & 0x7Fu);
    if (!(byte & 0x80)) return length <= p.size() - pos;
  }
  return false;
}

// The body of the DecoderConfigDescriptor inside an esds payload: [begin, end) of p.
std::optional<std::pair<std::size_t, std::size_t>> decoder_config_of(ByteView p) {
  std::size_t pos = 4;  // version and flags
  std::uint8_t tag = 0;
  std::size_t length = 0;
  if (!read_descriptor(p, pos, tag, length) || tag != kEsDescriptorTag) return std::nullopt;
  const std::size_t es_end = pos + length;
  if (es_end - pos < 3) return std::nullopt;
  const std::uint8_t flags = p[pos + 2];
  pos += 3;
  // The optional fields may carry pos past es_end; the loop below then does not run and the result
  // is none.
  if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
  if (flags & 0x40) {          // URL
    if (pos >= es_end) return std::nullopt;
    pos += 1 + p[pos];
  }
  if (flags & 0x20) pos += 2;  // OCR_ES_Id
  while (pos < es_end) {
    // read_descriptor checks the length against the whole payload only, so the enclosing
    // descriptor's end is checked here.
    if (!read_descriptor(p, pos, tag, length) || pos + length > es_end) return std::nullopt;
    if (tag != kDecoderConfigTag) {
      pos += length;
      continue;
    }
    if (length < kDecoderConfigFixedBytes) return std::nullopt;
    return std::pair{pos, pos + length};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint8_t> esds_object_type(ByteView p) {
  const auto config = decoder_config_of(p);
  if (!config) return std::nullopt;
  // In range because decoder_config_of refuses bodies shorter than the fixed fields.
  return p[config->first];
}

std::optional<Bytes> esds_decoder_specific_info(ByteView p) {
  const auto config = decoder_config_of(p);
  if (!config) return std::nullopt;
  auto [pos, config_end] = *config;
  pos += kDecoderConfigFixedBytes;
  std::uint8_t tag = 0;
  std::size_t length = 0;
  while (pos < config_end) {
    if (!read_descriptor(p, pos, tag, length) || pos + length > config_end) return std::nullopt;
    if (tag == kDecoderSpecificInfoTag && length > 0)
      return Bytes(p.begin() + static_cast<std::ptrdiff_t>(pos),
                   p.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return std::nullopt;
}

}  // namespace norvante::codecs
