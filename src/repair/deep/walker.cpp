#include "repair/deep/walker.h"

// Access units, coded sound frames and PCM runs, with resynchronisation over bytes that fit
// nothing.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>

#include "io/zeros.h"
#include "repair/errors.h"

namespace norvante::deep {

namespace {

using codecs::NalUnit;
using codecs::PictureOrder;

// The walker reads through windows of this size; every look-up asks for at most this much.
constexpr std::size_t kWindowSize = 1024 * 1024;
// A window refilled after a jump reads this much; one the walk reads on through, twice as much as
// the time before, up to the window's size.
constexpr std::size_t kFirstRefill = 4 * 1024;
// Bytes of a slice read for its header.
constexpr std::size_t kSliceProbeBytes = 128;
// Non-VCL units are validated whole up to this size (parameter sets, SEI, delimiters).
constexpr std::size_t kWholeUnitBytes = 64 * 1024;
// No NAL unit of a recording is larger: a bound for lengths read from the data.
constexpr std::uint64_t kMaxNalUnitBytes = 64ull * 1024 * 1024;
// An access unit that grows beyond this is closed and a new one begun.
constexpr std::uint64_t kMaxAccessUnitBytes = 256ull * 1024 * 1024;
// A PCM run is never longer than this, whatever the reference's chunks say (muxers keep chunks
// far smaller); it also bounds the scan for the video after a run.
constexpr std::uint64_t kMaxPcmRunBytes = 4ull * 1024 * 1024;
// Without a reference pattern, a PCM run between two video chunks is at most this long.
constexpr std::uint64_t kDefaultPcmRunBytes = 256 * 1024;
// The last run of PCM sound, which may run to the end of the data, is at most this long.
constexpr std::uint64_t kMaxLastPcmRunBytes = 1024 * 1024;
// PCM chunk sizes tried before the scan for the next video: the most frequent of the reference.
constexpr std::size_t kPcmSizesTried = 8;
// Progress is reported each time this many bytes more have been walked.
constexpr std::uint64_t kProgressStep = 8ull * 1024 * 1024;
// A run of zero bytes at least this long is passed over in one step (a window at a time, holes
// without reading them): nothing starts inside it.
constexpr std::size_t kZeroRunSkip = 16;
constexpr std::size_t kLengthFieldMax = 4;
// A unit cut short by the end of the data is taken as such only up to this many times the
// reference's largest video sample.
constexpr std::uint64_t kTruncatedSampleFactor = 4;

// Two windows over the source, so that a look ahead of the walk does not push out the bytes at the
// walk's own position. A look-up outside both refills one at the position asked for: the one it
// continues, keeping the bytes it already holds from there on (no byte of a forward walk is read
// twice), else the one used least recently. Refills grow while the walk reads on through them and
// start small again after a jump, so a walk that steps from unit header to unit header reads the
// headers, not the media data between them.
class Window {
 public:
  Window(const ByteSource& source, std::uint64_t end) : source_(source), end_(end) {}
  // The first position at or after pos that may hold data (past a hole of the source).
  std::uint64_t next_data(std::uint64_t pos) const { return source_.next_data(pos); }
  // The bytes at pos; got is how many of the want asked for are there (fewer near the end). The
  // pointer stays valid until a later look-up refills the window it points into.
  const std::uint8_t* at(std::uint64_t pos, std::size_t want, std::size_t& got) {
    want = std::min(want, kWindowSize);
    const std::uint64_t present = pos < end_ ? end_ - pos : 0;
    const auto needed = static_cast<std::size_t>(std::min<std::uint64_t>(want, present));
    Slot* slot = nullptr;
    for (Slot& candidate : slots_)
      if (pos >= candidate.start && pos - candidate.start + needed <= candidate.length) {
        slot = &candidate;
        break;
      }
    if (!slot) slot = &refill(pos, needed, present);
    slot->used = ++clock_;
    const auto offset = static_cast<std::size_t>(pos - slot->start);
    got = std::min(needed, slot->length > offset ? slot->length - offset : 0);
    return slot->buffer.data() + offset;
  }

 private:
  struct Slot {
    Bytes buffer;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::size_t read_size = kFirstRefill;
    std::uint64_t used = 0;
  };

  Slot& refill(std::uint64_t pos, std::size_t needed, std::uint64_t present) {
    Slot* slot = nullptr;
    for (Slot& candidate : slots_)
      if (candidate.length > 0 && pos >= candidate.start &&
          pos - candidate.start <= candidate.length + candidate.read_size) {
        slot = &candidate;
        break;
      }
    const bool continues = slot != nullptr;
    if (!slot) slot = slots_[0].used <= slots_[1].used ? &slots_[0] : &slots_[1];
    if (slot->buffer.empty()) slot->buffer.resize(kWindowSize);
    slot->read_size = continues ? std::min(kWindowSize, slot->read_size * 2) : kFirstRefill;
    const auto target = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(needed, slot->read_size), present));
    std::size_t kept = 0;
    if (continues && pos < slot->start + slot->length) {
      kept = static_cast<std::size_t>(slot->start + slot->length - pos);
      std::memmove(slot->buffer.data(), slot->buffer.data() + (pos - slot->start), kept);
    }
    slot->start = pos;
    slot->length = kept;
    if (target > kept)
      slot->length +=
          source_.read_at(pos + kept, std::span(slot->buffer).subspan(kept, target - kept));
    return *slot;
  }

  const ByteSource& source_;
  std::uint64_t end_;
  std::array<Slot, 2> slots_;
  std::uint64_t clock_ = 0;
};

struct Candidate {
  std::uint64_t total = 0;  // length field and unit
  NalUnit unit;
};

class Walker {
 public:
  Walker(const ByteSource& source, std::uint64_t start, std::uint64_t end, const WalkConfig& config,
         const WalkProgress& progress)
      : window_(source, end), start_(start), end_(end), config_(config), progress_(progress) {
    if (config.video.codec->framing() == codecs::VideoFraming::kPictures) {
      pictures_ = config.video.codec->make_picture_reader(config.video);
    } else {
      video_ = config.video.codec->make_parser(config.video);
    }
    if (config.largest_video_sample > 0)
      truncated_bound_ = std::min(
          kMaxNalUnitBytes, std::uint64_t{config.largest_video_sample} * kTruncatedSampleFactor);
    result_.sound_ok.assign(config.sounds.size(), false);
    sounds_.resize(config.sounds.size());
    for (std::size_t i = 0; i < config.sounds.size(); ++i)
      prepare_sound(i);
    for (std::size_t i = 0; i < sounds_.size(); ++i) {
      if (sounds_[i].frames) frame_tracks_.push_back(i);
      if (sounds_[i].pcm) pcm_tracks_.push_back(i);
    }
  }

  WalkResult run() {
    if (!video_ && !pictures_) return std::move(result_);
    // A record without parameter sets (avc3, hev1) leaves them to the stream, where they are
    // learned as they come; one whose sets cannot serve means a stream this walk cannot read.
    if (video_ && !video_->usable() && !config_.video.parameter_sets.empty())
      return std::move(result_);
    std::uint64_t pos = start_;
    std::uint64_t next_report = start_ + kProgressStep;
    Last last = Last::kNothing;
    while (pos < end_) {
      if (config_.cancel) config_.cancel->throw_if_cancelled();
      if (progress_ && pos >= next_report) {
        progress_(pos - start_);
        next_report = pos + kProgressStep;
      }
      if (const std::uint64_t box = movie_box_at(pos)) {
        close_access_unit();
        pos += box;
        last = Last::kGarbage;
        continue;
      }
      const bool in_sync = last == Last::kVideo || last == Last::kSound;
      bool truncated = false;
      if (pictures_) {
        const codecs::PictureProbe probe = picture_at(pos);
        if (probe.kind == codecs::PictureProbe::Kind::kWhole &&
            (in_sync || chain_ok(pos + probe.size))) {
          add_picture(pos, probe.size);
          pos += probe.size;
          last = Last::kVideo;
          after_video();
          continue;
        }
      } else if (auto candidate = nal_at(pos, truncated)) {
        if (in_sync || (resync_unit(candidate->unit) && chain_ok(pos + candidate->total))) {
          accept_nal(pos, *candidate);
          pos += candidate->total;
          last = Last::kVideo;
          after_video();
          continue;
        }
      }
      if (!frame_tracks_.empty()) {
        const SoundHit hit = sound_frame_at(pos, !in_sync);
        if (hit.size > 0 && (in_sync || chain_ok(pos + hit.size))) {
          close_access_unit();
          add_sound(hit.track, pos, hit.size, 1);
          pos += hit.size;
          last = Last::kSound;
          continue;
        }
      }
      if (!pcm_tracks_.empty()) {
        const std::size_t track = pcm_track_next(last, pos);
        if (track != kNoTrack) {
          if (const std::uint64_t run = pcm_run_at(track, pos)) {
            close_access_unit();
            const std::uint32_t frame = config_.sounds[track].bytes_per_frame;
            add_sound(track, pos, static_cast<std::uint32_t>(run), run / frame);
            ++sounds_[track].pcm_chunks;
            pcm_since_video_.push_back(track);
            pos += run;
            last = Last::kSound;
            continue;
          }
        }
      }
      // Sound that cannot be measured: stepped over to the video that follows it.
      if (config_.undelimited_chunk_bound > 0 && last == Last::kVideo) {
        if (const std::uint64_t next = picture_start_within(pos + 1)) {
          close_access_unit();
          pos = next;
          last = Last::kSound;
          continue;
        }
      }
      // Nothing fits here. A unit cut short by the end of the data that continues the pending
      // picture means that picture lost its last slices.
      if (truncated && in_sync && truncated_unit_.vcl && !truncated_unit_.first_in_picture)
        drop_pending_ = true;
      close_access_unit();
      pos = next_candidate(pos);
      last = Last::kGarbage;
    }
    close_access_unit();
    if (progress_) progress_(end_ - start_);
    std::uint64_t recovered = 0;
    for (const VideoSample& sample : result_.video)
      recovered += sample.size;
    for (const SoundSample& sample : result_.sound)
      recovered += sample.size;
    result_.skipped_bytes = (end_ - start_) - recovered;
    return std::move(result_);
  }

 private:
  enum class Last { kNothing, kVideo, kSound, kGarbage };
  static constexpr std::size_t kNoTrack = static_cast<std::size_t>(-1);

  struct PendingUnit {
    bool active = false;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    bool has_vcl = false;
    NalUnit first_vcl;
  };

  // What the walk keeps of one sound track.
  struct SoundTrack {
    std::unique_ptr<codecs::SoundFrameReader> frames;  // coded frames
    bool pcm = false;                                  // PCM runs
    std::vector<std::uint64_t> pcm_sizes;
    std::uint64_t max_pcm_run = 0;
    std::uint64_t pcm_chunks = 0;
    std::uint64_t samples = 0;  // table samples found so far
    std::size_t max_frame_bytes = 0;
  };

  struct SoundHit {
    std::size_t track = 0;
    std::uint32_t size = 0;
  };

  void prepare_sound(std::size_t i) {
    const codecs::SoundFormat& format = config_.sounds[i];
    const codecs::SoundCodec* sound = format.codec;
    if (sound && sound->framing() == codecs::SoundFraming::kFrames) {
      sounds_[i].frames = sound->make_reader(format);
      result_.sound_ok[i] = sounds_[i].frames != nullptr;
      if (sounds_[i].frames) sounds_[i].max_frame_bytes = sounds_[i].frames->max_frame_bytes();
    } else if (sound && sound->framing() == codecs::SoundFraming::kPcm &&
               format.bytes_per_frame > 0) {
      sounds_[i].pcm = true;
      result_.sound_ok[i] = true;
      prepare_pcm_sizes(i);
    }
  }

  // A top-level movie box inside the walked range (its media data ends there): its size.
  std::uint64_t movie_box_at(std::uint64_t pos) {
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, 16, got);
    if (got < 16 || std::memcmp(p + 4, "moov", 4) != 0) return 0;
    const std::uint32_t size = be::read_u32(p);
    static constexpr std::array<const char*, 6> kFirstChildren = {"mvhd", "trak", "udta",
                                                                  "iods", "meta", "mvex"};
    const bool known_child =
        std::any_of(kFirstChildren.begin(), kFirstChildren.end(),
                    [&](const char* t) { return std::memcmp(p + 12, t, 4) == 0; });
    if (size < 16 || !known_child) return 0;
    return std::min<std::uint64_t>(size, end_ - pos);
  }

  std::optional<Candidate> nal_at(std::uint64_t pos, bool& truncated) {
    const unsigned length_size = video_->length_size();
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, length_size + kSliceProbeBytes, got);
    if (got < length_size + 1) return std::nullopt;
    const std::uint64_t length = be::read_uint(p, length_size);
    if (length == 0 || length > kMaxNalUnitBytes) return std::nullopt;
    if (!video_->plausible_header(p + length_size, got - length_size)) return std::nullopt;
    const std::uint64_t total = length_size + length;
    const bool vcl = video_->vcl_header(p[length_size]);
    if (!vcl && total <= kWholeUnitBytes) p = window_.at(pos, static_cast<std::size_t>(total), got);
    auto unit = video_->inspect(p + length_size, got - length_size, length);
    if (!unit) return std::nullopt;
    if (total > end_ - pos) {
      // Only a unit of a size the recording has can be the one the data ends in.
      if (length > truncated_bound_) return std::nullopt;
      truncated = true;
      truncated_unit_ = *unit;
      return std::nullopt;
    }
    return Candidate{total, *unit};
  }

  // The self-delimited picture at pos. One cut short by the end of the data counts only at a size
  // the recording has.
  codecs::PictureProbe picture_at(std::uint64_t pos) {
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, pictures_->header_bytes(), got);
    if (!pictures_->plausible_start(p, got)) return {};
    const codecs::PictureBytes bytes = [&](std::uint64_t offset, std::size_t want) {
      std::size_t have = 0;
      const std::uint8_t* at = window_.at(pos + offset, want, have);
      return ByteView(at, have);
    };
    codecs::PictureProbe probe = pictures_->measure(bytes, end_ - pos);
    if (probe.kind == codecs::PictureProbe::Kind::kTruncated && probe.size > truncated_bound_)
      return {};
    return probe;
  }

  // The first position from from on, within a chunk of unmeasurable sound, where a picture begins
  // (a unit that starts one, or a whole picture); 0 when there is none.
  std::uint64_t picture_start_within(std::uint64_t from) {
    const std::uint64_t limit = std::min(end_, from + config_.undelimited_chunk_bound);
    for (std::uint64_t q = from; q < limit; ++q)
      if (picture_begins_at(q)) return q;
    return 0;
  }

  // A unit that begins a picture or an access unit, or a whole picture, at pos (nothing said of
  // what follows it).
  bool picture_begins_at(std::uint64_t pos) {
    if (!video_header_at(pos)) return false;
    if (pictures_) return picture_at(pos).kind == codecs::PictureProbe::Kind::kWhole;
    bool truncated = false;
    const auto candidate = nal_at(pos, truncated);
    return candidate && (candidate->unit.starts_access_unit ||
                         (candidate->unit.vcl && candidate->unit.first_in_picture));
  }

  // Video at pos whose first unit or picture is followed by a whole unit or picture, a coded
  // sound frame, a PCM chunk of a size the reference has before a picture, or the end.
  bool confirmed_video_at(std::uint64_t pos) {
    std::uint64_t next = 0;
    if (pictures_) {
      const codecs::PictureProbe probe = picture_at(pos);
      if (probe.kind != codecs::PictureProbe::Kind::kWhole) return false;
      next = pos + probe.size;
    } else {
      bool truncated = false;
      const auto candidate = nal_at(pos, truncated);
      if (!candidate) return truncated;
      next = pos + candidate->total;
    }
    if (next >= end_) return next == end_;
    if (pictures_ ? picture_at(next).kind != codecs::PictureProbe::Kind::kNone : [&] {
          bool truncated = false;
          return nal_at(next, truncated).has_value() || truncated;
        }())
      return true;
    if (!frame_tracks_.empty() && sound_frame_at(next, true).size > 0) return true;
    for (std::size_t track : pcm_tracks_)
      for (std::uint64_t size : sounds_[track].pcm_sizes)
        if (next + size == end_ || (next + size < end_ && picture_begins_at(next + size)))
          return true;
    return false;
  }

  // Units that may begin a stretch of video found after bytes that fit nothing.
  static bool resync_unit(const NalUnit& unit) { return unit.vcl || unit.starts_access_unit; }

  // Whether the data goes on at next as media of this recording (or ends there). The last run
  // of PCM sound, which no video follows, counts only where sound may follow the unit at all
  // (after video that follows other media, not after bytes that fit nothing).
  bool chain_ok(std::uint64_t next, bool last_pcm_run = false) {
    if (next >= end_) return next == end_;
    if (video_header_at(next)) return true;
    if (!frame_tracks_.empty() && sound_frame_at(next, true).size > 0) return true;
    if (config_.undelimited_chunk_bound > 0 && picture_start_within(next + 1)) return true;
    for (std::size_t track : pcm_tracks_) {
      // A PCM chunk of a size the reference has, or the last run of sound up to the end.
      if (last_pcm_run && end_ - next <= kMaxLastPcmRunBytes) return true;
      for (std::uint64_t size : sounds_[track].pcm_sizes)
        if (next + size == end_ || (next + size < end_ && video_header_at(next + size)))
          return true;
    }
    return false;
  }

  // A length field and unit header that could start a NAL unit, or the front of a picture (the
  // cheap test).
  bool video_header_at(std::uint64_t pos) {
    std::size_t got = 0;
    if (pictures_) {
      const std::uint8_t* p = window_.at(pos, pictures_->header_bytes(), got);
      return pictures_->plausible_start(p, got);
    }
    const unsigned length_size = video_->length_size();
    const std::uint8_t* p = window_.at(pos, length_size + 2, got);
    if (got < length_size + 1) return false;
    const std::uint64_t length = be::read_uint(p, length_size);
    return length > 0 && length <= kMaxNalUnitBytes &&
           video_->plausible_header(p + length_size, got - length_size);
  }

  // The strong test: a unit that begins a picture or an access unit, followed by more media; or
  // a whole picture (one cut short by the end of the data too).
  bool video_start_at(std::uint64_t pos) {
    if (pictures_) return picture_at(pos).kind != codecs::PictureProbe::Kind::kNone;
    bool truncated = false;
    const auto candidate = nal_at(pos, truncated);
    if (!candidate) return truncated && truncated_unit_.vcl && truncated_unit_.first_in_picture;
    const NalUnit& unit = candidate->unit;
    if (!(unit.starts_access_unit || (unit.vcl && unit.first_in_picture))) return false;
    return chain_ok(pos + candidate->total, true);
  }

  // The coded sound frame at pos, and the track it belongs to. Strict: the codecs' stricter test,
  // for frames looked for among bytes that fit nothing. With several tracks every test is strict,
  // so that a frame goes to the track whose coding it has; frames of tracks of the same coding go
  // to the one whose sound is furthest behind (the one listed first on a tie).
  SoundHit sound_frame_at(std::uint64_t pos, bool strict) {
    if (frame_tracks_.size() == 1) {
      const std::size_t track = frame_tracks_[0];
      std::size_t got = 0;
      const std::uint8_t* p = window_.at(pos, sounds_[track].max_frame_bytes, got);
      return {track, sounds_[track].frames->frame_size(p, got, strict)};
    }
    SoundHit best;
    bool found = false;
    for (std::size_t track : frame_tracks_) {
      std::size_t got = 0;
      const std::uint8_t* p = window_.at(pos, sounds_[track].max_frame_bytes, got);
      const std::uint32_t size = sounds_[track].frames->frame_size(p, got, true);
      if (size == 0) continue;
      if (!found || behind(track, best.track)) best = {track, size};
      found = true;
    }
    return best;
  }

  // Whether track a's sound so far ends before track b's.
  bool behind(std::size_t a, std::size_t b) const {
    if (config_.paces.size() != sounds_.size()) return sounds_[a].samples < sounds_[b].samples;
    const SoundPace& pa = config_.paces[a];
    const SoundPace& pb = config_.paces[b];
    // (start + samples * delta) / timescale compared without division, in 128 bits.
    __extension__ using Wide = __int128;
    const Wide ta = (pa.start + static_cast<Wide>(sounds_[a].samples) * pa.delta) * pb.timescale;
    const Wide tb = (pb.start + static_cast<Wide>(sounds_[b].samples) * pb.delta) * pa.timescale;
    return ta < tb || (ta == tb && a < b);
  }

  // The PCM track whose run may start at pos: after video (or at the start of a recording whose
  // sound comes first) the first PCM track, after a run the next one that has had none since the
  // video; kNoTrack where no run may start.
  std::size_t pcm_track_next(Last last, std::uint64_t pos) const {
    const bool after_video = last == Last::kVideo || (pos == start_ && config_.sound_first);
    if (after_video) return pcm_tracks_[0];
    // One sound track: its run follows video only. Several: a run may follow another track's.
    if (last != Last::kSound || sounds_.size() < 2) return kNoTrack;
    for (std::size_t track : pcm_tracks_)
      if (std::find(pcm_since_video_.begin(), pcm_since_video_.end(), track) ==
          pcm_since_video_.end())
        return track;
    return kNoTrack;
  }

  void after_video() { pcm_since_video_.clear(); }

  void accept_nal(std::uint64_t pos, const Candidate& candidate) {
    const NalUnit& unit = candidate.unit;
    const bool new_unit =
        unit.access_unit_delimiter ||
        (pending_.has_vcl && (unit.starts_access_unit || (unit.vcl && unit.first_in_picture))) ||
        (pending_.active && pos + candidate.total - pending_.offset > kMaxAccessUnitBytes);
    if (new_unit) close_access_unit();
    if (!pending_.active) {
      pending_ = PendingUnit{};
      pending_.active = true;
      pending_.offset = pos;
    }
    pending_.end = pos + candidate.total;
    if (unit.vcl && !pending_.has_vcl) {
      pending_.has_vcl = true;
      pending_.first_vcl = unit;
    }
    if (unit.parameter_set) {
      const unsigned length_size = video_->length_size();
      std::size_t got = 0;
      const std::uint8_t* p = window_.at(pos, static_cast<std::size_t>(candidate.total), got);
      if (got == candidate.total) video_->learn(p + length_size, got - length_size);
    }
    if (unit.ends_sequence) video_->note_end_of_sequence();
  }

  void close_access_unit() {
    const bool drop = drop_pending_;
    drop_pending_ = false;
    if (!pending_.active) return;
    pending_.active = false;
    if (drop || !pending_.has_vcl || !pending_.first_vcl.first_in_picture) return;
    if (!seen_keyframe_ && !pending_.first_vcl.keyframe && config_.start_at_keyframe) return;
    seen_keyframe_ = true;
    const PictureOrder order = video_->picture_order(pending_.first_vcl);
    VideoSample sample;
    sample.offset = pending_.offset;
    sample.size = static_cast<std::uint32_t>(pending_.end - pending_.offset);
    sample.keyframe = pending_.first_vcl.keyframe;
    sample.period = order.period;
    sample.order = order.count;
    push_video(sample);
  }

  // A self-delimited picture: a keyframe of its own, played in decoding order.
  void add_picture(std::uint64_t pos, std::uint64_t size) {
    VideoSample sample;
    sample.offset = pos;
    sample.size = static_cast<std::uint32_t>(size);
    sample.keyframe = true;
    sample.order = static_cast<std::int64_t>(result_.video.size());
    push_video(sample);
  }

  void push_video(const VideoSample& sample) {
    if (sample.keyframe) ++result_.keyframes;
    if (result_.video.size() >= config_.max_video_samples)
      throw RepairError(ErrorCode::kTooManyPictures,
                        ErrorFigures::of_value(config_.max_video_samples));
    result_.video.push_back(sample);
  }

  void add_sound(std::size_t track, std::uint64_t pos, std::uint32_t size, std::uint64_t samples) {
    if (result_.sound.size() >= config_.max_sound_samples)
      throw RepairError(ErrorCode::kTooManySoundFrames,
                        ErrorFigures::of_value(config_.max_sound_samples));
    result_.sound.push_back(SoundSample{pos, size, static_cast<std::uint32_t>(track)});
    sounds_[track].samples += samples;
  }

  // The reference's chunk sizes that are whole frames, most frequent first.
  void prepare_pcm_sizes(std::size_t track) {
    SoundTrack& sound = sounds_[track];
    const std::uint32_t frame = config_.sounds[track].bytes_per_frame;
    std::map<std::uint64_t, std::uint64_t> counts;
    for (std::uint64_t size : config_.sounds[track].chunk_bytes)
      if (size > 0 && size % frame == 0 && size <= kMaxPcmRunBytes) ++counts[size];
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_count(counts.begin(), counts.end());
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < by_count.size() && i < kPcmSizesTried; ++i)
      sound.pcm_sizes.push_back(by_count[i].first);
    for (const auto& [size, count] : counts)
      sound.max_pcm_run = std::max(sound.max_pcm_run, size);
    if (sound.pcm_sizes.empty())
      sound.max_pcm_run = kDefaultPcmRunBytes - kDefaultPcmRunBytes % frame;
  }

  // Where a PCM run may end: video, the movie box that ends the media data, or (with several
  // sound tracks) a frame of another track.
  bool run_ends_at(std::uint64_t q) {
    if (video_start_at(q) || movie_box_at(q)) return true;
    if (sounds_.size() > 1) {
      if (!frame_tracks_.empty() && sound_frame_at(q, true).size > 0) return true;
    }
    return false;
  }

  // The length of the PCM run at pos: a chunk size of the reference after which video begins
  // (the one the reference has at this place tried first), else the whole frames up to the next
  // video within the longest chunk, else the whole frames up to the end of the data.
  std::uint64_t pcm_run_at(std::size_t track, std::uint64_t pos) {
    const SoundTrack& sound = sounds_[track];
    const std::uint32_t frame = config_.sounds[track].bytes_per_frame;
    const auto& pattern = config_.sounds[track].chunk_bytes;
    std::vector<std::uint64_t> tried;
    if (!pattern.empty()) {
      const std::uint64_t predicted = pattern[sound.pcm_chunks % pattern.size()];
      if (predicted > 0 && predicted % frame == 0 && predicted <= kMaxPcmRunBytes)
        tried.push_back(predicted);
    }
    for (std::uint64_t size : sound.pcm_sizes)
      if (std::find(tried.begin(), tried.end(), size) == tried.end()) tried.push_back(size);
    // With several PCM tracks, a run may also end where the next track's run begins, which
    // nothing in the bytes marks: the reference's size is taken as it is.
    const bool next_is_pcm = pcm_tracks_.size() > 1 && track != pcm_tracks_.back();
    for (std::uint64_t size : tried) {
      if (size > end_ - pos) continue;
      if (pos + size == end_ || run_ends_at(pos + size)) return size;
    }
    // At a size the reference has, a picture that begins there is enough, whatever follows it
    // (damage right after it must not move the end of the run into the sound).
    for (std::uint64_t size : tried)
      if (size < end_ - pos && picture_begins_at(pos + size)) return size;
    if (next_is_pcm && !tried.empty() && tried[0] <= end_ - pos) return tried[0];
    const std::uint64_t limit = std::min(end_, pos + sound.max_pcm_run);
    // The media data, and with it the sound, ends where a movie box begins. Sound samples can
    // look like the start of a unit, so video found here must be followed by media that checks
    // out in full, not only by the first bytes of a unit.
    for (std::uint64_t q = pos + frame; q < limit; q += frame)
      if (run_ends_at(q) && (movie_box_at(q) || confirmed_video_at(q))) return q - pos;
    // The muxer's last chunk of sound can be longer than any before it: near the end, a run
    // with no video after it goes up to the end.
    if (end_ - pos > kMaxLastPcmRunBytes) return 0;
    for (std::uint64_t q = limit; q < end_; q += frame) {
      if (movie_box_at(q)) return q - pos;
      if (video_start_at(q)) return 0;
    }
    return (end_ - pos) / frame * frame;
  }

  // The next position worth a look after pos: the next byte, or past a run of zeros (holes of the
  // source included, which are not read), up to the length field that may end in its last bytes.
  std::uint64_t next_candidate(std::uint64_t pos) {
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, kZeroRunSkip, got);
    if (zero_run_length(p, got) < kZeroRunSkip) return pos + 1;
    std::uint64_t run_end = pos;
    while (run_end < end_) {
      if (config_.cancel) config_.cancel->throw_if_cancelled();
      p = window_.at(run_end, kWindowSize, got);
      const std::size_t zeros = zero_run_length(p, got);
      run_end += zeros;
      if (zeros < got || got == 0) break;
      run_end = std::min(end_, std::max(run_end, window_.next_data(run_end)));
    }
    return run_end - kLengthFieldMax;
  }

  Window window_;
  std::uint64_t start_;
  std::uint64_t end_;
  const WalkConfig& config_;
  const WalkProgress& progress_;
  std::unique_ptr<codecs::NalParser> video_;
  std::unique_ptr<codecs::PictureReader> pictures_;
  std::vector<SoundTrack> sounds_;
  std::vector<std::size_t> frame_tracks_;  // tracks of coded frames, movie order
  std::vector<std::size_t> pcm_tracks_;    // PCM tracks, movie order
  std::vector<std::size_t> pcm_since_video_;
  PendingUnit pending_;
  bool drop_pending_ = false;
  NalUnit truncated_unit_;
  bool seen_keyframe_ = false;
  std::uint64_t truncated_bound_ = kMaxNalUnitBytes;
  WalkResult result_;
};

}  // namespace

WalkResult walk_media(const ByteSource& source, std::uint64_t start, std::uint64_t end,
                      const WalkConfig& config, const WalkProgress& progress) {
  if (end <= start || !config.video.codec) return WalkResult{};
  Walker walker(source, start, end, config, progress);
  return walker.run();
}

std::pair<std::vector<std::uint32_t>, std::uint32_t> composition_offsets(
    const VideoSampleList& list) {
  // The list is read in order: the pictures' places in picture order are worked out on a copy.
  std::vector<std::pair<std::uint32_t, std::int64_t>> video;
  video.reserve(list.size());
  for (const VideoSample& v : list)
    video.emplace_back(v.period, v.order);
  std::vector<std::size_t> by_order(video.size());
  std::iota(by_order.begin(), by_order.end(), std::size_t{0});
  std::stable_sort(by_order.begin(), by_order.end(),
                   [&](std::size_t a, std::size_t b) { return video[a] < video[b]; });
  std::vector<std::int64_t> rank(video.size());
  for (std::size_t r = 0; r < by_order.size(); ++r)
    rank[by_order[r]] = static_cast<std::int64_t>(r);
  std::int64_t shift = 0;
  for (std::size_t i = 0; i < video.size(); ++i)
    shift = std::max(shift, static_cast<std::int64_t>(i) - rank[i]);
  std::vector<std::uint32_t> offsets(video.size());
  for (std::size_t i = 0; i < video.size(); ++i)
    offsets[i] = static_cast<std::uint32_t>(rank[i] - static_cast<std::int64_t>(i) + shift);
  return {std::move(offsets), static_cast<std::uint32_t>(shift)};
}

}  // namespace norvante::deep
