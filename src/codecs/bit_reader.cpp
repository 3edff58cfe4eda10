/*
 * Reads bits from a byte buffer and strips emulation prevention bytes. Fixed-width reads,
 * Exp-Golomb codes and the trailing-bits test all go through bits(), which advances one shared
 * position. A request that fails its bounds check moves nothing and sets a failure flag that no
 * method here clears, so later non-empty reads return 0.
 */
#include "codecs/bit_reader.h"

#include <algorithm>

namespace norvante::codecs {

namespace {

// Leading zero bits beyond this make an Exp-Golomb code no 32-bit value can have.
constexpr unsigned kMaxExpGolombPrefix = 31;

}  // namespace

std::uint32_t BitReader::bits(unsigned count) {
  if (count == 0) return 0;
  if (!ok_ || count > 32 || size_ * 8 - pos_ < count) {
    ok_ = false;
    return 0;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t byte = data_[pos_ >> 3];
    value = (value << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
    ++pos_;
  }
  return value;
}

std::uint32_t BitReader::ue() {
  unsigned zeros = 0;
  while (ok_ && bits(1) == 0) {
    if (!ok_) return 0;
    if (++zeros > kMaxExpGolombPrefix) {
      ok_ = false;
      return 0;
    }
  }
  if (!ok_) return 0;
  if (zeros == 0) return 0;
  // The prefix length picks the range and the suffix the place in it: 00101 has two zeros, so 3 +
  // 1 = 4.
  const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
  if (value > 0xFFFFFFFEu) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

std::int32_t BitReader::se() {
  const std::uint32_t code = ue();
  // Odd codes are positive and even ones negative or zero: 3 gives 2, 4 gives -2.
  if (code & 1u) return static_cast<std::int32_t>((code >> 1) + 1);
  return -static_cast<std::int32_t>(code >> 1);
}

void BitReader::skip(std::uint64_t count) {
  if (!ok_ || size_ * 8 - pos_ < count) {
    ok_ = false;
    return;
  }
  pos_ += count;
}

bool BitReader::at_trailing_bits() const {
  if (!ok_ || pos_ >= size_ * 8) return false;
  // Reading from a copy leaves this reader's position and state untouched.
  BitReader rest = *this;
  if (rest.bits(1) != 1) return false;
  while (rest.pos_ < rest.size_ * 8)
    if (rest.bits(1) != 0) return false;
  return true;
}

std::size_t unescape_rbsp_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                               std::size_t max_out) {
  std::size_t n = 0;
  unsigned zeros = 0;
  for (std::size_t i = 0; i < size && n < max_out; ++i) {
    const std::uint8_t byte = data[i];
    if (zeros >= 2 && byte == 3) {
      // The count restarts so that a following 00 00 03 is recognised afresh.
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out[n++] = byte;
  }
  return n;
}

Bytes unescape_rbsp(const std::uint8_t* data, std::size_t size, std::size_t max_out) {
  Bytes out(std::min(size, max_out));
  out.resize(unescape_rbsp_into(data, size, out.data(), out.size()));
  return out;
}

}  // namespace norvante::codecs
