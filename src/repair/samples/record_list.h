// A long list of values of one kind held as packed records (packed_records.h): appended at the
// back, read in order, and looked up by index from the nearest of the checkpoints kept every
// kCheckpointEvery records, so that millions of samples cost a few bytes each and no
// reallocation ever copies them.
//
// A Coding says how one value is written and read back: what the coding of the next value depends
// on (its State: the end of the sample before, for instance, so that a sample that follows it
// costs a byte for its position), and
//   static std::uint8_t* put(std::uint8_t* p, const Value& value, State& state);
//   static Value get(PackedRecords::Reader& reader, State& state);
// each of which moves the state past the value; put writes at most PackedRecords::kMaxRecordBytes.
//
// Thread-safety: a list belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "repair/samples/packed_records.h"

namespace norvante {

template <class Coding>
class RecordList {
 public:
  using Value = typename Coding::Value;
  using State = typename Coding::State;
  // A checkpoint costs a mark and a state: a few bytes a record spread over this many.
  static constexpr std::size_t kCheckpointEvery = 64;

  void push_back(const Value& value) {
    std::uint8_t* p = records_.begin_record();
    if (records_.size() % kCheckpointEvery == 0)
      checkpoints_.push_back({records_.mark_at(p), state_});
    p = Coding::put(p, value, state_);
    records_.end_record(p);
    last_ = value;
  }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // The last value (the list must not be empty).
  const Value& back() const { return *last_; }
  // The value at index (below size()): read from the checkpoint before it.
  Value operator[](std::size_t index) const {
    const Checkpoint& checkpoint = checkpoints_[index / kCheckpointEvery];
    PackedRecords::Reader reader(records_, checkpoint.mark);
    State state = checkpoint.state;
    for (std::size_t i = index - index % kCheckpointEvery;; ++i) {
      reader.next();
      Value value = Coding::get(reader, state);
      if (i == index) return value;
    }
  }
  // The bytes the list holds in memory.
  std::size_t memory_bytes() const {
    return records_.memory_bytes() + checkpoints_.capacity() * sizeof(Checkpoint);
  }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value*;
    using reference = const Value&;

    const_iterator() = default;
    const Value& operator*() const { return value_; }
    const Value* operator->() const { return &value_; }
    const_iterator& operator++() {
      ++index_;
      read();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class RecordList;
    const_iterator(const RecordList& list, bool at_end)
        : index_(at_end ? list.size() : 0), count_(list.size()) {
      if (!at_end) {
        reader_.emplace(list.records_);
        read();
      }
    }
    void read() {
      if (index_ >= count_) return;
      reader_->next();
      value_ = Coding::get(*reader_, state_);
    }

    std::optional<PackedRecords::Reader> reader_;
    State state_{};
    Value value_{};
    std::size_t index_ = 0;
    std::size_t count_ = 0;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(*this, false); }
  const_iterator end() const { return const_iterator(*this, true); }

 private:
  struct Checkpoint {
    PackedRecords::Mark mark;
    State state;  // before the record at mark
  };

  PackedRecords records_;
  std::vector<Checkpoint> checkpoints_;
  State state_{};
  std::optional<Value> last_;
};

}  // namespace norvante
