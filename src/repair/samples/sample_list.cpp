/*
 * Turns the packed records of one track back into full samples and keeps the list's totals right
 * when it is cut. Each offset is coded against the end of the sample before, so the iterator
 * decodes from the start, carrying that end and the next output offset along.
 */
#include "repair/samples/sample_list.h"

#include <stdexcept>

namespace norvante {

std::string FrameSample::to_string() const {
  return "<FrameSample track=" + std::to_string(track_id) + " src_off=" + std::to_string(offset) +
         " out_off=" + std::to_string(out_offset) + " size=" + std::to_string(size) +
         " key=" + (is_keyframe ? "True" : "False") + ">";
}

FrameSampleList FrameSampleList::of(const std::vector<FrameSample>& samples) {
  FrameSampleList list(samples.empty() ? 1 : samples.front().track_id);
  for (const FrameSample& sample : samples) {
    if (sample.track_id != list.track_id_)
      throw std::invalid_argument("a sample list holds the samples of one track");
    list.append(sample.offset, sample.size, sample.is_keyframe);
  }
  return list;
}

FrameSample FrameSampleList::back() const {
  FrameSample sample(last_offset_, last_size_, last_keyframe_, track_id_);
  // With a start of 1000 and sizes 100 and 50, the last sample begins at 1000 + 150 - 50 = 1100.
  if (output_start_) sample.out_offset = *output_start_ + payload_size_ - last_size_;
  return sample;
}

void FrameSampleList::keep_first(std::size_t count) {
  if (count >= size()) return;
  std::uint64_t payload = 0;
  std::uint64_t keyframes = 0;
  FrameSample last(0, 0);
  std::size_t seen = 0;
  for (auto it = begin(); it != end(); ++it, ++seen) {
    if (seen == count) {
      // The iterator stands on the first sample to drop and still refers to the cut list, so the
      // loop must end here.
      records_.truncate(it.mark());
      break;
    }
    payload += it->size;
    keyframes += it->is_keyframe ? 1 : 0;
    last = *it;
  }
  last_offset_ = last.offset;
  last_size_ = last.size;
  last_keyframe_ = last.is_keyframe;
  // The next append codes its distance from this end, which must equal the end the iterator has
  // reached. With count 0 both are 0.
  last_end_ = last.offset + last.size;
  payload_size_ = payload;
  keyframes_ = keyframes;
}

FrameSampleList::const_iterator::const_iterator(const FrameSampleList& list, bool at_end)
    : count_(list.size()) {
  sample_.track_id = list.track_id_;
  if (at_end) {
    index_ = count_;
    return;
  }
  reader_.emplace(list.records_);
  out_next_ = list.output_start_;
  index_ = 0;
  if (count_ > 0) {
    // The largest index wraps to 0 in advance(), which then decodes the first sample.
    index_ = static_cast<std::size_t>(-1);
    advance();
  }
}

void FrameSampleList::const_iterator::advance() {
  ++index_;
  if (index_ >= count_) {
    index_ = count_;
    return;
  }
  reader_->next();
  const std::uint64_t offset = end_ + packed::unzigzag(reader_->varint());
  const std::uint64_t size_and_key = reader_->varint();
  sample_.offset = offset;
  // A keyframe of 100 bytes is stored as 201: 201 >> 1 gives 100, and the low bit gives the flag.
  sample_.size = static_cast<std::uint32_t>(size_and_key >> 1);
  sample_.is_keyframe = (size_and_key & 1) != 0;
  end_ = offset + sample_.size;
  if (out_next_) {
    sample_.out_offset = *out_next_;
    *out_next_ += sample_.size;
  }
}

std::vector<FrameSample> FrameSampleList::to_vector() const {
  std::vector<FrameSample> samples;
  samples.reserve(size());
  for (const FrameSample& sample : *this)
    samples.push_back(sample);
  return samples;
}

}  // namespace norvante
