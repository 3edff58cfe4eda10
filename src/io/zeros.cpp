#include "io/zeros.h"

#include <cstring>

namespace norvante {

namespace {

// Compared with memcmp, whose vectorised loops read the data at memory speed.
constexpr std::size_t kZeroBlock = 4096;
alignas(64) constexpr std::uint8_t kZeroPage[kZeroBlock] = {};
// Bytes tested word by word before the block compare: most positions of media data are not zero,
// and a short run ends within them.
constexpr std::size_t kShortRun = 64;

// Zero bytes at data, tested eight at a time, up to size.
std::size_t short_run(const std::uint8_t* data, std::size_t size) {
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    if (word != 0) break;
  }
  while (i < size && data[i] == 0)
    ++i;
  return i;
}

}  // namespace

std::size_t zero_run_length(const std::uint8_t* data, std::size_t size) {
  const std::size_t head = size < kShortRun ? size : kShortRun;
  std::size_t i = short_run(data, head);
  if (i < head || i == size) return i;
  while (size - i >= kZeroBlock && std::memcmp(data + i, kZeroPage, kZeroBlock) == 0)
    i += kZeroBlock;
  return i + short_run(data + i, size - i);
}

}  // namespace norvante
