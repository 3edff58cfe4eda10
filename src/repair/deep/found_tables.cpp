/*
 * Builds sample-size and keyframe boxes whose entries are worked out from the sample lists on
 * demand. Each table reads its list through one forward cursor: rewind() puts it back before the
 * first sample, and successive produce() calls carry on where the last one stopped. Entry counts
 * are fixed at construction, so the list must hold at least that many matching samples.
 */
#include "repair/deep/found_tables.h"

#include <memory>
#include <optional>

#include "isobmff/generated_table.h"

namespace norvante::deep {

namespace {

// The leading bytes of a version-0 table: version and flags, then the fields.
Bytes table_head(std::initializer_list<std::uint32_t> fields) {
  Bytes head(4, 0);
  for (std::uint32_t field : fields)
    be::append_u32(head, field);
  return head;
}

// Entries made from a list read in order.
template <class List>
class ListTable : public GeneratedTable {
 public:
  ListTable(Bytes head, std::uint64_t count, const List& list)
      : GeneratedTable(std::move(head), count, 4), list_(list) {}

 protected:
  void rewind() const override {
    cursor_.reset();
    number_ = 0;
  }
  // The next sample, counted by number_ (1-based).
  const typename List::Value& next_sample() const {
    // The cursor steps just before a read, not after it, so it never moves past the last sample
    // asked for.
    if (cursor_) {
      ++*cursor_;
    } else {
      cursor_ = list_.begin();
    }
    ++number_;
    return **cursor_;
  }

  const List& list_;
  mutable std::optional<typename List::const_iterator> cursor_;
  mutable std::uint64_t number_ = 0;
};

class VideoSizes final : public ListTable<VideoSampleList> {
 public:
  // The leading 0 is the stsz's common sample size; zero means that one size per sample follows.
  explicit VideoSizes(const VideoSampleList& video)
      : ListTable(table_head({0, static_cast<std::uint32_t>(video.size())}), video.size(), video) {}

 protected:
  void produce(std::span<std::uint64_t> values) const override {
    for (std::uint64_t& value : values)
      value = next_sample().size;
  }
};

class KeyframeNumbers final : public ListTable<VideoSampleList> {
 public:
  KeyframeNumbers(const VideoSampleList& video, std::uint64_t keyframes)
      : ListTable(table_head({static_cast<std::uint32_t>(keyframes)}), keyframes, video) {}

 protected:
  void produce(std::span<std::uint64_t> values) const override {
    for (std::uint64_t& value : values) {
      // Stops only on a keyframe, so the count given must not exceed the keyframes in the list.
      // Keyframes at the first and fourth samples give 1 and 4.
      while (!next_sample().keyframe) {
      }
      value = number_;
    }
  }
};

class SoundSizes final : public ListTable<SoundSampleList> {
 public:
  SoundSizes(const SoundSampleList& sound, std::uint32_t track, std::uint64_t count)
      : ListTable(table_head({0, static_cast<std::uint32_t>(count)}), count, sound),
        track_(track) {}

 protected:
  void produce(std::span<std::uint64_t> values) const override {
    for (std::uint64_t& value : values) {
      const SoundSample* s = &next_sample();
      // Passes over other tracks' samples: for tracks 0, 1, 0 and track_ 0, the first and third
      // sizes come out.
      while (s->track != track_)
        s = &next_sample();
      value = s->size;
    }
  }

 private:
  std::uint32_t track_;
};

}  // namespace

Atom video_size_table(const VideoSampleList& video) {
  return generated_box("stsz", std::make_shared<VideoSizes>(video));
}

Atom keyframe_table(const VideoSampleList& video, std::uint64_t keyframes) {
  return generated_box("stss", std::make_shared<KeyframeNumbers>(video, keyframes));
}

Atom sound_size_table(const SoundSampleList& sound, std::uint32_t track, std::uint64_t count) {
  return generated_box("stsz", std::make_shared<SoundSizes>(sound, track, count));
}

}  // namespace norvante::deep
