/*
 * Both checks run one input byte at a time through 256-entry tables built as constants, so neither
 * function needs a setup call.
 */
#include "codecs/crc.h"

#include <array>

namespace norvante::codecs {

namespace {

constexpr std::uint16_t kCrc16Polynomial = 0x8005;
constexpr std::uint8_t kCrc8Polynomial = 0x07;

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    // The byte starts at the top of the register, so eight shifts take each of its bits past the
    // 0x8000 test. Byte 1 reaches 0x8000 after seven shifts, and the eighth leaves 0x8005.
    std::uint16_t crc = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ kCrc16Polynomial : crc << 1);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    auto crc = static_cast<std::uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ kCrc8Polynomial : crc << 1);
    table[byte] = crc;
  }
  return table;
}

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc8Table = make_crc8_table();

}  // namespace

// A size of 0 returns crc unchanged, and passing one call's result to the next checks a buffer in
// pieces.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t crc) {
  for (std::size_t i = 0; i < size; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ data[i]]);
  return crc;
}

std::uint8_t crc8(const std::uint8_t* data, std::size_t size) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < size; ++i)
    crc = kCrc8Table[crc ^ data[i]];
  return crc;
}

}  // namespace norvante::codecs
