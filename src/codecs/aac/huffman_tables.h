// The constant tables of AAC's raw data blocks: the Huffman codebooks of the scale factors and of
// the eleven spectral books, and the scale factor band offsets of long and short windows for each
// group of sampling frequencies.
#pragma once

#include <array>
#include <cstdint>

namespace norvante::codecs::aac_tables {

// Codewords in index order, each packed as length << 24 | codeword.
extern const std::array<std::uint32_t, 121> kScaleFactorBook;  // index: difference + 60
extern const std::array<std::uint32_t, 81> kSpectralBook1;
extern const std::array<std::uint32_t, 81> kSpectralBook2;
extern const std::array<std::uint32_t, 81> kSpectralBook3;
extern const std::array<std::uint32_t, 81> kSpectralBook4;
extern const std::array<std::uint32_t, 81> kSpectralBook5;
extern const std::array<std::uint32_t, 81> kSpectralBook6;
extern const std::array<std::uint32_t, 64> kSpectralBook7;
extern const std::array<std::uint32_t, 64> kSpectralBook8;
extern const std::array<std::uint32_t, 169> kSpectralBook9;
extern const std::array<std::uint32_t, 169> kSpectralBook10;
extern const std::array<std::uint32_t, 289> kSpectralBook11;

// Band offsets in spectral lines, first 0 and last the window's length (1024 or 128), named by
// the highest sampling frequency (kHz) of the group that uses them.
extern const std::array<std::uint16_t, 42> kLong96;
extern const std::array<std::uint16_t, 48> kLong64;
extern const std::array<std::uint16_t, 50> kLong48;
extern const std::array<std::uint16_t, 52> kLong32;
extern const std::array<std::uint16_t, 48> kLong24;
extern const std::array<std::uint16_t, 44> kLong16;
extern const std::array<std::uint16_t, 41> kLong8;
extern const std::array<std::uint16_t, 13> kShort64;
extern const std::array<std::uint16_t, 15> kShort48;
extern const std::array<std::uint16_t, 16> kShort24;
extern const std::array<std::uint16_t, 16> kShort16;
extern const std::array<std::uint16_t, 16> kShort8;

}  // namespace norvante::codecs::aac_tables
