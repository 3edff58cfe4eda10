/*
 * Keeps the account of where each byte of the damaged file went. A range passed to record goes
 * onto the map, split among the cells it overlaps, and then counts either as kept bytes or as a
 * listed skipped stretch.
 */
#include "repair/report.h"

#include <algorithm>

namespace norvante {

RecoveryMap::RecoveryMap(std::uint64_t file_size)
    : file_size_(file_size), cells_(file_size > 0 ? kCells : 0, Cell{}) {}

std::uint64_t RecoveryMap::cell_begin(std::size_t i) const {
  // file_size * i / kCells without overflow: kCells is a power of two far below 2^32.
  const std::uint64_t whole = file_size_ / kCells;
  const std::uint64_t rest = file_size_ % kCells;
  // With 2500 bytes, cell 512 begins at 2 * 512 + 452 * 512 / 1024 = 1250.
  return whole * i + rest * i / kCells;
}

// On a map of size 0 every range clamps to empty and returns before the absent cells are indexed.
void RecoveryMap::add(std::uint64_t begin, std::uint64_t end, ByteFate fate) {
  end = std::min(end, file_size_);
  if (begin >= end) return;
  // The first cell that ends after begin, found from the proportion and corrected by a step.
  std::size_t cell = static_cast<std::size_t>(
      std::min<std::uint64_t>(kCells - 1, begin / std::max<std::uint64_t>(1, file_size_ / kCells)));
  while (cell > 0 && cell_begin(cell) > begin)
    --cell;
  // Files under kCells bytes have cells sharing a start; this stops at the last: with 512 bytes,
  // byte 10 moves from cell 20 to 21.
  while (cell + 1 < kCells && cell_begin(cell + 1) <= begin)
    ++cell;
  const auto index = static_cast<std::size_t>(fate);
  for (std::uint64_t at = begin; at < end && cell < kCells; ++cell) {
    const std::uint64_t cell_end = cell + 1 < kCells ? cell_begin(cell + 1) : file_size_;
    const std::uint64_t stop = std::min(end, cell_end);
    if (stop > at) cells_[cell][index] += stop - at;
    at = std::max(at, stop);
  }
}

void RepairReport::record(std::uint64_t begin, std::uint64_t end, ByteFate fate) {
  if (begin >= end) return;
  map.add(begin, end, fate);
  if (fate != ByteFate::kSkipped) {
    kept_bytes += end - begin;
    return;
  }
  // Merges only with the last listed stretch, even once the list is full.
  if (!skipped.empty() && skipped.back().end == begin) {
    skipped.back().end = end;
  } else if (skipped.size() < kMaxListedRanges) {
    skipped.push_back({begin, end});
  }
}

}  // namespace norvante
