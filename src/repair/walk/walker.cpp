#include "repair/walk/walker.h"

// The walk's driver: it asks the recognizers what begins at each position, groups NAL units into
// access units, hands frames to the sound track they belong to, and resynchronises over bytes
// that fit nothing. What a unit or frame is, and how long, only the recognizers say.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>

#include "io/zeros.h"
#include "repair/errors.h"
#include "repair/walk/recognizers.h"

namespace norvante::deep {

namespace {

using codecs::NalUnit;
using codecs::PictureOrder;

// An access unit that grows beyond this is closed and a new one begun.
constexpr std::uint64_t kMaxAccessUnitBytes = 256ull * 1024 * 1024;
// Progress is reported each time this many bytes more have been walked.
constexpr std::uint64_t kProgressStep = 8ull * 1024 * 1024;
// A run of zero bytes at least this long is passed over in one step (a window at a time, holes
// without reading them): nothing starts inside it.
constexpr std::size_t kZeroRunSkip = 16;
constexpr std::size_t kLengthFieldMax = 4;
// The bytes a movie box's header and first child's header take.
constexpr std::size_t kMovieBoxFront = 16;
// A chunk of timed data holds at most this many samples; a sample is at most twice the
// reference's largest, or this when that is unknown.
constexpr std::uint32_t kMaxDataSamplesPerChunk = 64;
constexpr std::uint64_t kMaxDataSampleBytes = 1024 * 1024;
// The video of a recording of sound alone: nothing begins anywhere.
class NoVideo final : public VideoRecognizer {
 public:
  VideoUnit unit_at(std::uint64_t) override { return {}; }
  bool header_at(std::uint64_t) override { return false; }
  PictureOrder picture_order(const NalUnit&) override { return {}; }
};

class Walker final : public Landmarks {
 public:
  Walker(const ByteSource& source, std::uint64_t start, std::uint64_t end, const WalkConfig& config,
         const WalkProgress& progress)
      : window_(source, end), start_(start), end_(end), config_(config), progress_(progress) {
    const UnitBounds bounds = video_unit_bounds(config.largest_video_sample);
    if (config.video.codec)
      video_ = make_video_recognizer(window_, config.video, bounds);
    else
      video_ = std::make_unique<NoVideo>();
    // The first track's recognizer finds the units of every track of its coding; each track's
    // own reads the pictures told to be its.
    tracks_.push_back(video_.get());
    // A track of another coding has its own recognizer, which finds its units apart from the
    // first track's: they never join a picture of the first track.
    for (const codecs::VideoFormat& format : config.more_videos) {
      const bool same = format.codec == config.video.codec;
      more_.push_back(format.codec ? make_video_recognizer(window_, format, bounds) : nullptr);
      VideoRecognizer* own = more_.back() && more_.back()->usable() ? more_.back().get() : nullptr;
      if (own && (own->self_delimited() || video_->self_delimited())) own = nullptr;
      tracks_.push_back(same ? own : nullptr);
      foreign_.push_back(same ? nullptr : own);
      if (!same && own) has_foreign_ = true;
    }
    labelled_ = std::count_if(tracks_.begin(), tracks_.end(),
                              [](const VideoRecognizer* r) { return r != nullptr; }) > 1;
    result_.more_videos.resize(config.more_videos.size());
    result_.more_keyframes.assign(config.more_videos.size(), 0);
    seen_keyframe_.assign(tracks_.size(), false);
    result_.sound_ok.assign(config.sounds.size(), false);
    sounds_.resize(config.sounds.size());
    for (std::size_t i = 0; i < config.sounds.size(); ++i)
      if (is_pcm(i)) last_pcm_track_ = i;
    for (std::size_t i = 0; i < config.sounds.size(); ++i)
      prepare_sound(i);
    if (config.video.codec && config.undelimited_chunk_bound > 0)
      undelimited_ = std::make_unique<UndelimitedRecognizer>(window_, *this, *video_,
                                                             config.undelimited_chunk_bound);
  }

  WalkResult run() {
    if (!video_ || !video_->usable()) return std::move(result_);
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
        before_ = kBeforeUnknown;
        continue;
      }
      const bool in_sync = last == Last::kVideo || last == Last::kSound;
      const VideoUnit unit = video_->unit_at(pos);
      // A whole picture that delimits itself is taken after media the walk is not told of
      // without the media after it checking out, where such media lies between the pictures.
      const bool resyncs =
          unit.may_resync() && (chain_ok(pos + unit.found.size) ||
                                (config_.untold_media_between && video_->self_delimited()));
      if (unit.found.hit() && (in_sync || resyncs) && rest_follows(pos, unit)) {
        accept_video(pos, unit);
        pos += unit.found.size;
        last = Last::kVideo;
        pcm_since_video_.clear();
        continue;
      }
      if (has_foreign_) {
        if (const std::size_t track = foreign_unit_at(pos, in_sync)) {
          accept_foreign(pos, track);
          pos += last_foreign_.found.size;
          last = Last::kVideo;
          pcm_since_video_.clear();
          continue;
        }
      }
      if (!frame_tracks_.empty()) {
        const SoundHit hit = sound_frame_at(pos, !in_sync);
        if (hit.found.hit() && (in_sync || chain_ok(pos + hit.found.size))) {
          close_access_unit();
          add_sound(hit.track, pos, hit.found.size, 1);
          pos += hit.found.size;
          last = Last::kSound;
          before_ = kBeforeMedia;
          continue;
        }
      }
      // A picture that begins here and is cut off by the end of the data is no PCM run: PCM has
      // no syntax of its own, and would take the picture's bytes as sound.
      if (!pcm_tracks_.empty() && !picture_cut_off(unit)) {
        const std::size_t track = pcm_track_next(last, pos);
        if (track != kNoTrack) {
          const Recognition run = sounds_[track].pcm->recognize(pos);
          if (run.hit()) {
            close_access_unit();
            const std::uint32_t frame = sounds_[track].pcm->frame_bytes();
            add_sound(track, pos, run.size, run.size / frame);
            sounds_[track].pcm->taken();
            // Sound alone: only the last run's track counts (no video ever clears the list).
            if (!config_.video.codec) pcm_since_video_.clear();
            pcm_since_video_.push_back(track);
            pos += run.size;
            last = Last::kSound;
            before_ = kBeforeMedia;
            continue;
          }
        }
      }
      // Sound that cannot be measured: stepped over to the video that follows it.
      if (undelimited_ && last == Last::kVideo) {
        const Recognition chunk = undelimited_->recognize(pos);
        if (chunk.hit()) {
          close_access_unit();
          pos += chunk.size;
          last = Last::kSound;
          before_ = kBeforeMedia;
          continue;
        }
      }
      // A chunk of timed data, stepped over to the media after it.
      if (!config_.data.empty() && in_sync) {
        const DataChunk chunk = data_chunk_at(pos);
        if (chunk.bytes > 0) {
          close_access_unit();
          std::uint64_t at = pos;
          for (std::uint32_t k = 0; k < chunk.count; ++k) {
            add_data(chunk.track, at, chunk.sizes[k]);
            at += chunk.sizes[k];
          }
          pos += chunk.bytes;
          last = Last::kSound;
          before_ = kBeforeMedia;
          continue;
        }
      }
      // Nothing fits here. A unit cut short by the end of the data that continues the pending
      // picture means that picture lost its last slices.
      if (unit.found.needs_more() && in_sync && unit.nal.vcl && !unit.nal.first_in_picture)
        drop_pending_ = true;
      if (in_sync && pending_.active && pending_.foreign) {
        const VideoUnit cut = foreign_[static_cast<std::size_t>(pending_.track) - 1]->unit_at(pos);
        if (cut.found.needs_more() && cut.nal.vcl && !cut.nal.first_in_picture)
          drop_pending_ = true;
      }
      close_access_unit();
      pos = next_candidate(pos);
      last = Last::kGarbage;
      before_ = kBeforeUnknown;
    }
    close_access_unit();
    if (progress_) progress_(end_ - start_);
    std::uint64_t recovered = 0;
    for (const VideoSample& sample : result_.video)
      recovered += sample.size;
    for (const VideoSampleList& list : result_.more_videos)
      for (const VideoSample& sample : list)
        recovered += sample.size;
    for (const SoundSample& sample : result_.sound)
      recovered += sample.size;
    for (const SoundSample& sample : result_.data)
      recovered += sample.size;
    result_.skipped_bytes = (end_ - start_) - recovered;
    return std::move(result_);
  }

  // ---- What the sound recognizers ask of the media around them.

  bool picture_begins_at(std::uint64_t pos) override {
    if (!video_->header_at(pos)) return false;
    const VideoUnit unit = video_->unit_at(pos);
    return unit.found.hit() && unit.begins_picture();
  }

  // The strong test: a unit that begins a picture or an access unit, followed by more media; or
  // a picture (one cut short by the end of the data too).
  bool video_starts_at(std::uint64_t pos) override {
    const VideoUnit unit = video_->unit_at(pos);
    if (video_->self_delimited()) return unit.found.begins();
    if (unit.found.needs_more()) return unit.nal.vcl && unit.nal.first_in_picture;
    if (!unit.found.hit() || !unit.begins_picture() || !rest_follows(pos, unit)) return false;
    return chain_ok(pos + unit.found.size, true);
  }

  // Video at pos whose first unit or picture is followed by a whole unit or picture, a coded
  // sound frame, a PCM chunk of a size the reference has before a picture, or the end.
  bool confirmed_video_at(std::uint64_t pos) override {
    const VideoUnit unit = video_->unit_at(pos);
    if (!unit.found.hit()) return !video_->self_delimited() && unit.found.needs_more();
    const std::uint64_t next = pos + unit.found.size;
    if (next >= end_) return next == end_;
    if (video_->unit_at(next).found.begins()) return true;
    if (!frame_tracks_.empty() && sound_frame_at(next, true).found.begins()) return true;
    for (std::size_t track : pcm_tracks_)
      for (std::uint64_t size : sounds_[track].pcm->sizes())
        if (next + size == end_ || (next + size < end_ && picture_begins_at(next + size)))
          return true;
    return false;
  }

  bool run_may_end_at(std::uint64_t q) override {
    if (video_starts_at(q) || movie_box_at(q)) return true;
    if (!config_.data.empty() && data_chunk_at(q).bytes > 0) return true;
    return sounds_.size() > 1 && !frame_tracks_.empty() && sound_frame_at(q, true).found.begins();
  }

  // A top-level movie box inside the walked range (its media data ends there): its size.
  std::uint64_t movie_box_at(std::uint64_t pos) override {
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, kMovieBoxFront, got);
    if (got < kMovieBoxFront || std::memcmp(p + 4, "moov", 4) != 0) return 0;
    const std::uint32_t size = be::read_u32(p);
    static constexpr std::array<const char*, 6> kFirstChildren = {"mvhd", "trak", "udta",
                                                                  "iods", "meta", "mvex"};
    const bool known_child =
        std::any_of(kFirstChildren.begin(), kFirstChildren.end(),
                    [&](const char* t) { return std::memcmp(p + 12, t, 4) == 0; });
    if (size < kMovieBoxFront || !known_child) return 0;
    return std::min<std::uint64_t>(size, end_ - pos);
  }

  // Asked by the step over undelimited sound of the unit it found: sound stepped over after it
  // counts when a picture begins after that, without a check of what follows that picture.
  bool media_follows(std::uint64_t pos) override { return chain_ok(pos); }

 private:
  enum class Last { kNothing, kVideo, kSound, kGarbage };
  static constexpr std::size_t kNoTrack = static_cast<std::size_t>(-1);

  struct PendingUnit {
    bool active = false;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    bool has_vcl = false;
    NalUnit first_vcl;
    int track = 0;         // the video track it belongs to; -1: not told
    bool foreign = false;  // a track of another coding than the first track's
  };
  // What came before the picture the walk is at, besides a video track's picture.
  static constexpr int kBeforeStart = -1;
  static constexpr int kBeforeMedia = -2;    // sound or other media
  static constexpr int kBeforeUnknown = -3;  // bytes that fit nothing

  // What the walk keeps of one sound track.
  struct SoundTrack {
    std::unique_ptr<SoundFrameRecognizer> frames;  // coded frames
    std::unique_ptr<PcmRecognizer> pcm;            // PCM runs
    std::uint64_t samples = 0;                     // table samples found so far
  };

  struct SoundHit {
    std::size_t track = 0;
    Recognition found;
  };

  bool is_pcm(std::size_t i) const {
    const codecs::SoundFormat& format = config_.sounds[i];
    return format.codec && format.codec->framing() == codecs::SoundFraming::kPcm &&
           format.bytes_per_frame > 0;
  }

  void prepare_sound(std::size_t i) {
    const codecs::SoundFormat& format = config_.sounds[i];
    const codecs::SoundCodec* sound = format.codec;
    if (sound && sound->framing() == codecs::SoundFraming::kFrames) {
      if (auto reader = sound->make_reader(format)) {
        sounds_[i].frames = std::make_unique<SoundFrameRecognizer>(window_, std::move(reader));
        result_.sound_ok[i] = true;
        frame_tracks_.push_back(i);
      }
    } else if (is_pcm(i)) {
      // With several PCM tracks, a run may also end where the next track's run begins; with sound
      // alone, where the track's next run does.
      sounds_[i].pcm = std::make_unique<PcmRecognizer>(
          window_, *this, format, i != last_pcm_track_ || !config_.video.codec);
      result_.sound_ok[i] = true;
      pcm_tracks_.push_back(i);
    }
  }

  // Whether what must follow the unit at pos does: a unit after one that opens an access unit
  // ahead of its slices (the first bytes of sound can read as a parameter set).
  bool rest_follows(std::uint64_t pos, const VideoUnit& unit) {
    return !unit.needs_unit_after() || video_->header_at(pos + unit.found.size);
  }

  // Whether the data goes on at next as media of this recording (or ends there): a unit, a sound
  // frame, sound stepped over to a picture or to the end of the media (of the bytes, or zeros), a
  // PCM chunk of a size the reference has.
  // The last run of PCM sound, which no video follows, counts only where sound may follow the unit
  // at all (after video that follows other media, not after bytes that fit nothing).
  bool chain_ok(std::uint64_t next, bool last_pcm_run = false, bool with_data = true) {
    if (next >= end_) return next == end_;
    if (video_->header_at(next)) return true;
    for (VideoRecognizer* foreign : foreign_)
      if (foreign && foreign->header_at(next)) return true;
    if (with_data && !config_.data.empty() && data_chunk_at(next).bytes > 0) return true;
    if (!frame_tracks_.empty() && sound_frame_at(next, true).found.begins()) return true;
    if (undelimited_ &&
        (undelimited_->ends_within(next) || undelimited_->picture_within(next + 1, false)))
      return true;
    for (std::size_t track : pcm_tracks_) {
      // A PCM chunk of a size the reference has, or the last run of sound up to the end.
      if (last_pcm_run && end_ - next <= PcmRecognizer::kMaxLastRunBytes) return true;
      for (std::uint64_t size : sounds_[track].pcm->sizes())
        if (next + size == end_ || (next + size < end_ && video_->header_at(next + size)))
          return true;
    }
    return false;
  }

  // The coded sound frame at pos, and the track it belongs to. Strict: the codecs' stricter test,
  // for frames looked for among bytes that fit nothing. With several tracks every test is strict,
  // so that a frame goes to the track whose coding it has; frames of tracks of the same coding go
  // to the one whose sound is furthest behind (the one listed first on a tie).
  SoundHit sound_frame_at(std::uint64_t pos, bool strict) {
    if (frame_tracks_.size() == 1) {
      const std::size_t track = frame_tracks_[0];
      return {track, sounds_[track].frames->frame_at(pos, strict)};
    }
    SoundHit best;
    for (std::size_t track : frame_tracks_) {
      const Recognition found = sounds_[track].frames->frame_at(pos, true);
      if (!found.begins()) continue;
      if (!best.found.begins() || behind(track, best.track)) best = {track, found};
    }
    return best;
  }

  // A chunk of one data track's samples.
  struct DataChunk {
    std::size_t track = 0;
    std::uint64_t bytes = 0;  // 0: none
    std::uint32_t count = 0;
    std::array<std::uint32_t, kMaxDataSamplesPerChunk> sizes{};
  };

  // The chunk of a data track's samples that begins at pos and ends where media goes on (or the
  // data ends): whole samples, as the track's structure bounds them, at most as many as the
  // reference has in a chunk.
  DataChunk data_chunk_at(std::uint64_t pos) {
    DataChunk chunk;
    for (std::size_t t = 0; t < config_.data.size(); ++t) {
      const DataFormat& format = config_.data[t];
      if (format.framing == DataFormat::Framing::kNone) continue;
      const std::uint64_t bound =
          format.largest_sample > 0
              ? std::min<std::uint64_t>(2ull * format.largest_sample, kMaxDataSampleBytes)
              : kMaxDataSampleBytes;
      const std::uint32_t most =
          std::clamp<std::uint32_t>(format.samples_per_chunk, 1, kMaxDataSamplesPerChunk);
      chunk = DataChunk{};
      chunk.track = t;
      std::uint64_t at = pos;
      while (chunk.count < most) {
        const Recognition sample = data_sample_at(window_, at, format, bound);
        if (!sample.hit()) break;
        const std::uint64_t size = sample.size;
        chunk.sizes[chunk.count++] = static_cast<std::uint32_t>(size);
        at += size;
        if (chain_ok(at, false, false)) {
          chunk.bytes = at - pos;
          return chunk;
        }
      }
    }
    return {};
  }

  void add_data(std::size_t track, std::uint64_t pos, std::uint32_t size) {
    if (result_.data.size() >= config_.max_sound_samples)
      throw RepairError(ErrorCode::kTooManySoundFrames,
                        ErrorFigures::of_value(config_.max_sound_samples));
    result_.data.push_back(SoundSample{pos, size, static_cast<std::uint32_t>(track)});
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
    // Sound alone: the PCM tracks' runs follow each other, the first track's after any other.
    if (!config_.video.codec) {
      if (last != Last::kSound || pcm_since_video_.empty()) return pcm_tracks_[0];
      const auto at = std::find(pcm_tracks_.begin(), pcm_tracks_.end(), pcm_since_video_.back());
      return at + 1 < pcm_tracks_.end() ? *(at + 1) : pcm_tracks_[0];
    }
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

  // Whether the unit is the start of a picture that runs past the end of the data: a picture of
  // its own, or the first slice of one.
  bool picture_cut_off(const VideoUnit& unit) const {
    if (!unit.found.needs_more()) return false;
    return video_->self_delimited() || (unit.nal.vcl && unit.nal.first_in_picture);
  }

  // A unit the walk takes: a picture of its own, or a NAL unit that joins the pending access
  // unit or begins the next.
  void accept_video(std::uint64_t pos, const VideoUnit& unit) {
    if (video_->self_delimited()) {
      close_access_unit();
      VideoSample sample;
      sample.offset = pos;
      sample.size = static_cast<std::uint32_t>(unit.found.size);
      sample.keyframe = true;
      const int track = next_picture_track();
      if (track < 0) return;  // a picture whose track cannot be told is stepped over
      const auto t = static_cast<std::size_t>(track);
      sample.order = static_cast<std::int64_t>(t == 0 ? result_.video.size()
                                                      : result_.more_videos[t - 1].size());
      push_video(sample, t);
      return;
    }
    if (pending_.active && pending_.foreign) close_access_unit();
    const NalUnit& nal = unit.nal;
    const std::uint64_t unit_end = pos + unit.found.size;
    const bool new_unit =
        nal.access_unit_delimiter ||
        (pending_.has_vcl && (nal.starts_access_unit || (nal.vcl && nal.first_in_picture))) ||
        (pending_.active && unit_end - pending_.offset > kMaxAccessUnitBytes);
    if (new_unit) close_access_unit();
    VideoUnit own = unit;
    if (!pending_.active) {
      pending_ = PendingUnit{};
      pending_.active = true;
      pending_.offset = pos;
      pending_.track = next_picture_track();
      // The unit as its own track's parameter sets read it.
      if (pending_.track > 0) {
        own = tracks_[static_cast<std::size_t>(pending_.track)]->unit_at(pos);
        if (!own.found.hit() || own.found.size != unit.found.size) own = unit;
      }
    }
    const NalUnit& nal_own = own.nal;
    pending_.end = unit_end;
    if (nal.vcl && !pending_.has_vcl) {
      pending_.has_vcl = true;
      pending_.first_vcl = pending_.offset == pos ? nal_own : nal;
    }
    if (pending_.track >= 0) tracks_[static_cast<std::size_t>(pending_.track)]->taken(pos, own);
  }

  // The video track of a picture that begins now, told by what came before it: without other
  // video tracks of its coding, the first; else the one whose chunk follows that in the
  // reference's interleave, -1 where that does not tell (after bytes that fit nothing, or where
  // chunks of several tracks follow it). Notes the picture as what comes before the next.
  int next_picture_track() {
    if (!labelled_) return 0;
    const VideoInterleave& interleave = config_.interleave;
    int track = -1;
    if (before_ >= 0) {
      const std::uint32_t per =
          static_cast<std::size_t>(before_) < interleave.samples_per_chunk.size()
              ? interleave.samples_per_chunk[static_cast<std::size_t>(before_)]
              : 0;
      if (per > 0 && run_pictures_ < per) {
        track = before_;  // the chunk goes on
      } else if (per > 0) {
        track = next_after(2 + before_);
      }
    } else if (before_ == kBeforeStart) {
      track = next_after(0);
    } else if (before_ == kBeforeMedia) {
      track = next_after(1);
    }
    if (track < 0 || static_cast<std::size_t>(track) >= tracks_.size() ||
        !tracks_[static_cast<std::size_t>(track)])
      track = -1;
    run_pictures_ = track >= 0 && track == before_ ? run_pictures_ + 1 : 1;
    before_ = track >= 0 ? track : kBeforeUnknown;
    return track;
  }

  // The track (1 + its index among the further video tracks) of another coding whose unit begins
  // at pos, under the same test as the first track's units; 0 for none. The unit is kept in
  // last_foreign_.
  std::size_t foreign_unit_at(std::uint64_t pos, bool in_sync) {
    for (std::size_t k = 0; k < foreign_.size(); ++k) {
      VideoRecognizer* foreign = foreign_[k];
      if (!foreign) continue;
      const VideoUnit unit = foreign->unit_at(pos);
      if (!unit.found.hit()) continue;
      const std::uint64_t next = pos + unit.found.size;
      if (!in_sync && !(unit.may_resync() && chain_ok(next))) continue;
      if (unit.needs_unit_after() && !foreign->header_at(next)) continue;
      last_foreign_ = unit;
      return k + 1;
    }
    return 0;
  }

  // A unit of a track of another coding (the one foreign_unit_at found): it joins that track's
  // pending access unit or begins the next.
  void accept_foreign(std::uint64_t pos, std::size_t track) {
    const VideoUnit& unit = last_foreign_;
    const NalUnit& nal = unit.nal;
    const std::uint64_t unit_end = pos + unit.found.size;
    const bool other_track =
        pending_.active && (!pending_.foreign || pending_.track != static_cast<int>(track));
    const bool new_unit =
        other_track || nal.access_unit_delimiter ||
        (pending_.has_vcl && (nal.starts_access_unit || (nal.vcl && nal.first_in_picture))) ||
        (pending_.active && unit_end - pending_.offset > kMaxAccessUnitBytes);
    if (new_unit) close_access_unit();
    if (!pending_.active) {
      pending_ = PendingUnit{};
      pending_.active = true;
      pending_.offset = pos;
      pending_.track = static_cast<int>(track);
      pending_.foreign = true;
      // The interleave counts such a track's chunks among the other media.
      if (labelled_) before_ = kBeforeMedia;
    }
    pending_.end = unit_end;
    if (nal.vcl && !pending_.has_vcl) {
      pending_.has_vcl = true;
      pending_.first_vcl = nal;
    }
    foreign_[track - 1]->taken(pos, unit);
  }

  int next_after(int entry) const {
    const auto& next = config_.interleave.next_after;
    return static_cast<std::size_t>(entry) < next.size() ? next[static_cast<std::size_t>(entry)]
                                                         : -1;
  }

  void close_access_unit() {
    const bool drop = drop_pending_;
    drop_pending_ = false;
    if (!pending_.active) return;
    pending_.active = false;
    if (drop || !pending_.has_vcl || !pending_.first_vcl.first_in_picture) return;
    // A picture whose track cannot be told is stepped over.
    if (pending_.track < 0) return;
    const auto track = static_cast<std::size_t>(pending_.track);
    if (!seen_keyframe_[track] && !pending_.first_vcl.keyframe && config_.start_at_keyframe) return;
    seen_keyframe_[track] = true;
    VideoRecognizer* own = pending_.foreign ? foreign_[track - 1] : tracks_[track];
    const PictureOrder order = own->picture_order(pending_.first_vcl);
    VideoSample sample;
    sample.offset = pending_.offset;
    sample.size = static_cast<std::uint32_t>(pending_.end - pending_.offset);
    sample.keyframe = pending_.first_vcl.keyframe;
    sample.period = order.period;
    sample.order = order.count;
    push_video(sample, track);
  }

  void push_video(const VideoSample& sample, std::size_t track = 0) {
    if (sample.keyframe) ++(track == 0 ? result_.keyframes : result_.more_keyframes[track - 1]);
    VideoSampleList& list = track == 0 ? result_.video : result_.more_videos[track - 1];
    if (list.size() >= config_.max_video_samples)
      throw RepairError(ErrorCode::kTooManyPictures,
                        ErrorFigures::of_value(config_.max_video_samples));
    list.push_back(sample);
  }

  void add_sound(std::size_t track, std::uint64_t pos, std::uint64_t size, std::uint64_t samples) {
    if (result_.sound.size() >= config_.max_sound_samples)
      throw RepairError(ErrorCode::kTooManySoundFrames,
                        ErrorFigures::of_value(config_.max_sound_samples));
    result_.sound.push_back(
        SoundSample{pos, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(track)});
    sounds_[track].samples += samples;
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
      p = window_.at(run_end, MediaWindow::kWindowSize, got);
      const std::size_t zeros = zero_run_length(p, got);
      run_end += zeros;
      if (zeros < got || got == 0) break;
      run_end = std::min(end_, std::max(run_end, window_.next_data(run_end)));
    }
    return run_end - kLengthFieldMax;
  }

  MediaWindow window_;
  std::uint64_t start_;
  std::uint64_t end_;
  const WalkConfig& config_;
  const WalkProgress& progress_;
  std::unique_ptr<VideoRecognizer> video_;
  std::unique_ptr<UndelimitedRecognizer> undelimited_;
  std::vector<SoundTrack> sounds_;
  std::vector<std::size_t> frame_tracks_;  // tracks of coded frames, movie order
  std::vector<std::size_t> pcm_tracks_;    // PCM tracks, movie order
  std::size_t last_pcm_track_ = kNoTrack;
  std::vector<std::size_t> pcm_since_video_;
  PendingUnit pending_;
  bool drop_pending_ = false;
  std::vector<std::unique_ptr<VideoRecognizer>> more_;  // per WalkConfig::more_videos
  std::vector<VideoRecognizer*> tracks_;  // per video track (0: the first); null: not walked
  // Per further video track: its recognizer where its coding is another than the first track's
  // (units of NAL units both); null otherwise.
  std::vector<VideoRecognizer*> foreign_;
  bool has_foreign_ = false;
  VideoUnit last_foreign_;
  bool labelled_ = false;            // several video tracks are walked
  int before_ = kBeforeStart;        // a video track, or one of kBefore...
  std::uint32_t run_pictures_ = 0;   // pictures of before_'s track in a row
  std::vector<bool> seen_keyframe_;  // per video track
  WalkResult result_;
};

}  // namespace

WalkResult walk_media(const ByteSource& source, std::uint64_t start, std::uint64_t end,
                      const WalkConfig& config, const WalkProgress& progress) {
  const bool any_sound =
      std::any_of(config.sounds.begin(), config.sounds.end(),
                  [](const codecs::SoundFormat& sound) { return sound.codec != nullptr; });
  if (end <= start || (!config.video.codec && !any_sound)) return WalkResult{};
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
