// Four-character codes: box types and sample-entry codes, exactly four bytes compared bytewise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvante {

struct FourCC {
  std::array<std::uint8_t, 4> bytes{};

  constexpr FourCC() = default;
  // A literal such as "moov" (four ASCII characters).
  constexpr FourCC(const char (&text)[5])  // NOLINT: implicit on purpose, types read as text
      : bytes{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
              static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])} {}
  constexpr explicit FourCC(std::array<std::uint8_t, 4> raw) : bytes(raw) {}
  // Exactly four bytes are taken as they are; any other input is read as UTF-8 text of four
  // characters, each of which must lie in U+0000..U+00FF (std::invalid_argument otherwise).
  static FourCC from_text(std::string_view text);
  static FourCC from_bytes(const std::uint8_t* p) {
    return FourCC(std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]});
  }

  // The type as text: each byte becomes the character of the same code, encoded as UTF-8.
  std::string text() const;

  bool operator==(const FourCC&) const = default;
};

}  // namespace norvante
