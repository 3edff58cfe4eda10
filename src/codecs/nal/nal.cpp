/*
 * Checks and unpacks NAL data that may be arbitrary bytes, so lengths are compared with what
 * remains before the position moves over them. The SEI and filler checks take a payload already in
 * memory, while nal_chain_intact steps through a sample by its length fields and fetches only the
 * front of each unit. The remaining helpers extract a unit's payload, reduce a picture duration
 * and split out stored parameter sets.
 */
#include "codecs/nal/nal.h"

#include <algorithm>
#include <numeric>

#include "codecs/bit_reader.h"
#include "codecs/codec.h"

namespace norvante::codecs {

bool valid_sei_rbsp(const std::uint8_t* p, std::size_t size) {
  std::size_t i = 0;
  if (size == 0) return false;
  while (true) {
    // Tested only between messages: a single byte left must be the trailing bits, so a message
    // that ends exactly at size fails on the next line.
    if (i + 1 == size) return p[i] == 0x80;
    if (i >= size) return false;
    while (i < size && p[i] == 0xFF)  // payload type
      ++i;
    if (i >= size) return false;
    ++i;
    // Each 0xFF adds 255 and the first other byte ends the sum: 0xFF 0xFF 0x05 means 515 bytes.
    std::uint64_t length = 0;
    while (i < size && p[i] == 0xFF) {
      length += 255;
      ++i;
    }
    if (i >= size) return false;
    length += p[i++];
    if (length > size - i) return false;
    i += static_cast<std::size_t>(length);
  }
}

bool valid_filler(const std::uint8_t* p, std::size_t size) {
  if (size == 0 || p[size - 1] != 0x80) return false;
  return std::all_of(p, p + size - 1, [](std::uint8_t b) { return b == 0xFF; });
}

std::size_t rbsp_of(const std::uint8_t* nal, std::size_t size, std::size_t header_size,
                    std::uint8_t* out, std::size_t max_out) {
  if (size <= header_size) return 0;
  return unescape_rbsp_into(nal + header_size, size - header_size, out, max_out);
}

bool nal_chain_intact(ProbeReader& probe, std::uint64_t pos, std::uint64_t size,
                      unsigned length_size, unsigned header_size,
                      bool (*valid_header)(const std::uint8_t* header)) {
  const std::uint64_t end = pos + size;
  const std::size_t field = std::size_t{length_size} + header_size;
  if (size == 0) return false;
  while (pos < end) {
    if (end - pos < field) return false;
    std::size_t got = 0;
    const std::uint8_t* p = probe.at(pos, field, got);
    if (got < field) return false;
    const std::uint64_t length = be::read_uint(p, length_size);
    // The subtraction cannot wrap, as at least field bytes remain. A unit shorter than its header
    // is refused before valid_header sees it.
    if (length < header_size || length > end - pos - length_size) return false;
    if (!valid_header(p + length_size)) return false;
    pos += length_size + length;
  }
  return true;
}

std::optional<StreamTiming> reduced_timing(std::uint64_t timescale, std::uint64_t delta) {
  if (timescale == 0 || delta == 0) return std::nullopt;
  // Reduced before the range check, so 6000000000 over 100000000 passes as 60 over 1.
  const std::uint64_t common = std::gcd(timescale, delta);
  timescale /= common;
  delta /= common;
  if (timescale > kMax32 || delta > kMax32) return std::nullopt;
  return StreamTiming{static_cast<std::uint32_t>(timescale), static_cast<std::uint32_t>(delta)};
}

bool read_length_prefixed_sets(ByteView p, std::size_t& at, unsigned count,
                               std::vector<Bytes>& sets) {
  for (unsigned i = 0; i < count; ++i) {
    // Needs at <= p.size() on entry, or the difference wraps. On failure, sets keeps the entries
    // already appended.
    if (p.size() - at < 2) return false;
    const std::size_t length = be::read_u16(p.data() + at);
    at += 2;
    if (p.size() - at < length) return false;
    sets.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at),
                      p.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return true;
}

}  // namespace norvante::codecs
