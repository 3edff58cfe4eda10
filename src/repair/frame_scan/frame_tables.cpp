#include "repair/frame_scan/frame_tables.h"

#include <optional>

#include "isobmff/generated_table.h"
#include "isobmff/sample_tables.h"

namespace norvante {

namespace {

// The leading bytes of a version-0 table: version and flags, then the fields.
Bytes table_head(std::initializer_list<std::uint32_t> fields) {
  Bytes head(4, 0);
  for (std::uint32_t field : fields)
    be::append_u32(head, field);
  return head;
}

// A table with an entry per sample (or per keyframe) of a list, walked in order.
class SampleTable : public GeneratedTable {
 public:
  SampleTable(Bytes head, std::uint64_t count, unsigned width, FrameSampleList samples)
      : GeneratedTable(std::move(head), count, width), samples_(std::move(samples)) {}

 protected:
  void rewind() const override {
    cursor_.reset();
    number_ = 0;
  }
  // The next sample, counted by number_ (1-based).
  const FrameSample& next_sample() const {
    if (cursor_) {
      ++*cursor_;
    } else {
      cursor_ = samples_.begin();
    }
    ++number_;
    return **cursor_;
  }

  FrameSampleList samples_;  // shares the caller's records
  mutable std::optional<FrameSampleList::const_iterator> cursor_;
  mutable std::uint64_t number_ = 0;
};

class SizeEntries final : public SampleTable {
 public:
  explicit SizeEntries(const FrameSampleList& samples)
      : SampleTable(table_head({0, static_cast<std::uint32_t>(samples.size())}), samples.size(), 4,
                    samples) {}

 protected:
  void produce(std::span<std::uint64_t> values) const override {
    for (std::uint64_t& value : values)
      value = next_sample().size;
  }
};

class KeyframeEntries final : public SampleTable {
 public:
  explicit KeyframeEntries(const FrameSampleList& samples)
      : SampleTable(table_head({static_cast<std::uint32_t>(samples.keyframes())}),
                    samples.keyframes(), 4, samples) {}

 protected:
  void produce(std::span<std::uint64_t> values) const override {
    for (std::uint64_t& value : values) {
      while (!next_sample().is_keyframe) {
      }
      value = number_;
    }
  }
};

class OffsetEntries final : public SampleTable {
 public:
  OffsetEntries(const FrameSampleList& samples, std::uint64_t first, bool wide)
      : SampleTable(table_head({static_cast<std::uint32_t>(samples.size())}), samples.size(),
                    wide ? 8 : 4, samples),
        first_(first) {}

 protected:
  void rewind() const override {
    SampleTable::rewind();
    next_ = first_;
  }
  void produce(std::span<std::uint64_t> values) const override {
    for (std::uint64_t& value : values) {
      value = next_;
      next_ += next_sample().size;
    }
  }

 private:
  std::uint64_t first_;
  mutable std::uint64_t next_ = first_;
};

}  // namespace

Atom frame_size_table(const FrameSampleList& samples) {
  return generated_box("stsz", std::make_shared<SizeEntries>(samples));
}

Atom frame_sync_table(const FrameSampleList& samples) {
  // With no keyframe found the first sample is listed, so that a player has a place to start.
  if (samples.keyframes() == 0) {
    const std::uint32_t first = 1;
    return sync_sample_box({&first, 1});
  }
  return generated_box("stss", std::make_shared<KeyframeEntries>(samples));
}

Atom frame_chunk_offset_table(const FrameSampleList& samples, std::uint64_t first_offset) {
  // The offsets only grow, so the last is the largest.
  const std::uint64_t largest =
      samples.empty() ? 0 : first_offset + samples.payload_size() - samples.back().size;
  const bool wide = largest > kMax32;
  return generated_box(wide ? FourCC("co64") : FourCC("stco"),
                       std::make_shared<OffsetEntries>(samples, first_offset, wide));
}

}  // namespace norvante
