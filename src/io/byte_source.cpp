/*
 * Fills a span by repeating positioned reads, and serves such reads from bytes held in memory.
 */
#include "io/byte_source.h"

#include <algorithm>
#include <cstring>

#include "io/file_error.h"

namespace norvante {

void ByteSource::read_exact(std::uint64_t pos, std::span<std::uint8_t> dst) const {
  std::size_t got = 0;
  while (got < dst.size()) {
    const std::size_t n = read_at(pos + got, dst.subspan(got));
    if (n == 0) throw FileError::shrank(path());
    got += n;
  }
}

std::size_t MemorySource::read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const {
  if (pos >= bytes_.size()) return 0;
  // The subtraction cannot wrap, as pos is below the size here: 10 bytes held, pos 8 and a 4-byte
  // dst give 2.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), bytes_.size() - pos));
  std::memcpy(dst.data(), bytes_.data() + pos, n);
  return n;
}

}  // namespace norvante
