#include "repair/deep/deep_repair.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <system_error>

#include "io/file_error.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "isobmff/fragments.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_view.h"
#include "isobmff/track_writer.h"
#include "repair/deep/fragments.h"
#include "repair/deep/media_copy.h"
#include "repair/deep/output_tables.h"
#include "repair/messages.h"
#include "repair/rebuilt_file.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"

namespace norvante {

namespace {

using deep::OutputTrack;
using deep::WalkResult;

// Where the walk's progress maps onto the repair's percentage, and the write's.
constexpr double kWalkFirstPercent = 15.0;
constexpr double kWalkLastPercent = 90.0;
constexpr double kWriteLastPercent = 99.0;
// The walk reports at most once per this many percentage points.
constexpr double kWalkReportStep = 1.0;
// The media data is copied in pieces of this size so that progress can be shown.
constexpr std::uint64_t kCopyPiece = 256ull * 1024 * 1024;
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;
constexpr std::uint64_t kFreeBoxHeader = 8;
// A damaged file with a movie fragment header this early in its media data is a fragmented
// recording even when its reference is not.
constexpr std::uint64_t kFragmentProbeBytes = 16ull * 1024 * 1024;

// The most frequent of the known durations (the first on a tie), or none.
std::optional<std::uint32_t> usual_duration(const std::vector<deep::SampleTiming>& timing,
                                            const std::vector<std::size_t>& which) {
  std::map<std::uint32_t, std::uint64_t> counts;
  std::optional<std::uint32_t> best;
  for (std::size_t i : which) {
    const deep::SampleTiming& t = timing[i];
    if (!t.known || t.duration == 0) continue;
    const std::uint64_t count = ++counts[t.duration];
    if (!best || count > counts[*best]) best = t.duration;
  }
  return best;
}

// The output movie box: the reference's with only the recovered traks, and where they are in it.
struct OutputMovie {
  Atom moov;
  Atom* video = nullptr;             // null for a recording of sound alone
  std::vector<Atom*> timecodes;      // per timecode track; null when left out
  std::vector<Atom*> data;           // per data track of the walk; null when left out
  std::vector<Atom*> more_videos;    // per further video track of the walk; null when left out
  std::vector<Atom*> sounds;         // per sound track of the walk; null when left out
  std::set<std::uint32_t> kept_ids;  // track ids of the kept traks
};

// One sound track of the reference as deep repair rebuilds it.
struct SoundTrackRun {
  const TrackInfo* info = nullptr;
  std::uint32_t scale = 0;
  OutputTrack table;
  std::uint32_t pcm_frame_bytes = 0;  // PCM: the bytes of a frame; 0 for coded sound
  bool kept = false;                  // it has samples and goes into the output
  std::uint64_t frames = 0;
  std::uint64_t duration = 0;
};

// A video track of the reference after the first, as deep repair rebuilds it.
struct VideoTrackRun {
  const TrackInfo* info = nullptr;
  std::uint32_t scale = 0;
  OutputTrack table;
  std::optional<std::int64_t> media_time;
  bool kept = false;
  std::uint64_t duration = 0;
};

// A timecode track of the reference: its one sample, the frame number of the first picture, lies
// where the reference has it when the media data begins with it.
struct TimecodeRun {
  const TrackInfo* info = nullptr;
  std::uint32_t scale = 0;
  std::uint32_t sample_size = 0;  // the reference's
  OutputTrack table;
  deep::SoundSampleList sample;  // the one sample, as the writer reads it
  bool kept = false;
};

// A track of timed data the walk steps over: rebuilt where its samples are bounded exactly and
// each lasts as long as the reference's do (one duration for them all).
struct DataTrackRun {
  const TrackInfo* info = nullptr;
  std::uint32_t scale = 0;
  std::optional<std::uint32_t> delta;  // the one duration of the reference's samples
  OutputTrack table;
  bool kept = false;
};

// One deep repair, step by step.
class DeepRun {
 public:
  DeepRun(RepairContext& context, RepairReport& report) : context_(context), report_(report) {}

  Outcome run() {
    if (!learn()) return decline();
    walk();
    // The main content: the first video track's pictures, or for sound alone its sound.
    if (video_info_ ? found_.video.empty() : found_.sound.empty()) return decline();
    if (video_info_) video_ = video_tables(*video_info_, found_.video, video_media_time_);
    more_video_tables();
    if (!sound_track_tables()) return decline();
    if (video_info_) data_track_tables();
    find_timecodes();
    if (!video_info_ && std::none_of(sounds_.begin(), sounds_.end(),
                                     [](const SoundTrackRun& sound) { return sound.kept; }))
      return decline();
    if (!build_movie()) return decline();
    set_durations();
    write();
    fill_report();
    return Outcome::kWritten;
  }

 private:
  Outcome decline() {
    // Whatever was copied goes with the temporary output.
    copy_.reset();
    out_.reset();
    context_.log().log(messages::kDeepDeclined);
    return Outcome::kDeclined;
  }

  // What the reference teaches: time scales and the walk's configuration.
  bool learn() {
    const ReferenceMovie& reference = context_.reference();
    if (!reference.moov) return false;
    deep::WalkTraks traks;
    if (context_.has_video()) {
      video_info_ = &context_.video_track();
      if (!video_info_->trak_atom) return false;
      video_scale_ = TrackView::read(*video_info_->trak_atom).duration_timescale();
      if (video_scale_ == 0) return false;
      traks.video = video_info_->trak_atom;
    }
    movie_scale_ = movie_timescale(*reference.moov);
    if (movie_scale_ == 0) return false;
    for (const TrackInfo& track : reference.tracks) {
      if (!track.trak_atom || &track == video_info_) continue;
      if (track.handler_type == FourCC("vide")) {
        const std::uint32_t scale = TrackView::read(*track.trak_atom).duration_timescale();
        if (scale == 0) continue;  // a track whose durations cannot be told is left out
        VideoTrackRun more;
        more.info = &track;
        more.scale = scale;
        more_videos_.push_back(std::move(more));
        traks.more_videos.push_back(track.trak_atom);
        continue;
      }
      if (track.handler_type != FourCC("soun")) {
        traks.others.push_back(track.trak_atom);
        learn_data(track);
        if (track.handler_type == FourCC("tmcd")) learn_timecode(track, reference);
        continue;
      }
      const std::uint32_t scale = TrackView::read(*track.trak_atom).duration_timescale();
      if (scale == 0) continue;  // a track whose durations cannot be told is left out
      SoundTrackRun sound;
      sound.info = &track;
      sound.scale = scale;
      sounds_.push_back(std::move(sound));
      traks.sounds.push_back(track.trak_atom);
      traks.sound_deltas.push_back(track.default_sample_delta);
    }
    auto config = deep::learn_walk_config(traks);
    if (!config) return false;
    config_ = std::move(*config);
    // Settings learned from the damaged file may leave out a sound that lies between the pictures.
    config_.untold_media_between = context_.reference_learned();
    return true;
  }

  // A data track, rebuilt only where its samples all last alike in the reference (the last one
  // aside, which a muxer often ends early).
  void learn_data(const TrackInfo& track) {
    DataTrackRun data;
    data.info = &track;
    const TrackView view = TrackView::read(*track.trak_atom);
    data.scale = view.duration_timescale();
    const auto& times = view.times;
    std::optional<std::uint32_t> delta;
    bool alike = !times.empty() && data.scale > 0;
    for (std::size_t i = 0; alike && i < times.size(); ++i) {
      const bool last_sample = i + 1 == times.size() && times[i].sample_count == 1 && i > 0;
      if (last_sample) break;
      if (times[i].sample_delta == 0 || (delta && *delta != times[i].sample_delta)) alike = false;
      delta = times[i].sample_delta;
    }
    if (alike) data.delta = delta;
    data_.push_back(std::move(data));
  }

  // The tables of the data tracks whose samples the walk bounded and that can be timed.
  void data_track_tables() {
    for (std::size_t t = 0; t < data_.size() && t < config_.data.size(); ++t) {
      DataTrackRun& data = data_[t];
      if (!data.delta || config_.data[t].framing == deep::DataFormat::Framing::kNone) continue;
      data.table.delta = *data.delta;
      data.table.description_index = TrackView::read(*data.info->trak_atom).description_index();
      for (const deep::SoundSample& s : found_.data)
        if (s.track == t) data.table.add_sample(s.offset, s.size, 1);
      data.kept = data.table.samples() > 0;
    }
  }

  // A timecode track whose one sample of a frame number opens the reference's media data, the
  // other tracks' chunks right after it, is looked for at the same place in the damaged file.
  void learn_timecode(const TrackInfo& track, const ReferenceMovie& reference) {
    constexpr std::uint32_t kFrameNumberBytes = 4;
    TimecodeRun timecode;
    timecode.info = &track;
    timecode.scale = TrackView::read(*track.trak_atom).duration_timescale();
    const Atom* stsz = sample_table_box(*track.trak_atom, "stsz");
    const auto table = stsz ? SampleSizeTable::read(*stsz) : std::nullopt;
    std::vector<std::uint32_t> sizes;
    if (table && table->constant_size > 0 && table->sample_count == 1)
      sizes.push_back(table->constant_size);
    else if (table && table->constant_size == 0)
      sizes = table->entries;
    const auto offsets = chunk_offsets_of(*track.trak_atom);
    std::uint64_t others_first = UINT64_MAX;
    for (const TrackInfo& other : reference.tracks)
      if (&other != &track && other.trak_atom)
        for (std::uint64_t offset : chunk_offsets_of(*other.trak_atom))
          others_first = std::min(others_first, offset);
    if (timecode.scale > 0 && sizes.size() == 1 && sizes[0] == kFrameNumberBytes &&
        offsets.size() == 1 && offsets[0] + sizes[0] == others_first)
      timecode.sample_size = sizes[0];
    timecodes_.push_back(std::move(timecode));
  }

  // Each timecode track's sample where the damaged media data begins with it: the first bytes,
  // with the first recovered sample right after them. Only with the video it times.
  void find_timecodes() {
    if (fragmented_ || video_.samples() == 0) return;
    std::uint64_t first = video_.lowest_offset();
    for (const VideoTrackRun& more : more_videos_)
      if (more.kept) first = std::min(first, more.table.lowest_offset());
    for (const SoundTrackRun& sound : sounds_)
      if (sound.kept) first = std::min(first, sound.table.lowest_offset());
    for (TimecodeRun& timecode : timecodes_) {
      if (timecode.sample_size == 0 || walk_start_ + timecode.sample_size != first) continue;
      timecode.sample.push_back(deep::SoundSample{walk_start_, timecode.sample_size, 0});
      timecode.table.add_sample(walk_start_, timecode.sample_size, 1);
      timecode.kept = true;
    }
  }

  // Walks the damaged media data, reporting its progress.
  void walk() {
    const std::uint64_t start = context_.damaged().payload_start;
    file_ = InputFile::open(context_.request().damaged_path);
    const std::uint64_t size = file_->size();
    walk_start_ = start;
    walk_end_ = media_data_end(*file_, start, size);
    const std::uint64_t walk_size = walk_end_ > start ? walk_end_ - start : 0;
    const double megabytes = static_cast<double>(walk_size) / kBytesPerMegabyte;
    context_.log().log(messages::kDeepWalking, kWalkFirstPercent);
    double shown = kWalkFirstPercent;
    const deep::WalkProgress progress = [&](std::uint64_t walked) {
      context_.check_cancelled();
      if (copy_) copy_->allow(start + walked);
      const double fraction =
          walk_size ? static_cast<double>(walked) / static_cast<double>(walk_size) : 1.0;
      const double percent = kWalkFirstPercent + (kWalkLastPercent - kWalkFirstPercent) * fraction;
      if (percent < shown + kWalkReportStep || walked >= walk_size) return;
      shown = percent;
      context_.log().log(
          messages::deep_walked(static_cast<double>(walked) / kBytesPerMegabyte, megabytes),
          percent);
    };
    config_.cancel = context_.cancel_token();
    if (fragmented(start, size)) {
      walk_start_ = 0;
      walk_end_ = size;
      deep::FragmentTracks tracks;
      tracks.video_id = video_info_ ? track_id_of(*video_info_->trak_atom) : 0;
      for (const SoundTrackRun& sound : sounds_)
        tracks.sound_ids.push_back(track_id_of(*sound.info->trak_atom));
      tracks.defaults = read_track_extends(*context_.reference().moov);
      const double total = static_cast<double>(size) / kBytesPerMegabyte;
      double fragment_shown = kWalkFirstPercent;
      auto recovery = deep::recover_fragments(*file_, size, config_, tracks, [&](std::uint64_t at) {
        context_.check_cancelled();
        const double percent =
            kWalkFirstPercent + (kWalkLastPercent - kWalkFirstPercent) * static_cast<double>(at) /
                                    static_cast<double>(std::max<std::uint64_t>(size, 1));
        if (percent < fragment_shown + kWalkReportStep || at >= size) return;
        fragment_shown = percent;
        context_.log().log(
            messages::deep_walked(static_cast<double>(at) / kBytesPerMegabyte, total), percent);
      });
      found_ = std::move(recovery.found);
      video_timing_ = std::move(recovery.video_timing);
      sound_timing_ = std::move(recovery.sound_timing);
      fragmented_ = true;
      return;
    }
    start_copy();
    found_ = deep::walk_media(*file_, start, walk_end_, config_, progress);
    // The walk takes a read that comes up short for the end of the data; a file that shrank under
    // it is an error, whether or not the copy beside it has met the shortfall yet.
    if (file_->size() < walk_end_) throw FileError::shrank(file_->path());
  }

  // Opens the output and starts copying the walked media into it while the walk goes on, on the
  // guess that the recovered media begins where the walk does, as it does in a recording cut off
  // while it was written. An output that cannot be opened yet is left to the write, which reports
  // it, so that a walk that finds nothing still declines as before.
  void start_copy() {
    if (walk_end_ <= walk_start_) return;
    const std::uint64_t media = walk_end_ - walk_start_;
    try {
      out_ = std::make_unique<OutputFile>(context_.request().output_path);
      cancel_copies_with(*out_, context_.cancel_token());
      early_header_size_ = mdat_header(media).size();
      early_media_start_ = write_media_head(walk_start_, media);
      copy_ = std::make_unique<deep::MediaCopy>(*out_, *file_, walk_start_);
    } catch (const FileError&) {
      out_.reset();
    } catch (const std::system_error&) {  // no thread to be had: the copy follows the walk
      out_.reset();
    }
  }

  // Writes the file-type box, the free box that puts the media at the place within a page it has
  // in the damaged file (from copy_start), and the header of a media-data box of payload bytes;
  // returns where the media begins in the output.
  std::uint64_t write_media_head(std::uint64_t copy_start, std::uint64_t payload) {
    const Bytes ftyp = output_ftyp_bytes(context_.reference().ftyp);
    const Bytes header = mdat_header(payload);
    const std::uint64_t gap = page_alignment_gap(ftyp.size() + header.size(), copy_start);
    Bytes free = box_header("free", gap - kFreeBoxHeader);
    free.resize(gap, 0);
    out_->write(ftyp);
    out_->write(free);
    out_->write(header);
    return out_->bytes_written();
  }

  // A recording made of movie fragments: the reference's movie box extends into fragments, or the
  // damaged media data holds a fragment header near its start.
  bool fragmented(std::uint64_t start, std::uint64_t size) const {
    if (context_.reference().moov->find_child("mvex")) return true;
    const std::uint64_t probe_end = std::min(size, start + kFragmentProbeBytes);
    return !deep::find_movie_fragments(*file_, probe_end).empty();
  }

  static std::uint32_t track_id_of(const Atom& trak) {
    return header_track_id_of(trak).value_or(0);
  }

  // The tables of a video track from its pictures; media_time: where composition offsets put
  // its presentation's start.
  OutputTrack video_tables(const TrackInfo& info, const deep::VideoSampleList& pictures,
                           std::optional<std::int64_t>& media_time) {
    const Atom& trak = *info.trak_atom;
    const TrackView view = TrackView::read(trak);
    OutputTrack video;
    video.delta = view.typical_delta().value_or(info.default_sample_delta);
    video.description_index = view.description_index();
    std::uint64_t keyframes = 0;
    for (const deep::VideoSample& s : pictures) {
      video.add_sample(s.offset, s.size, 1);
      keyframes += s.keyframe ? 1 : 0;
    }
    // Every sample is a keyframe unless the table says which are: a reference without a sync
    // table (all its pictures keyframes) does not make the recovered pictures all keyframes.
    video.write_sync = sample_table_box(trak, "stss") != nullptr || keyframes != pictures.size();
    if (fragmented_ && &pictures == &found_.video) {
      fragment_video_timing(video, keyframes);
    } else if (sample_table_box(trak, "ctts") || context_.reference_learned()) {
      // Settings learned from the damaged file have no table to say whether pictures come out
      // of order: their offsets are written where they do.
      auto [offsets, shift] = deep::composition_offsets(pictures);
      if (context_.reference_learned() && shift == 0 &&
          std::all_of(offsets.begin(), offsets.end(), [](std::uint32_t o) { return o == 0; }))
        return video;
      for (std::uint32_t& offset : offsets)
        offset = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{offset} * video.delta, kMax32));
      video.composition = std::move(offsets);
      media_time = static_cast<std::int64_t>(std::uint64_t{shift} * video.delta);
    }
    return video;
  }

  // The tables of the further video tracks the walk found pictures of.
  void more_video_tables() {
    for (std::size_t k = 0; k < more_videos_.size() && k < found_.more_videos.size(); ++k) {
      VideoTrackRun& more = more_videos_[k];
      if (found_.more_videos[k].empty()) continue;
      more.table = video_tables(*more.info, found_.more_videos[k], more.media_time);
      more.kept = true;
    }
  }

  // A fragmented recording's video timing: the durations and composition offsets the fragments
  // give, and for pictures a walk found the usual duration and their picture order.
  void fragment_video_timing(OutputTrack& video, std::uint64_t keyframes) {
    std::vector<std::size_t> all(found_.video.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    video.delta = usual_duration(video_timing_, all).value_or(video.delta);
    std::vector<std::int64_t> composition;
    bool any_composition = false;
    std::int64_t lowest = 0;
    for (std::size_t i = 0; i < found_.video.size(); ++i) {
      const deep::SampleTiming& t = video_timing_[i];
      video.durations.push_back(t.known && t.duration > 0 ? t.duration : video.delta);
      const std::int64_t offset =
          t.known ? t.composition : std::int64_t{t.composition} * video.delta;
      composition.push_back(offset);
      any_composition = any_composition || offset != 0;
      lowest = std::min(lowest, offset);
    }
    // Every sample is a keyframe unless the table says which are.
    video.write_sync = video.write_sync || keyframes != found_.video.size();
    if (!any_composition) return;
    for (std::int64_t offset : composition)
      video.composition.push_back(
          static_cast<std::uint32_t>(std::min<std::int64_t>(offset - lowest, kMax32)));
    if (lowest < 0) video_media_time_ = -lowest;
  }

  // Each sound track's tables; false when one holds more samples than a table can list.
  bool sound_track_tables() {
    for (std::size_t i = 0; i < sounds_.size(); ++i) {
      SoundTrackRun& sound = sounds_[i];
      const codecs::SoundFormat& format = config_.sounds[i];
      if (!found_.sound_ok[i]) continue;
      const Atom& trak = *sound.info->trak_atom;
      OutputTrack& table = sound.table;
      const TrackView view = TrackView::read(trak);
      table.delta = view.typical_delta().value_or(sound.info->default_sample_delta);
      table.description_index = view.description_index();
      const bool pcm = format.codec->framing() == codecs::SoundFraming::kPcm;
      const std::uint32_t frame = format.bytes_per_frame;
      if (pcm) {
        sound.pcm_frame_bytes = frame;
        const Atom* stsz = sample_table_box(trak, "stsz");
        const auto stored = stsz ? SampleSizeTable::read(*stsz) : std::nullopt;
        table.constant_size = stored && stored->constant_size > 0 ? stored->constant_size : frame;
      }
      // The positions of the track's samples in the list, for the durations fragments give them.
      std::vector<std::size_t> mine;
      const bool timed = fragmented_ && !pcm;
      std::size_t k = 0;
      for (const deep::SoundSample& s : found_.sound) {
        if (s.track == i) {
          table.add_sample(s.offset, s.size, pcm ? s.size / frame : 1);
          if (timed) mine.push_back(k);
        }
        ++k;
      }
      if (table.samples() == 0) continue;
      if (timed) {
        table.delta = usual_duration(sound_timing_, mine).value_or(table.delta);
        for (std::size_t k : mine) {
          const deep::SampleTiming& t = sound_timing_[k];
          table.durations.push_back(t.known && t.duration > 0 ? t.duration : table.delta);
        }
      }
      sound.kept = true;
      sound.frames = table.table_samples();
      if (sound.frames > kMax32) return false;
    }
    return true;
  }

  // The reference's movie box with only the recovered traks (and no movie extends: the output is
  // not fragmented); false when the traks cannot be found in it.
  bool build_movie() {
    movie_.moov = independent_copy(*context_.reference().moov);
    Atom& moov = movie_.moov;
    std::size_t trak_count = 0;
    for (const Atom& child : moov.children)
      if (child.type_code == FourCC("trak")) ++trak_count;
    // The kept traks by their position among the traks: the video, then each kept sound track.
    const auto index_of = [](const TrackInfo& info) {
      return static_cast<std::size_t>(info.track_id - 1);
    };
    std::vector<std::size_t> kept_indices;
    if (video_info_) {
      if (index_of(*video_info_) >= trak_count) return false;
      kept_indices.push_back(index_of(*video_info_));
    }
    for (const VideoTrackRun& more : more_videos_)
      if (more.kept && index_of(*more.info) < trak_count)
        kept_indices.push_back(index_of(*more.info));
    for (const SoundTrackRun& sound : sounds_)
      if (sound.kept && index_of(*sound.info) < trak_count)
        kept_indices.push_back(index_of(*sound.info));
    for (const TimecodeRun& timecode : timecodes_)
      if (timecode.kept && index_of(*timecode.info) < trak_count)
        kept_indices.push_back(index_of(*timecode.info));
    for (const DataTrackRun& data : data_)
      if (data.kept && index_of(*data.info) < trak_count)
        kept_indices.push_back(index_of(*data.info));
    std::size_t position = 0;
    for (const Atom& child : moov.children) {
      if (child.type_code != FourCC("trak")) continue;
      if (std::find(kept_indices.begin(), kept_indices.end(), position) == kept_indices.end())
        report_.dropped_tracks.push_back(handler_type_of(child));
      ++position;
    }
    position = 0;
    std::erase_if(moov.children, [&](const Atom& child) {
      if (child.type_code == FourCC("mvex")) return true;
      if (child.type_code != FourCC("trak")) return false;
      const std::size_t at = position++;
      return std::find(kept_indices.begin(), kept_indices.end(), at) == kept_indices.end();
    });
    // The traks left, in movie order, are the kept ones in ascending position.
    std::vector<Atom*> left;
    for (Atom& child : moov.children)
      if (child.type_code == FourCC("trak")) left.push_back(&child);
    std::vector<std::size_t> ascending = kept_indices;
    std::sort(ascending.begin(), ascending.end());
    ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
    if (left.size() != ascending.size() || ascending.size() != kept_indices.size()) return false;
    const auto trak_at = [&](std::size_t index) {
      return left[static_cast<std::size_t>(std::find(ascending.begin(), ascending.end(), index) -
                                           ascending.begin())];
    };
    if (video_info_) movie_.video = trak_at(index_of(*video_info_));
    movie_.data.assign(data_.size(), nullptr);
    for (std::size_t t = 0; t < data_.size(); ++t)
      if (data_[t].kept && index_of(*data_[t].info) < trak_count)
        movie_.data[t] = trak_at(index_of(*data_[t].info));
    movie_.timecodes.assign(timecodes_.size(), nullptr);
    for (std::size_t k = 0; k < timecodes_.size(); ++k)
      if (timecodes_[k].kept && index_of(*timecodes_[k].info) < trak_count)
        movie_.timecodes[k] = trak_at(index_of(*timecodes_[k].info));
    movie_.more_videos.assign(more_videos_.size(), nullptr);
    for (std::size_t k = 0; k < more_videos_.size(); ++k)
      if (more_videos_[k].kept && index_of(*more_videos_[k].info) < trak_count)
        movie_.more_videos[k] = trak_at(index_of(*more_videos_[k].info));
    movie_.sounds.assign(sounds_.size(), nullptr);
    for (std::size_t i = 0; i < sounds_.size(); ++i)
      if (sounds_[i].kept && index_of(*sounds_[i].info) < trak_count)
        movie_.sounds[i] = trak_at(index_of(*sounds_[i].info));
    for (Atom* trak : left)
      if (auto id = header_track_id_of(*trak)) movie_.kept_ids.insert(*id);
    return true;
  }

  static std::optional<std::uint32_t> header_track_id_of(const Atom& trak) {
    const Atom* tkhd = trak.find_child("tkhd");
    return tkhd ? header_track_id(*tkhd) : std::nullopt;
  }

  // Durations, each in its header's own time scale.
  void set_durations() {
    if (movie_.video) {
      video_duration_ = total_duration(video_);
      set_track_durations(*movie_.video, video_duration_, video_scale_, video_media_time_);
    }
    for (std::size_t t = 0; t < data_.size(); ++t)
      if (movie_.data[t])
        set_track_durations(*movie_.data[t], total_duration(data_[t].table), data_[t].scale,
                            std::nullopt);
    // A timecode's one sample lasts as long as the video it times.
    for (std::size_t k = 0; k < timecodes_.size(); ++k) {
      TimecodeRun& timecode = timecodes_[k];
      if (!movie_.timecodes[k]) continue;
      timecode.table.delta = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
          rescale(video_duration_, video_scale_, timecode.scale), 1, kMax32));
      set_track_durations(*movie_.timecodes[k], timecode.table.delta, timecode.scale, std::nullopt);
    }
    for (std::size_t k = 0; k < more_videos_.size(); ++k) {
      VideoTrackRun& more = more_videos_[k];
      if (!movie_.more_videos[k]) continue;
      more.duration = total_duration(more.table);
      set_track_durations(*movie_.more_videos[k], more.duration, more.scale, more.media_time);
    }
    for (std::size_t i = 0; i < sounds_.size(); ++i) {
      SoundTrackRun& sound = sounds_[i];
      if (!movie_.sounds[i]) continue;
      sound.duration = total_duration(sound.table);
      set_track_durations(*movie_.sounds[i], sound.duration, sound.scale, std::nullopt);
    }
    write_widened_duration(movie_.moov.find_child("mvhd"), movie_duration_);
  }

  static std::uint64_t total_duration(const OutputTrack& track) {
    if (track.durations.empty()) return track.table_samples() * track.delta;
    std::uint64_t total = 0;
    for (std::uint32_t d : track.durations)
      total += d;
    return total;
  }

  void set_track_durations(Atom& trak, std::uint64_t media_duration, std::uint32_t scale,
                           std::optional<std::int64_t> media_time) {
    write_widened_duration(media_header_of(trak), media_duration);
    // With composition offsets the presentation ends their shift after the media's end.
    const std::uint64_t presentation_end =
        media_duration + static_cast<std::uint64_t>(media_time.value_or(0));
    const auto edited = rewrite_edits(trak, presentation_end, scale, movie_scale_, media_time);
    const std::uint64_t track_duration =
        edited.value_or(rescale(media_duration, scale, movie_scale_));
    write_widened_duration(trak.find_child("tkhd"), track_duration);
    movie_duration_ = std::max(movie_duration_, track_duration);
    prune_track_references(trak, movie_.kept_ids);
  }

  // Writes the output: the file-type box, a free box, the media data copied from the first
  // recovered sample to the end of the last, and the movie box after it, so that the media's place
  // in the output is known before the walk ends and the copy can run beside it.
  void write() {
    copy_start_ = UINT64_MAX;
    std::uint64_t copy_end = 0;
    const auto cover = [&](const OutputTrack& table) {
      if (table.samples() == 0) return;
      copy_start_ = std::min(copy_start_, table.lowest_offset());
      copy_end = std::max(copy_end, table.highest_end());
    };
    cover(video_);
    for (const VideoTrackRun& more : more_videos_)
      if (more.kept) cover(more.table);
    for (const SoundTrackRun& sound : sounds_)
      cover(sound.table);
    for (const TimecodeRun& timecode : timecodes_)
      if (timecode.kept) cover(timecode.table);
    for (const DataTrackRun& data : data_)
      if (data.kept) cover(data.table);
    const std::uint64_t payload = copy_end - copy_start_;

    context_.log().log(messages::kDeepWriting, kWalkLastPercent);
    // The write reports each kCopyPiece of the media copied.
    std::uint64_t reported = 0;
    const auto report_copied = [&](std::uint64_t copied) {
      while (reported + kCopyPiece < payload && reported + kCopyPiece <= copied) {
        reported += kCopyPiece;
        context_.log().log(messages::kDeepWriting,
                           kWalkLastPercent + (kWriteLastPercent - kWalkLastPercent) *
                                                  static_cast<double>(reported) /
                                                  static_cast<double>(payload));
      }
    };
    std::uint64_t media_start = 0;
    const bool copied_early =
        copy_ && copy_start_ == walk_start_ && mdat_header(payload).size() == early_header_size_;
    if (copied_early) {
      copy_->finish(copy_end, [&](std::uint64_t reached) {
        context_.check_cancelled();
        report_copied(reached - copy_start_);
      });
      report_copied(payload);
      // Bytes copied before the damaged file shrank are no longer the file's: the repair fails as
      // a copy after the walk would have.
      if (file_->size() < copy_end) throw FileError::shrank(file_->path());
      // The copy may have gone past the last sample by the piece it was on.
      media_start = early_media_start_;
      out_->cut_to(media_start + payload);
      out_->overwrite(media_start - early_header_size_, mdat_header(payload));
    } else {
      // No copy ran beside the walk (a fragmented recording, an output that could not be opened
      // then), or the media begins elsewhere than it guessed: the copy starts over from here.
      copy_.reset();
      if (!out_) {
        out_ = std::make_unique<OutputFile>(context_.request().output_path);
        cancel_copies_with(*out_, context_.cancel_token());
      }
      out_->cut_to(0);
      media_start = write_media_head(copy_start_, payload);
      std::uint64_t copied = 0;
      while (copied < payload) {
        const std::uint64_t piece = std::min(kCopyPiece, payload - copied);
        out_->copy_exact(*file_, copy_start_ + copied, piece);
        copied += piece;
        report_copied(copied);
      }
    }
    // The tables with an entry per sample are made from the walk's lists as the movie box is
    // written.
    if (movie_.video)
      deep::write_tables(*movie_.video, video_, deep::video_samples(found_.video, video_),
                         media_start, copy_start_);
    for (std::size_t t = 0; t < data_.size(); ++t)
      if (movie_.data[t])
        deep::write_tables(
            *movie_.data[t], data_[t].table,
            deep::sound_samples(found_.data, static_cast<std::uint32_t>(t), 0, data_[t].table),
            media_start, copy_start_);
    for (std::size_t k = 0; k < timecodes_.size(); ++k)
      if (movie_.timecodes[k])
        deep::write_tables(*movie_.timecodes[k], timecodes_[k].table,
                           deep::sound_samples(timecodes_[k].sample, 0, 0, timecodes_[k].table),
                           media_start, copy_start_);
    for (std::size_t k = 0; k < more_videos_.size(); ++k)
      if (movie_.more_videos[k])
        deep::write_tables(*movie_.more_videos[k], more_videos_[k].table,
                           deep::video_samples(found_.more_videos[k], more_videos_[k].table),
                           media_start, copy_start_);
    for (std::size_t i = 0; i < sounds_.size(); ++i)
      if (movie_.sounds[i])
        deep::write_tables(*movie_.sounds[i], sounds_[i].table, sound_samples_of(i), media_start,
                           copy_start_);
    movie_.moov.write_to([this](ByteView piece) { out_->write(piece); });
    out_->commit();
  }

  // The samples of the i-th sound track as the writer reads them from the walk's list.
  std::shared_ptr<const SampleSequence> sound_samples_of(std::size_t i) const {
    return deep::sound_samples(found_.sound, static_cast<std::uint32_t>(i),
                               sounds_[i].pcm_frame_bytes, sounds_[i].table);
  }

  // What came back of each track of the reference, movie order.
  void fill_track_verdicts() {
    using Fate = TrackVerdict::Fate;
    using Reason = TrackVerdict::Reason;
    for (const TrackInfo& track : context_.reference().tracks) {
      TrackVerdict verdict;
      verdict.index = static_cast<std::size_t>(track.track_id - 1);
      verdict.handler = track.handler_type;
      verdict.codec = track.codec_type.value_or(FourCC("????"));
      verdict.fate = Fate::kNotRecovered;
      // A track whose kind the walk does not read, until it is found otherwise below.
      verdict.reason = Reason::kSamplesNotBounded;
      const auto recovered = [&](std::uint64_t samples) {
        verdict.fate = samples > 0 ? Fate::kRecovered : Fate::kNotRecovered;
        verdict.reason = samples > 0 ? Reason::kNone : Reason::kNotFound;
        verdict.samples = samples;
      };
      if (&track == video_info_) recovered(video_.samples());
      for (std::size_t k = 0; k < more_videos_.size(); ++k) {
        if (more_videos_[k].info != &track) continue;
        if (k < config_.more_videos.size() && config_.more_videos[k].codec)
          recovered(movie_.more_videos[k] ? more_videos_[k].table.samples() : 0);
        else
          verdict.reason = Reason::kCodingNotWalkable;
      }
      for (std::size_t t = 0; t < data_.size(); ++t) {
        if (data_[t].info != &track) continue;
        const bool bounded = t < config_.data.size() &&
                             config_.data[t].framing != deep::DataFormat::Framing::kNone &&
                             data_[t].delta;
        if (bounded) recovered(movie_.data[t] ? data_[t].table.samples() : 0);
      }
      for (std::size_t k = 0; k < timecodes_.size(); ++k) {
        if (timecodes_[k].info != &track) continue;
        verdict.fate = movie_.timecodes[k] ? Fate::kKept : Fate::kNotRecovered;
        verdict.reason = movie_.timecodes[k] ? Reason::kNone : Reason::kNotFound;
        verdict.samples = movie_.timecodes[k] ? 1 : 0;
      }
      for (std::size_t i = 0; i < sounds_.size(); ++i) {
        if (sounds_[i].info != &track) continue;
        if (found_.sound_ok[i])
          recovered(movie_.sounds[i] ? sounds_[i].frames : 0);
        else
          verdict.reason = Reason::kCodingNotWalkable;
      }
      report_.tracks.push_back(verdict);
    }
  }

  void fill_report() {
    fill_track_verdicts();
    if (context_.reference_learned()) {
      const OwnSettings& learned = context_.learned();
      switch (learned.source) {
        case OwnSettingsSource::kOwnMovie:
          report_.settings_origin = SettingsOrigin::kOwnMovie;
          break;
        case OwnSettingsSource::kInitSegment:
          report_.settings_origin = SettingsOrigin::kInitSegment;
          break;
        case OwnSettingsSource::kMedia:
        case OwnSettingsSource::kNone:
          report_.settings_origin = SettingsOrigin::kMedia;
          break;
      }
      report_.learned_video = learned.video_coding;
      report_.picture_rate_assumed = video_info_ != nullptr && !learned.video_timing_shown;
      if (learned.sound.finding == deep::SoundFinding::kNotShown)
        report_.sound_left_out = learned.sound.coding;
    }
    report_.damaged_size = file_->size();
    report_.map = RecoveryMap(report_.damaged_size);
    report_.video_frames = video_.samples();
    report_.keyframes = found_.keyframes;
    report_.skipped_bytes = found_.skipped_bytes;
    // Data the walk stepped over and the output leaves out was skipped too.
    const auto data_written = [&](std::uint32_t track) {
      return track < movie_.data.size() && movie_.data[track] != nullptr;
    };
    for (const deep::SoundSample& d : found_.data)
      if (!data_written(d.track)) report_.skipped_bytes += d.size;
    double duration = video_scale_ ? static_cast<double>(video_duration_) / video_scale_ : 0.0;
    report_.sound_frames = 0;
    for (std::size_t i = 0; i < sounds_.size(); ++i) {
      const SoundTrackRun& sound = sounds_[i];
      const FourCC code = sound.info->codec_type.value_or(FourCC("????"));
      const bool walkable = found_.sound_ok[i];
      const std::uint64_t frames = movie_.sounds[i] ? sound.frames : 0;
      report_.sound_tracks.push_back({code, frames, walkable});
      report_.sound_frames += frames;
      if (movie_.sounds[i])
        duration = std::max(duration, static_cast<double>(sound.duration) / sound.scale);
    }
    report_.duration_seconds = duration;
    // Each track's samples lie in file order; merged, the gaps between them in the walked range
    // are what the walk skipped.
    std::uint64_t covered = walk_start_;
    // A timecode's sample kept from the damaged file opens the walked range.
    for (const TimecodeRun& timecode : timecodes_)
      if (timecode.kept && covered == walk_start_) {
        report_.record(covered, covered + timecode.sample_size, ByteFate::kKept);
        report_.skipped_bytes -=
            std::min<std::uint64_t>(report_.skipped_bytes, timecode.sample_size);
        covered += timecode.sample_size;
      }
    auto v = found_.video.begin();
    std::uint64_t next_video = 0;  // the index of v
    auto s = found_.sound.begin();
    auto d = found_.data.begin();
    const auto next_written = [&] {
      while (d != found_.data.end() && !data_written(d->track))
        ++d;
    };
    next_written();
    std::vector<deep::VideoSampleList::const_iterator> more;
    for (const deep::VideoSampleList& list : found_.more_videos)
      more.push_back(list.begin());
    while (true) {
      // The sample with the lowest offset: -2 the first video's, -1 sound, else a further video's.
      int which = -3;
      std::uint64_t offset = UINT64_MAX;
      std::uint64_t size = 0;
      if (v != found_.video.end()) {
        which = -2;
        offset = v->offset;
        size = v->size;
      }
      if (s != found_.sound.end() && (which == -3 || s->offset < offset)) {
        which = -1;
        offset = s->offset;
        size = s->size;
      }
      for (std::size_t k = 0; k < more.size(); ++k)
        if (more[k] != found_.more_videos[k].end() && (which == -3 || more[k]->offset < offset)) {
          which = static_cast<int>(k);
          offset = more[k]->offset;
          size = more[k]->size;
        }
      if (d != found_.data.end() && (which == -3 || d->offset < offset)) {
        which = -4;
        offset = d->offset;
        size = d->size;
      }
      if (which == -3) break;
      if (offset > covered && next_video > 0 && v != found_.video.end())
        report_.note_resume(next_video);
      if (which == -2) {
        ++v;
        ++next_video;
      } else if (which == -1) {
        ++s;
      } else if (which == -4) {
        ++d;
        next_written();
      } else {
        ++more[static_cast<std::size_t>(which)];
      }
      report_.record(covered, offset, ByteFate::kSkipped);
      report_.record(offset, offset + size,
                     which == -1   ? ByteFate::kSound
                     : which == -4 ? ByteFate::kKept
                                   : ByteFate::kVideo);
      covered = std::max(covered, offset + size);
    }
    report_.record(covered, walk_end_, ByteFate::kSkipped);
  }

  RepairContext& context_;
  RepairReport& report_;
  const TrackInfo* video_info_ = nullptr;  // the first video track; null for sound alone
  std::vector<VideoTrackRun> more_videos_;
  std::vector<TimecodeRun> timecodes_;
  std::vector<DataTrackRun> data_;  // per track the walk is told of as data, in its order
  std::uint32_t video_scale_ = 0;
  std::uint32_t movie_scale_ = 0;
  deep::WalkConfig config_;
  std::shared_ptr<InputFile> file_;
  std::uint64_t walk_start_ = 0;
  std::uint64_t walk_end_ = 0;
  WalkResult found_;
  bool fragmented_ = false;
  std::vector<deep::SampleTiming> video_timing_;  // fragmented recordings: per found_.video
  std::vector<deep::SampleTiming> sound_timing_;  // per found_.sound
  OutputTrack video_;
  std::vector<SoundTrackRun> sounds_;
  std::optional<std::int64_t> video_media_time_;
  OutputMovie movie_;
  std::uint64_t video_duration_ = 0;
  std::uint64_t movie_duration_ = 0;
  std::uint64_t copy_start_ = 0;
  // The output, and the copy that fills it while the walk goes on (stopped before the output
  // goes: declared after it).
  std::unique_ptr<OutputFile> out_;
  std::uint64_t early_header_size_ = 0;
  std::uint64_t early_media_start_ = 0;
  std::unique_ptr<deep::MediaCopy> copy_;
};

}  // namespace

Outcome DeepRepair::run(RepairContext& context, RepairReport& report) {
  return DeepRun(context, report).run();
}

}  // namespace norvante
