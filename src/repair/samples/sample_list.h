// The samples the frame scanner finds: one FrameSample per sample for whoever wants them one by
// one, and the list that holds millions of them compactly.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "repair/samples/packed_records.h"

namespace norvante {

// One sample found by the frame scanner.
struct FrameSample {
  std::uint64_t offset = 0;      // absolute position in the damaged file
  std::uint64_t out_offset = 0;  // absolute position in the output, set by the writer
  std::uint32_t size = 0;
  bool is_keyframe = false;
  int track_id = 1;  // the TrackInfo::track_id of its track: a position, not a tkhd track_ID

  FrameSample(std::uint64_t off, std::uint32_t sz, bool key = false, int track = 1)
      : offset(off), size(sz), is_keyframe(key), track_id(track) {}
  // "<FrameSample track=1 src_off=40 out_off=0 size=100 key=True>"
  std::string to_string() const;
  bool operator==(const FrameSample&) const = default;
};

// The samples of one track in list order. Each is held as two variable-length integers: the
// distance from the end of the sample before it (modulo 2^64, so any order can be held, and
// samples in file order without gaps cost one byte for it), and the size with the keyframe flag
// as its lowest bit. Samples of 16 bytes back to back cost 2 bytes each, samples of 100 KiB 4;
// the output offsets are not held but follow from the first one and the sizes.
//
// Copies are cheap and share what is stored (packed_records.h). Iterating gives FrameSample
// values; the list is read in order only.
class FrameSampleList {
 public:
  explicit FrameSampleList(int track_id = 1) : track_id_(track_id) {}
  // The list of samples, all of one track (std::invalid_argument otherwise); their out_offset
  // are not kept.
  static FrameSampleList of(const std::vector<FrameSample>& samples);

  void append(std::uint64_t offset, std::uint32_t size, bool keyframe) {
    std::uint8_t* p = records_.begin_record();
    p = packed::put_varint(p, packed::zigzag(offset - last_end_));
    p = packed::put_varint(p, (std::uint64_t{size} << 1) | (keyframe ? 1u : 0u));
    records_.end_record(p);
    last_offset_ = offset;
    last_size_ = size;
    last_keyframe_ = keyframe;
    last_end_ = offset + size;
    payload_size_ += size;
    keyframes_ += keyframe ? 1 : 0;
  }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  int track_id() const { return track_id_; }
  // How many samples begin a keyframe, and the sum of all sizes.
  std::uint64_t keyframes() const { return keyframes_; }
  std::uint64_t payload_size() const { return payload_size_; }
  // The last sample (the list must not be empty).
  FrameSample back() const;

  // Keeps the first count samples.
  void keep_first(std::size_t count);

  // The output offset of the first sample, set by the writer: every later sample's follows the
  // one before it. Until then every out_offset is 0.
  void set_output_start(std::uint64_t first) { output_start_ = first; }
  std::optional<std::uint64_t> output_start() const { return output_start_; }

  // The bytes the list holds in memory.
  std::size_t memory_bytes() const { return records_.memory_bytes(); }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FrameSample;
    using difference_type = std::ptrdiff_t;
    using pointer = const FrameSample*;
    using reference = const FrameSample&;

    const_iterator() = default;
    const FrameSample& operator*() const { return sample_; }
    const FrameSample* operator->() const { return &sample_; }
    const_iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    // Where the current sample's record begins.
    PackedRecords::Mark mark() const { return reader_->mark(); }

   private:
    friend class FrameSampleList;
    const_iterator(const FrameSampleList& list, bool at_end);
    void advance();

    std::optional<PackedRecords::Reader> reader_;
    FrameSample sample_{0, 0};
    std::size_t index_ = 0;
    std::size_t count_ = 0;
    std::uint64_t end_ = 0;  // the end of the sample before (modulo 2^64)
    std::optional<std::uint64_t> out_next_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(*this, false); }
  const_iterator end() const { return const_iterator(*this, true); }

  std::vector<FrameSample> to_vector() const;

 private:
  PackedRecords records_;
  int track_id_ = 1;
  std::uint64_t last_offset_ = 0;
  std::uint32_t last_size_ = 0;
  bool last_keyframe_ = false;
  std::uint64_t last_end_ = 0;
  std::uint64_t payload_size_ = 0;
  std::uint64_t keyframes_ = 0;
  std::optional<std::uint64_t> output_start_;
};

}  // namespace norvante
