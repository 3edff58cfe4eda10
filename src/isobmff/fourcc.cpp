/*
 * Converts four-byte box types to and from UTF-8 text, one character per byte. Text made from a
 * type reads back as the same type: a byte of 0x80 or more becomes two, so such text is longer
 * than four bytes and gets decoded.
 */
#include "isobmff/fourcc.h"

#include <stdexcept>

namespace norvante {

FourCC FourCC::from_text(std::string_view text) {
  if (text.size() == 4) return from_bytes(reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, 4> raw{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t code = 0;
    if (lead < 0x80) {
      code = lead;
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size() &&
               (static_cast<std::uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
      // For example, C2 A9 gives (2 << 6) | 0x29 = 0xA9, a single byte of the type.
      code = ((lead & 0x1Fu) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      throw std::invalid_argument("box type is not four characters of U+0000..U+00FF");
    }
    // The count is checked before the store, so a fifth character cannot write past raw.
    if (code > 0xFF || count == 4)
      throw std::invalid_argument("box type is not four characters of U+0000..U+00FF");
    raw[count++] = static_cast<std::uint8_t>(code);
  }
  if (count != 4) throw std::invalid_argument("box type is not four characters");
  return FourCC(raw);
}

std::string FourCC::text() const {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace norvante
