// Small reads scattered over a source (the length fields of NAL units across a payload, for
// instance) through one bounded window, read again only where a read leaves it. A check that
// visits a few bytes of each sample of a multi-gigabyte payload thus reads a small part of it.
//
// Thread-safety: a reader belongs to one thread.
#pragma once

#include <cstdint>

#include "io/byte_source.h"
#include "io/bytes.h"

namespace norvante {

class ProbeReader {
 public:
  // Bytes read at once: a few length fields and headers of small units, or one of a large one.
  static constexpr std::size_t kWindowSize = 512;

  explicit ProbeReader(const ByteSource& source) : source_(source), window_(kWindowSize) {}

  // The bytes at pos, up to want of them (at most kWindowSize); got tells how many are there, fewer
  // only where the source ends.
  const std::uint8_t* at(std::uint64_t pos, std::size_t want, std::size_t& got);
  // Bytes read from the source so far.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  const ByteSource& source_;
  Bytes window_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
  std::uint64_t bytes_read_ = 0;
};

}  // namespace norvante
