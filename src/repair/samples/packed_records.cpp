/*
 * Manages the shared blocks behind a list of variable-length records: copying, growing, cutting
 * back and positioned reading. While write_ is set, the fill of the last block is known from
 * write_ alone, and its entry in used_ is stale until the block stops being last. Null write_ and
 * limit_ give begin_record no room, so the next append opens a fresh block; copies rely on this to
 * leave shared bytes alone.
 */
#include "repair/samples/packed_records.h"

#include <utility>

namespace norvante {

PackedRecords::PackedRecords(const PackedRecords& other)
    : blocks_(other.blocks_), used_(other.used_), count_(other.count_) {
  // The copy reads the shared blocks and writes only into blocks of its own.
  if (!blocks_.empty()) used_.back() = other.used_in(blocks_.size() - 1);
}

PackedRecords& PackedRecords::operator=(const PackedRecords& other) {
  // Self-assignment is skipped because a round trip through a copy would lose write_ and force a
  // new block.
  if (this != &other) *this = PackedRecords(other);
  return *this;
}

PackedRecords::PackedRecords(PackedRecords&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      used_(std::move(other.used_)),
      write_(std::exchange(other.write_, nullptr)),
      limit_(std::exchange(other.limit_, nullptr)),
      count_(std::exchange(other.count_, 0)) {
  other.blocks_.clear();
  other.used_.clear();
}

PackedRecords& PackedRecords::operator=(PackedRecords&& other) noexcept {
  if (this != &other) {
    blocks_ = std::move(other.blocks_);
    used_ = std::move(other.used_);
    write_ = std::exchange(other.write_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    count_ = std::exchange(other.count_, 0);
    // A vector that was moved from by assignment has unspecified contents, so it is emptied to
    // agree with the zero count_.
    other.blocks_.clear();
    other.used_.clear();
  }
  return *this;
}

std::size_t PackedRecords::used_in(std::size_t b) const {
  if (write_ && b + 1 == blocks_.size()) return static_cast<std::size_t>(write_ - blocks_[b].get());
  return used_[b];
}

void PackedRecords::add_block() {
  // Settles the fill of the block that stops being last. Left at 0, it would make a Reader step
  // over that block's records.
  if (write_) used_.back() = used_in(blocks_.size() - 1);
  blocks_.push_back(std::make_shared_for_overwrite<std::uint8_t[]>(kBlockBytes));
  used_.push_back(0);
  write_ = blocks_.back().get();
  limit_ = write_ + kBlockBytes;
}

void PackedRecords::truncate(const Mark& mark) {
  if (mark.index >= count_) return;
  if (mark.index == 0) {
    clear();
    return;
  }
  used_.back() = used_in(blocks_.size() - 1);
  blocks_.resize(mark.block + 1);
  used_.resize(mark.block + 1);
  used_.back() = mark.offset;
  count_ = mark.index;
  // A block that a copy still reads is not written into again: the next record starts a new one.
  if (blocks_.back().use_count() == 1) {
    // As sole owner, the list resumes at mark.offset and overwrites the records cut off.
    write_ = blocks_.back().get() + mark.offset;
    limit_ = blocks_.back().get() + kBlockBytes;
  } else {
    write_ = nullptr;
    limit_ = nullptr;
  }
}

void PackedRecords::clear() {
  blocks_.clear();
  used_.clear();
  write_ = nullptr;
  limit_ = nullptr;
  count_ = 0;
}

PackedRecords::Reader::Reader(const PackedRecords& records) : records_(&records) {}

PackedRecords::Reader::Reader(const PackedRecords& records, const Mark& mark)
    : records_(&records), index_(mark.index) {
  if (mark.index >= records.count_) return;
  enter_block(mark.block);
  p_ += mark.offset;
}

void PackedRecords::Reader::enter_block(std::size_t block) {
  p_ = records_->blocks_[block].get();
  end_ = p_ + records_->used_in(block);
  next_block_ = block + 1;
}

PackedRecords::Mark PackedRecords::Reader::mark() const {
  const std::size_t block = next_block_ - 1;
  // Uses record_ because varint() has already moved p_, and index_ - 1 because next() has counted
  // this record. Needs an earlier next() that returned true.
  return {block, static_cast<std::size_t>(record_ - records_->blocks_[block].get()), index_ - 1};
}

}  // namespace norvante
