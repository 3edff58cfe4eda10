// The cyclic redundancy checks that sound frames carry: CRC-16 with the polynomial 0x8005 (AC-3,
// E-AC-3 and FLAC frames) and CRC-8 with the polynomial 0x07 (FLAC frame headers), both most
// significant bit first from an initial value of 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvante::codecs {

// The CRC-16 of size bytes at data, continuing from crc. A frame that ends in its own CRC checks
// out when the CRC over its bytes, the CRC's own included, is 0.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size, std::uint16_t crc = 0);
// The CRC-8 of size bytes at data.
std::uint8_t crc8(const std::uint8_t* data, std::size_t size);

}  // namespace norvante::codecs
