#include "repair/deep/fragments.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "repair/errors.h"
#include "repair/walk/recognizers.h"

namespace norvante::deep {

namespace {

// The file is searched for fragment headers in blocks of this size.
constexpr std::size_t kSearchBlock = 4 * 1024 * 1024;
// Bytes a fragment header must show: its size, 'moof', the mfhd's size and 'mfhd'.
constexpr std::size_t kMoofSignature = 16;
// A header's size field may begin with this many zero bytes before the data that follows a hole.
constexpr std::uint64_t kHoleLead = 3;
// A fragment header larger than this is not one a recorder writes.
constexpr std::uint64_t kMaxMoofBytes = 16 * 1024 * 1024;
// Samples larger than this are not checked byte by byte, and not taken.
constexpr std::uint64_t kMaxCheckedSample = 64 * 1024 * 1024;
// Stretches shorter than this between what the fragments account for hold no sample worth a walk.
constexpr std::uint64_t kMinWalkedGap = 64;
constexpr std::size_t kBoxHeader = 8;
constexpr std::size_t kLargeBoxHeader = 16;

// Tells whether the bytes a fragment header places for a sample are a sample of its track, by
// the recognizers the walk uses, looking at the sample alone.
class SampleCheck {
 public:
  explicit SampleCheck(const WalkConfig& config)
      : config_(config), video_(make_video_recognizer(window_, config.video, unit_bounds(config))) {
    for (const codecs::SoundFormat& sound : config.sounds) {
      const bool frames = sound.codec && sound.codec->framing() == codecs::SoundFraming::kFrames;
      auto reader = frames ? sound.codec->make_reader(sound) : nullptr;
      frames_.push_back(reader ? std::make_unique<SoundFrameRecognizer>(window_, std::move(reader))
                               : nullptr);
    }
  }

  // The video sample's units fill it exactly, each with a plausible header; or it is one whole
  // picture.
  bool video(ByteView sample) {
    if (!video_ || sample.empty()) return false;
    window_.view(sample);
    if (video_->self_delimited()) {
      const Recognition found = video_->recognize(0);
      return found.hit() && found.size == sample.size();
    }
    std::uint64_t at = 0;
    while (at < sample.size()) {
      const auto size = video_->claimed_size_at(at);
      if (!size || *size > sample.size() - at) return false;
      at += *size;
    }
    return true;
  }

  // A coded frame of the track's coding that is exactly the sample; PCM in whole frames; sound
  // that cannot be measured as it is.
  bool sound(std::size_t track, ByteView sample) {
    const codecs::SoundFormat& format = config_.sounds[track];
    if (frames_[track]) {
      window_.view(sample);
      const Recognition found = frames_[track]->frame_at(0, false);
      return found.hit() && found.size == sample.size();
    }
    if (format.codec && format.codec->framing() == codecs::SoundFraming::kPcm)
      return format.bytes_per_frame > 0 && sample.size() % format.bytes_per_frame == 0;
    return format.codec != nullptr;
  }

 private:
  static UnitBounds unit_bounds(const WalkConfig& config) {
    return video_unit_bounds(config.largest_video_sample);
  }

  const WalkConfig& config_;
  MediaWindow window_{ByteView{}};
  std::unique_ptr<VideoRecognizer> video_;
  std::vector<std::unique_ptr<SoundFrameRecognizer>> frames_;
};

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// The bytes of fragment headers, asked for in ascending order of their positions, through one
// buffer that moves forward only: headers that claim bytes overlapping one another (signatures
// crafted inside one another's claimed sizes) are served from what was read already, so no byte
// of the file is read twice and memory stays within twice the largest header.
class ForwardReader {
 public:
  explicit ForwardReader(const ByteSource& file) : file_(file) {}
  // The count bytes at pos, fewer where the file ends. pos is never below an earlier call's; count
  // is at most kMaxMoofBytes.
  ByteView bytes(std::uint64_t pos, std::size_t count) {
    if (pos < begin_ || pos >= begin_ + filled_) {
      begin_ = pos;
      filled_ = 0;
    }
    const std::uint64_t end = pos + count;
    if (end > begin_ + filled_ && !ended_at(begin_ + filled_)) {
      // The buffer keeps what it holds from pos on; it moves up only when it must grow past twice
      // the largest header, so what it moves is paid for by as much progress through the file.
      if (end - begin_ > 2 * kMaxMoofBytes) {
        const auto drop = static_cast<std::size_t>(pos - begin_);
        std::memmove(buffer_.data(), buffer_.data() + drop, filled_ - drop);
        filled_ -= drop;
        begin_ = pos;
      }
      buffer_.resize(static_cast<std::size_t>(end - begin_));
      const std::size_t got = file_.read_at(begin_ + filled_, std::span(buffer_).subspan(filled_));
      if (got < buffer_.size() - filled_) file_end_ = begin_ + filled_ + got;
      filled_ += got;
    }
    const auto at = static_cast<std::size_t>(pos - begin_);
    return ByteView(buffer_).subspan(at, std::min<std::size_t>(count, filled_ - at));
  }

 private:
  bool ended_at(std::uint64_t pos) const { return file_end_ && pos >= *file_end_; }

  const ByteSource& file_;
  Bytes buffer_;
  std::uint64_t begin_ = 0;  // the file position of buffer_[0]
  std::size_t filled_ = 0;   // the bytes of buffer_ read from the file
  std::optional<std::uint64_t> file_end_;
};

// A sample taken from a fragment, with the track it belongs to (kVideo or a sound index).
constexpr std::uint32_t kVideo = 0xFFFFFFFF;
struct Taken {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t track = kVideo;
  SampleTiming timing;
  bool sync = false;
};

class Recovery {
 public:
  Recovery(const ByteSource& file, std::uint64_t size, const WalkConfig& config,
           const FragmentTracks& tracks, const WalkProgress& progress)
      : file_(file),
        size_(size),
        config_(config),
        tracks_(tracks),
        progress_(progress),
        check_(config),
        headers_(file) {}

  FragmentRecovery run() {
    // Headers are taken as they are found: the positions are not gathered, so a file of crafted
    // signatures costs no memory for them.
    visit_movie_fragments(file_, size_, [&](std::uint64_t moof) {
      take_fragment(moof);
      return true;
    });
    std::sort(taken_.begin(), taken_.end(),
              [](const Taken& a, const Taken& b) { return a.offset < b.offset; });
    walk_gaps();
    assemble();
    if (progress_) progress_(size_);
    return std::move(result_);
  }

 private:
  void take_fragment(std::uint64_t moof) {
    // Fragment headers do not overlap: a signature inside one taken is part of it.
    if (moof < taken_header_end_) return;
    if (progress_) progress_(moof);
    const ByteView head = headers_.bytes(moof, kBoxHeader);
    if (head.size() < kBoxHeader) return;
    const std::uint64_t moof_size = be::read_u32(head.data());
    if (moof_size < kBoxHeader + kBoxHeader || moof_size > kMaxMoofBytes ||
        moof_size > size_ - moof)
      return;
    const ByteView box = headers_.bytes(moof, static_cast<std::size_t>(moof_size));
    if (box.size() < moof_size) return;
    const auto fragments = read_movie_fragment(box, moof, tracks_.defaults);
    if (!fragments) return;
    bool any = false;
    for (const TrackFragment& fragment : *fragments) {
      std::uint32_t track = 0;
      if (fragment.track_id == tracks_.video_id) {
        track = kVideo;
      } else {
        const auto it =
            std::find(tracks_.sound_ids.begin(), tracks_.sound_ids.end(), fragment.track_id);
        if (it == tracks_.sound_ids.end()) continue;
        track = static_cast<std::uint32_t>(it - tracks_.sound_ids.begin());
      }
      for (const FragmentSample& sample : fragment.samples)
        any = take_sample(sample, track, moof + moof_size) || any;
    }
    if (!any) return;
    ++result_.fragments;
    taken_header_end_ = moof + moof_size;
    // The header and the media-data header after it are accounted for.
    std::uint64_t end = moof + moof_size;
    Bytes mdat(kLargeBoxHeader);
    const std::size_t got = file_.read_at(end, mdat);
    if (got >= kBoxHeader && std::memcmp(mdat.data() + 4, "mdat", 4) == 0)
      end +=
          be::read_u32(mdat.data()) == 1 && got >= kLargeBoxHeader ? kLargeBoxHeader : kBoxHeader;
    structure_.push_back({moof, end});
  }

  // Takes the sample when it lies after its fragment's header inside the file and its bytes are
  // a sample of its track.
  bool take_sample(const FragmentSample& sample, std::uint32_t track, std::uint64_t moof_end) {
    if (sample.size == 0 || sample.size > kMaxCheckedSample) return false;
    if (sample.offset < moof_end || sample.offset > size_ || sample.size > size_ - sample.offset)
      return false;
    buffer_.resize(sample.size);
    if (file_.read_at(sample.offset, buffer_) < buffer_.size()) return false;
    const bool ok = track == kVideo ? check_.video(buffer_) : check_.sound(track, buffer_);
    if (!ok) return false;
    if (taken_.size() >= config_.max_video_samples + config_.max_sound_samples)
      throw RepairError(ErrorCode::kTooManySoundFrames,
                        ErrorFigures::of_value(config_.max_sound_samples));
    taken_.push_back({sample.offset,
                      sample.size,
                      track,
                      {sample.duration, sample.composition, true},
                      sample.sync});
    return true;
  }

  // Walks every stretch that neither a taken sample nor a fragment's headers account for.
  void walk_gaps() {
    std::vector<Range> covered = structure_;
    for (const Taken& t : taken_)
      covered.push_back({t.offset, t.offset + t.size});
    std::sort(covered.begin(), covered.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::uint64_t at = 0;
    for (const Range& r : covered) {
      if (r.begin > at) walk_gap(at, r.begin);
      at = std::max(at, r.end);
    }
    if (size_ > at) walk_gap(at, size_);
  }

  void walk_gap(std::uint64_t begin, std::uint64_t end) {
    if (end - begin < kMinWalkedGap) {
      skipped_ += end - begin;
      return;
    }
    WalkConfig config = config_;
    // A stretch after video already taken continues it: its pictures before a keyframe still
    // have what they refer to.
    config.start_at_keyframe = !std::any_of(taken_.begin(), taken_.end(), [&](const Taken& t) {
      return t.track == kVideo && t.offset < begin;
    });
    const WalkProgress progress =
        progress_ ? WalkProgress([&](std::uint64_t walked) { progress_(begin + walked); })
                  : WalkProgress();
    WalkResult walked = walk_media(file_, begin, end, config, progress);
    skipped_ += walked.skipped_bytes;
    if (walked.video.empty() && walked.sound.empty()) return;
    // Composition offsets of the stretch's pictures, in frames, by their picture order.
    const auto [offsets, shift] = composition_offsets(walked.video);
    std::size_t i = 0;
    for (const VideoSample& v : walked.video) {
      Taken t{v.offset, v.size, kVideo, {}, v.keyframe};
      t.timing.composition =
          static_cast<std::int32_t>(offsets[i++]) - static_cast<std::int32_t>(shift);
      walked_.push_back(t);
    }
    for (const SoundSample& s : walked.sound)
      walked_.push_back({s.offset, s.size, s.track, {}, false});
  }

  void assemble() {
    std::vector<Taken> all = taken_;
    all.insert(all.end(), walked_.begin(), walked_.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const Taken& a, const Taken& b) { return a.offset < b.offset; });
    result_.found.sound_ok.assign(config_.sounds.size(), false);
    for (std::size_t i = 0; i < config_.sounds.size(); ++i) {
      const codecs::SoundFormat& format = config_.sounds[i];
      // Sound the fragments measure is recovered even where a walk could not measure it.
      result_.found.sound_ok[i] = format.codec != nullptr;
    }
    std::uint64_t end = 0;
    for (const Taken& t : all) {
      if (t.offset < end) continue;  // a walked sample inside one already taken
      end = t.offset + t.size;
      if (t.track == kVideo) {
        VideoSample v;
        v.offset = t.offset;
        v.size = t.size;
        v.keyframe = t.sync;
        v.order = static_cast<std::int64_t>(result_.found.video.size());
        if (v.keyframe) ++result_.found.keyframes;
        result_.found.video.push_back(v);
        result_.video_timing.push_back(t.timing);
      } else {
        result_.found.sound.push_back({t.offset, t.size, t.track});
        result_.sound_timing.push_back(t.timing);
      }
    }
    result_.found.skipped_bytes = skipped_;
  }

  const ByteSource& file_;
  std::uint64_t size_;
  const WalkConfig& config_;
  const FragmentTracks& tracks_;
  const WalkProgress& progress_;
  SampleCheck check_;
  ForwardReader headers_;
  std::uint64_t taken_header_end_ = 0;  // the end of the last fragment header taken
  Bytes buffer_;
  std::vector<Taken> taken_;
  std::vector<Taken> walked_;
  std::vector<Range> structure_;
  std::uint64_t skipped_ = 0;
  FragmentRecovery result_;
};

}  // namespace

std::vector<std::uint64_t> find_movie_fragments(const ByteSource& file, std::uint64_t size) {
  std::vector<std::uint64_t> found;
  visit_movie_fragments(file, size, [&](std::uint64_t moof) {
    found.push_back(moof);
    return true;
  });
  return found;
}

void visit_movie_fragments(const ByteSource& file, std::uint64_t size,
                           const std::function<bool(std::uint64_t)>& visit) {
  std::optional<std::uint64_t> last;
  Bytes block(kSearchBlock + kMoofSignature);
  std::uint64_t start = 0;
  while (start < size) {
    // A hole holds no header: the search goes on where data follows it, from the last bytes
    // before it, where a header whose size begins with zeros may begin.
    if (const std::uint64_t data = file.next_data(start); data > start + kHoleLead) {
      if (data >= size) break;
      start = data - kHoleLead;
    }
    const std::size_t got = file.read_at(start, block);
    if (got < kMoofSignature) break;
    const std::uint8_t* p = block.data();
    const std::uint8_t* end = block.data() + got;
    // A tag at i is a fragment header when its size lies before it and an mfhd follows it.
    while (p + 4 <= end) {
      const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), "moof", 4);
      if (!hit) break;
      const auto* tag = static_cast<const std::uint8_t*>(hit);
      const auto i = static_cast<std::size_t>(tag - block.data());
      if (i >= 4 && i + 12 <= got && std::memcmp(tag + 8, "mfhd", 4) == 0) {
        const std::uint64_t box = start + i - 4;
        if (be::read_u32(tag - 4) >= kMoofSignature && last != box && i - 4 < kSearchBlock) {
          last = box;
          if (!visit(box)) return;
        }
      }
      p = tag + 1;
    }
    if (got < block.size()) break;
    start += kSearchBlock;
  }
}

FragmentRecovery recover_fragments(const ByteSource& file, std::uint64_t size,
                                   const WalkConfig& config, const FragmentTracks& tracks,
                                   const WalkProgress& progress) {
  if (!config.video.codec) return {};
  return Recovery(file, size, config, tracks, progress).run();
}

}  // namespace norvante::deep
