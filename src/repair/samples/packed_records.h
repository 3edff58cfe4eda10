// Long lists of small records held compactly: each record is a few unsigned integers written as
// variable-length integers (seven bits a byte, low bits first), so the small values that dominate
// sample lists (the gap to the previous sample, a size) take a byte or two instead of eight.
// Records go into blocks of kBlockBytes that never move once allocated: appending costs a few
// shifts and stores, and the memory held is the bytes written plus at most one block.
//
// Records are read back in order only. A copy shares the blocks it holds and never writes into
// them: what one list appends lies past the other's last record, and a list that truncates a
// shared block starts a new one before it writes again, so copies are cheap snapshots.
//
// Thread-safety: a list and its copies belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace norvante {

namespace packed {

// The most bytes one 64-bit value takes.
inline constexpr std::size_t kMaxVarintBytes = 10;

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  return p;
}

// Reads a value that put_varint wrote.
inline std::uint64_t get_varint(const std::uint8_t*& p) {
  std::uint64_t value = *p & 0x7F;
  unsigned shift = 7;
  while (*p++ & 0x80) {
    value |= std::uint64_t{*p & 0x7Fu} << shift;
    shift += 7;
  }
  return value;
}

// A signed difference as an unsigned value that is small when the difference is near zero:
// 0, -1, 1, -2, ... become 0, 1, 2, 3, ...
inline std::uint64_t zigzag(std::uint64_t difference) {
  return (difference << 1) ^ (0 - (difference >> 63));
}
inline std::uint64_t unzigzag(std::uint64_t value) {
  return (value >> 1) ^ (0 - (value & 1));
}

}  // namespace packed

class PackedRecords {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  // Room a record may take: begin_record guarantees this much.
  static constexpr std::size_t kMaxRecordBytes = 32;

  // Where one record begins: in which block, at which byte, and how many records precede it.
  struct Mark {
    std::size_t block = 0;
    std::size_t offset = 0;
    std::size_t index = 0;
  };

  PackedRecords() = default;
  PackedRecords(const PackedRecords& other);
  PackedRecords& operator=(const PackedRecords& other);
  PackedRecords(PackedRecords&& other) noexcept;
  PackedRecords& operator=(PackedRecords&& other) noexcept;
  ~PackedRecords() = default;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Appending: begin_record gives where the record's bytes go (kMaxRecordBytes of room), and
  // end_record takes the position after its last byte.
  std::uint8_t* begin_record() {
    if (static_cast<std::size_t>(limit_ - write_) < kMaxRecordBytes) add_block();
    return write_;
  }
  void end_record(std::uint8_t* end) {
    write_ = end;
    ++count_;
  }
  // Where the record that begin_record has just placed at begin lies, for a Reader to start at.
  Mark mark_at(const std::uint8_t* begin) const {
    return {blocks_.size() - 1, static_cast<std::size_t>(begin - blocks_.back().get()), count_};
  }

  // Forgets the record at mark (read from this list) and every one after it.
  void truncate(const Mark& mark);
  void clear();

  // The bytes of blocks held.
  std::size_t memory_bytes() const { return blocks_.size() * kBlockBytes; }

  // Reads the records in order: next() moves to the following record (false after the last), and
  // varint() reads the record's integers one after another.
  class Reader {
   public:
    explicit Reader(const PackedRecords& records);
    // A reader whose next() moves to the record at mark.
    Reader(const PackedRecords& records, const Mark& mark);
    bool next() {
      if (index_ == records_->count_) return false;
      while (p_ == end_)
        enter_block(next_block_);
      record_ = p_;
      ++index_;
      return true;
    }
    std::uint64_t varint() { return packed::get_varint(p_); }
    // Where the current record begins.
    Mark mark() const;
    // Records read so far, the current one included.
    std::size_t read() const { return index_; }

   private:
    void enter_block(std::size_t block);

    const PackedRecords* records_;
    std::size_t next_block_ = 0;
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    const std::uint8_t* record_ = nullptr;
    std::size_t index_ = 0;
  };

 private:
  void add_block();
  // Bytes used in block b.
  std::size_t used_in(std::size_t b) const;

  std::vector<std::shared_ptr<std::uint8_t[]>> blocks_;
  std::vector<std::size_t> used_;  // per block; the last one's only while write_ is null
  std::uint8_t* write_ = nullptr;  // null: the last block is not written into
  std::uint8_t* limit_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace norvante
