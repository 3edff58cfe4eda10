// Bits of a coded payload, most significant bit first, and the removal of H.264 / H.265 emulation
// prevention bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "io/bytes.h"

namespace norvante::codecs {

// A read past the end yields zeros and marks the reader as failed; callers check ok() once after
// a group of reads.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t bits(unsigned count);  // count <= 32
  bool flag() { return bits(1) != 0; }
  // Exp-Golomb codes; more than 31 leading zeros fail.
  std::uint32_t ue();
  std::int32_t se();
  void skip(std::uint64_t count);
  // Marks the reader as failed, as a read past the end does.
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  std::uint64_t bits_left() const { return ok_ ? size_ * 8 - pos_ : 0; }
  std::uint64_t position() const { return pos_; }
  // Whether what is left is the RBSP trailing bits: a one followed by zeros to the end.
  bool at_trailing_bits() const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
  bool ok_ = true;
};

// Copies a NAL unit's payload with its emulation prevention bytes (00 00 03) removed, up to
// max_out bytes of output.
Bytes unescape_rbsp(const std::uint8_t* data, std::size_t size, std::size_t max_out);
// The same into a caller's buffer; returns the bytes written.
std::size_t unescape_rbsp_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                               std::size_t max_out);

}  // namespace norvante::codecs
