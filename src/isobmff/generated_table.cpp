/*
 * Serves a table's bytes from a fixed head followed by entries that a subclass produces in
 * batches. A read copies what it needs of the head, then has the batch holding each further entry
 * brought in and encodes its values big-endian. The current batch and its first entry number are
 * shared between reads, so sequential reads continue where the last one stopped.
 */
#include "isobmff/generated_table.h"

#include <algorithm>
#include <cstring>

namespace norvante {

namespace {

// Entries produced at a time.
constexpr std::size_t kBatchEntries = 4096;

class ZeroEntries final : public GeneratedTable {
 public:
  ZeroEntries(Bytes head, std::uint64_t count, unsigned width)
      : GeneratedTable(std::move(head), count, width) {}

 protected:
  // Each entry is zero whatever its number, so there is no position to reset.
  void rewind() const override {}
  void produce(std::span<std::uint64_t> values) const override {
    std::fill(values.begin(), values.end(), 0);
  }
};

}  // namespace

GeneratedTable::GeneratedTable(Bytes head, std::uint64_t entry_count, unsigned entry_width)
    : head_(std::move(head)), entry_count_(entry_count), entry_width_(entry_width) {}

const std::string& GeneratedTable::path() const {
  static const std::string kName = "<generated table>";
  return kName;
}

// Batches are produced strictly in order, so skipping ahead still produces those between: from the
// start, entry 5000 takes batch 0..4095, then 4096..8191. The entry must be below entry_count_,
// since past the end batches are empty and the loop would not finish.
void GeneratedTable::reach(std::uint64_t e) const {
  if (e < batch_first_) {
    rewind();
    batch_first_ = 0;
    // Emptying the batch makes the first pass below add 0, so production restarts at entry 0.
    batch_.clear();
  }
  while (e >= batch_first_ + batch_.size()) {
    batch_first_ += batch_.size();
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(kBatchEntries, entry_count_ - batch_first_));
    batch_.resize(count);
    produce(batch_);
  }
}

std::size_t GeneratedTable::read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const {
  const std::uint64_t total = size();
  if (pos >= total) return 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), total - pos));
  std::size_t done = 0;
  if (pos < head_.size()) {
    done = std::min(wanted, static_cast<std::size_t>(head_.size() - pos));
    std::memcpy(dst.data(), head_.data() + pos, done);
  }
  while (done < wanted) {
    // A read may begin inside an entry: with an 8-byte head and 4-byte entries, position 18 gives
    // at = 10, entry 2, and starts at its third byte.
    const std::uint64_t at = pos + done - head_.size();
    std::uint64_t e = at / entry_width_;
    unsigned within = static_cast<unsigned>(at % entry_width_);
    reach(e);
    for (; e < batch_first_ + batch_.size() && done < wanted; ++e, within = 0) {
      std::uint8_t entry[8];
      const std::uint64_t value = batch_[static_cast<std::size_t>(e - batch_first_)];
      if (entry_width_ == 8) {
        be::write_u64(entry, value);
      } else {
        be::write_u32(entry, static_cast<std::uint32_t>(value));
      }
      const std::size_t take = std::min<std::size_t>(entry_width_ - within, wanted - done);
      std::memcpy(dst.data() + done, entry + within, take);
      done += take;
    }
  }
  return wanted;
}

Atom generated_box(FourCC type, std::shared_ptr<const GeneratedTable> table) {
  // Taken before the call below, where the table is moved from and argument order is not fixed.
  const std::uint64_t size = table->size();
  return Atom(type, Payload::stored(std::move(table), 0, size));
}

Atom generated_zero_chunk_offsets(std::uint64_t count, bool wide) {
  Bytes head(8, 0);
  be::write_u32(head.data() + 4, static_cast<std::uint32_t>(count));
  return generated_box(wide ? FourCC("co64") : FourCC("stco"),
                       std::make_shared<ZeroEntries>(std::move(head), count, wide ? 8 : 4));
}

}  // namespace norvante
