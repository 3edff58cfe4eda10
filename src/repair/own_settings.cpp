#include "repair/own_settings.h"

#include <algorithm>

#include "codecs/aac/aac.h"
#include "codecs/aac/raw_block.h"
#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/registry.h"
#include "io/byte_stream.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"
#include "isobmff/track_builder.h"
#include "isobmff/track_view.h"
#include "repair/errors.h"
#include "repair/header_restoration.h"
#include "repair/walk/learn_video.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"

namespace norvante {

namespace {

// A movie box larger than this is not read: its sample descriptions would be a tiny part of it,
// and its tables (which are the bulk) are not used. Leaves of it stay in the file until read.
constexpr std::uint64_t kMaxMovieBox = 256ull * 1024 * 1024;
// A file-type box larger than this is not one an encoder writes.
constexpr std::uint64_t kMaxFileType = 4096;
// The media data is walked this far for the pictures that place the sound beside them.
constexpr std::uint64_t kLearningWalkBytes = 64ull * 1024 * 1024;
// Where a stream does not state its picture rate, this one is assumed (and said to be).
constexpr std::uint32_t kAssumedPicturesPerSecond = 30;
// The movie time scale of a movie box made anew, as encoders write it.
constexpr std::uint32_t kMovieTimescale = 1000;
// AAC frames hold 1024 samples of every channel, or 960 where the configuration says so.
constexpr std::uint32_t kAacFrame = 1024;
constexpr std::uint32_t kAacShortFrame = 960;
constexpr std::uint32_t kAc3Frame = 1536;
constexpr std::uint32_t kMp3Frame = 1152;
constexpr std::uint32_t kMp3LowRateFrame = 576;  // MPEG-2 and 2.5 layer III, below 32 kHz
constexpr std::uint32_t kMp3LowRates = 32000;
constexpr unsigned kAacLowComplexity = 2;

// The top-level boxes of the file that settings can come from.
struct TopLevel {
  std::optional<Atom> ftyp;
  std::optional<Atom> moov;
};

// Walks the file's top level by box headers and reads its file-type box and first movie box (a
// movie box cut short by the end of the file keeps what is left of it). Nothing of the media data
// is read.
TopLevel read_top_level(const std::shared_ptr<InputFile>& file, const CancelToken* cancel) {
  TopLevel top;
  FileStream stream(file);
  const std::uint64_t end = stream.seek_end();
  stream.seek(0);
  while (const auto header = MP4Parser::read_header(stream, end)) {
    if (cancel) cancel->throw_if_cancelled();
    const bool wanted =
        (header->type == FourCC("ftyp") && !top.ftyp && header->size <= kMaxFileType) ||
        (header->type == FourCC("moov") && header->size <= kMaxMovieBox);
    if (wanted) {
      stream.seek(header->offset);
      auto atoms = MP4Parser::parse_stream(stream, header->offset + 1);
      if (!atoms.empty() && atoms.front().type_code == header->type)
        (header->type == FourCC("ftyp") ? top.ftyp : top.moov) = std::move(atoms.front());
      if (top.moov) break;
    }
    if (header->end() >= end) break;
    stream.seek(header->end());
  }
  if (top.moov) return top;
  // A movie box whose type was overwritten: its first child is the movie header, whose tag tells
  // where the box begins (header restoration puts the type back the same way).
  const auto mvhd = first_movie_header_tag(*file, cancel);
  if (!mvhd || *mvhd < 12) return top;
  const std::uint64_t at = *mvhd - 12;
  FileStream patched(file, BytePatch{*mvhd - 8, FourCC("moov").bytes});
  patched.seek_end();
  patched.seek(at);
  const auto header = MP4Parser::read_header(patched, end);
  if (!header || header->size > kMaxMovieBox) return top;
  patched.seek(at);
  auto atoms = MP4Parser::parse_stream(patched, at + 1);
  if (!atoms.empty() && atoms.front().type_code == FourCC("moov"))
    top.moov = std::move(atoms.front());
  return top;
}

// Samples of every channel in one coded frame, where the coding fixes it; 0 where it does not
// (the frame length of such a coding cannot be told without the lost tables).
std::uint32_t frame_duration_of(const codecs::SoundFormat& format) {
  if (!format.codec) return 0;
  if (format.codec->framing() == codecs::SoundFraming::kPcm) return 1;
  const std::string_view name = format.codec->name();
  if (name == "AC-3" || name == "E-AC-3") return kAc3Frame;
  if (name == "MP3")
    return format.sample_rate > 0 && format.sample_rate < kMp3LowRates ? kMp3LowRateFrame
                                                                       : kMp3Frame;
  if (name == "AAC") {
    // audioObjectType (5 bits), sampling frequency index (4; 15: 24 more bits of rate), channel
    // configuration (4), then for the low complexity profile its frame length flag.
    const Bytes& config = format.decoder_config;
    if (config.size() < 2) return 0;
    const unsigned object = config[0] >> 3;
    if (object != kAacLowComplexity) return 0;
    const unsigned index = ((config[0] & 0x07) << 1) | (config[1] >> 7);
    const std::size_t flag_bit = index == 15 ? 5 + 4 + 24 + 4 : 5 + 4 + 4;
    if (config.size() * 8 <= flag_bit) return 0;
    const bool short_frames = (config[flag_bit / 8] >> (7 - flag_bit % 8)) & 1;
    return short_frames ? kAacShortFrame : kAacFrame;
  }
  return 0;
}

// The usual sample duration of a trak of the file's own movie box: its time table's where that
// still holds one, else what the coding fixes (sound), else none.
struct OwnTiming {
  std::uint32_t delta = 0;
  bool shown = false;
};

// The picture duration, in the media time scale, that the sequence parameter set of an H.264 or
// H.265 sample entry states; 0 where it states none.
std::uint32_t parameter_set_delta(const codecs::VideoFormat& format, std::uint32_t timescale) {
  if (!format.codec || timescale == 0) return 0;
  const std::string_view coding = format.codec->name();
  for (const Bytes& unit : format.parameter_sets) {
    if (unit.empty()) continue;
    std::optional<codecs::StreamTiming> timing;
    if (coding == "H.264" && (unit[0] & 0x1F) == 7) timing = codecs::h264::sps_timing(unit);
    if (coding == "H.265" && ((unit[0] >> 1) & 0x3F) == 33) timing = codecs::h265::sps_timing(unit);
    if (!timing || timing->timescale == 0 || timing->delta == 0) continue;
    const double delta = static_cast<double>(timing->delta) * timescale / timing->timescale;
    if (delta >= 1.0 && delta <= static_cast<double>(kMax32))
      return static_cast<std::uint32_t>(delta + 0.5);
  }
  return 0;
}

OwnTiming own_timing(const Atom& trak, const TrackView& view) {
  if (const auto delta = view.typical_delta()) return {*delta, true};
  if (view.handler == FourCC("vide")) {
    const auto entry = first_sample_entry(trak);
    const auto format =
        entry ? codecs::CodecRegistry::built_in().read_video_format(*entry) : std::nullopt;
    if (format)
      if (const std::uint32_t delta = parameter_set_delta(*format, view.duration_timescale()))
        return {delta, true};
  }
  if (view.handler == FourCC("soun")) {
    const auto entry = first_sample_entry(trak);
    const auto format =
        entry ? codecs::CodecRegistry::built_in().read_sound_format(*entry) : std::nullopt;
    if (format)
      if (const std::uint32_t frame = frame_duration_of(*format)) return {frame, true};
  }
  return {};
}

// What the learned traks' records get once the movie is described: each trak's usual duration.
struct LearnedTrack {
  std::uint32_t delta = 0;
};

std::unique_ptr<ReferenceMovie> describe_learned(std::vector<Atom> atoms,
                                                 const std::vector<LearnedTrack>& learned) {
  auto movie = describe_reference(std::move(atoms));
  for (std::size_t i = 0; i < movie->tracks.size() && i < learned.size(); ++i)
    if (learned[i].delta > 0) movie->tracks[i].default_sample_delta = learned[i].delta;
  return movie;
}

// The file's own movie box, its traks of video and sound whose descriptions read kept with their
// tables emptied; none when no trak is left, or when the first video trak's coding is not one the
// walk reads.
std::optional<OwnSettings> from_own_movie(const TopLevel& top) {
  const Atom& moov = *top.moov;
  if (movie_timescale(moov) == 0) return std::nullopt;
  const bool fragmented = moov.find_child("mvex") != nullptr;
  const codecs::CodecRegistry& registry = codecs::CodecRegistry::built_in();
  Atom learned_moov("moov");
  std::vector<LearnedTrack> learned;
  bool video_seen = false;
  bool timing_shown = true;
  std::string left_out;  // the first sound whose settings do not read
  for (const Atom& child : moov.children) {
    if (child.type_code != FourCC("trak")) {
      // The movie header and, for a fragmented recording, its movie-extends box; nothing else
      // (user data, meta) is needed to rebuild the media.
      if (child.type_code == FourCC("mvhd") || child.type_code == FourCC("mvex"))
        learned_moov.children.push_back(child);
      continue;
    }
    const TrackView view = TrackView::read(child);
    if (view.handler != FourCC("vide") && view.handler != FourCC("soun")) continue;
    const bool video = view.handler == FourCC("vide");
    const auto entry = first_sample_entry(child);
    const bool readable = view.duration_timescale() > 0 && view.track_id && entry &&
                          (video ? registry.read_video_format(*entry).has_value()
                                 : registry.read_sound_format(*entry).has_value());
    // What the summary calls a sound left out: its coding, or its sample entry's code.
    const auto sound_name = [&] {
      const auto format = entry ? registry.read_sound_format(*entry) : std::nullopt;
      if (format && format->codec) return std::string(format->codec->name());
      return "'" + view.sample_entry.value_or(FourCC("????")).text() + "'";
    };
    if (!readable) {
      // The first video trak is the recording's picture: without its coding there is nothing to
      // rebuild the movie around (rebuilt as sound alone, its pictures would be lost).
      if (video && !video_seen) return std::nullopt;
      if (!video && left_out.empty()) left_out = sound_name();
      continue;
    }
    Atom trak = child;
    OwnTiming timing;
    if (fragmented) {
      // The fragments time the samples; the movie box keeps its tables as they are.
      timing = {0, true};
    } else {
      timing = own_timing(child, view);
      if (!video && timing.delta == 0) {  // its frames' length cannot be shown
        if (left_out.empty()) left_out = sound_name();
        continue;
      }
      if (video && timing.delta == 0) {
        timing.delta =
            std::max<std::uint32_t>(1, view.duration_timescale() / kAssumedPicturesPerSecond);
        timing.shown = false;
      }
      empty_sample_tables(trak);
      // The edits of sound keep its priming; a video's are worked out anew from its pictures.
      if (video) trak.remove_children({"edts"});
    }
    if (video && !video_seen) timing_shown = timing.shown;
    video_seen = video_seen || video;
    learned_moov.children.push_back(std::move(trak));
    learned.push_back({timing.delta});
  }
  if (learned.empty()) return std::nullopt;
  std::vector<Atom> atoms;
  if (top.ftyp) atoms.push_back(*top.ftyp);
  atoms.push_back(std::move(learned_moov));
  OwnSettings settings;
  settings.source = fragmented ? OwnSettingsSource::kInitSegment : OwnSettingsSource::kOwnMovie;
  settings.movie = describe_learned(std::move(atoms), learned);
  settings.video_timing_shown = timing_shown;
  if (!left_out.empty()) {
    settings.sound.finding = deep::SoundFinding::kNotShown;
    settings.sound.coding = left_out;
  }
  return settings;
}

// The file-type box an encoder writes for the coding, where the damaged file's own is lost.
Atom encoder_file_type(const std::string& coding) {
  if (coding == "H.264") return make_file_type("isom", 0x200, {"isom", "iso2", "avc1", "mp41"});
  if (coding == "H.265") return make_file_type("isom", 0x200, {"isom", "iso2", "mp41"});
  return make_file_type("qt  ", 0x200, {"qt  "});
}

// The stretches of [start, end) around the pictures found: before the first, between each two,
// after the last; each with the pictures before it.
std::vector<deep::SoundGap> gaps_around(const deep::VideoSampleList& pictures, std::uint64_t start,
                                        std::uint64_t end) {
  std::vector<deep::SoundGap> gaps;
  std::uint64_t at = start;
  std::uint64_t before = 0;
  for (const deep::VideoSample& picture : pictures) {
    if (picture.offset > at) gaps.push_back({{at, picture.offset}, before});
    at = std::max(at, picture.offset + picture.size);
    ++before;
  }
  if (end > at) gaps.push_back({{at, end}, before});
  return gaps;
}

// The stretch of media data walked to choose how to find the pictures.
constexpr std::uint64_t kProbeWalkBytes = 4ull * 1024 * 1024;

// What a walk found, counted in bytes: the pictures' and the sound's.
std::uint64_t found_bytes(const deep::WalkResult& walked) {
  std::uint64_t bytes = 0;
  for (const deep::VideoSample& s : walked.video)
    bytes += s.size;
  for (const deep::SoundSample& s : walked.sound)
    bytes += s.size;
  return bytes;
}

// A walk that stops at the bounds a recorder never reaches: none then.
std::optional<deep::WalkResult> walk_within_bounds(const ByteSource& source, std::uint64_t start,
                                                   std::uint64_t end,
                                                   const deep::WalkConfig& config) {
  try {
    return deep::walk_media(source, start, end, config);
  } catch (const RepairError& error) {
    if (error.code() == ErrorCode::kCancelled) throw;
    return std::nullopt;
  }
}

// The walk that finds the pictures among sound whose settings are not known yet. Pictures that a
// unit of their own starts (most of those between keyframes) are confirmed by the media after
// them, which unknown sound is not; so AAC-LC of each band table and of one or two channels is
// tried as the sound beside them, over the first part of the media, and the one whose frames
// explain the most bytes walks the rest. It only helps find the pictures: the sound's settings are
// measured afterwards from the stretches between them, and none of the tried ones is taken for
// them.
deep::WalkConfig picture_finding_config(const ByteSource& source, std::uint64_t start,
                                        std::uint64_t end, const deep::WalkConfig& video_only) {
  const std::uint64_t probe_end = std::min(end, start + kProbeWalkBytes);
  const auto plain = walk_within_bounds(source, start, probe_end, video_only);
  std::uint64_t best_bytes = plain ? found_bytes(*plain) : 0;
  deep::WalkConfig best = video_only;
  const codecs::CodecRegistry& registry = codecs::CodecRegistry::built_in();
  for (const codecs::BandTableGroup& group : codecs::kBandTableGroups) {
    const unsigned index = group.first_index;
    for (unsigned channels = 1; channels <= 2; ++channels) {
      const Bytes entry = codecs::aac_sample_entry(codecs::aac_lc_config(index, channels), channels,
                                                   codecs::kAacSampleRates[index], {});
      auto format = registry.read_sound_format(entry);
      if (!format) continue;
      deep::WalkConfig config = video_only;
      config.sounds.push_back(std::move(*format));
      config.paces.push_back({codecs::kAacFrameSamples, codecs::kAacSampleRates[index], 0});
      const auto walked = walk_within_bounds(source, start, probe_end, config);
      if (!walked) continue;
      const std::uint64_t bytes = found_bytes(*walked);
      if (bytes > best_bytes) {
        best_bytes = bytes;
        best = std::move(config);
      }
    }
  }
  return best;
}

// From the media data alone: a coding that describes itself, and the sound beside its pictures.
std::optional<OwnSettings> from_media(const std::shared_ptr<InputFile>& file,
                                      const DamagedMedia& media, const TopLevel& top,
                                      const CancelToken* cancel) {
  const std::uint64_t size = file->size();
  const std::uint64_t start = media.payload_start;
  if (start >= size) return std::nullopt;
  const std::uint64_t end = media_data_end(*file, start, size);
  if (end <= start) return std::nullopt;
  const auto video = deep::learn_video(*file, start, end, cancel);
  if (!video || video->timescale == 0 || video->sample_delta == 0) return std::nullopt;

  NewTrack video_track;
  video_track.track_id = 1;
  video_track.handler = FourCC("vide");
  video_track.timescale = video->timescale;
  video_track.sample_entry = video->sample_entry;
  video_track.width = video->width;
  video_track.height = video->height;
  video_track.with_edit_list = true;
  const Atom video_trak = make_trak(video_track);

  // The pictures, found with the learned coding alone, place the sound: it lies between them.
  deep::WalkTraks traks;
  traks.video = &video_trak;
  auto config = deep::learn_walk_config(traks);
  if (!config) return std::nullopt;
  config->cancel = cancel;
  config->untold_media_between = true;
  const std::uint64_t walk_end = std::min(end, start + kLearningWalkBytes);
  const deep::WalkConfig finding = picture_finding_config(*file, start, walk_end, *config);
  const auto found = walk_within_bounds(*file, start, walk_end, finding);
  if (!found || found->video.empty()) return std::nullopt;
  const deep::WalkResult& walked = *found;
  const double picture_seconds =
      video->timing_shown ? static_cast<double>(video->sample_delta) / video->timescale : 0.0;
  deep::LearnedSound sound =
      deep::learn_sound(*file, gaps_around(walked.video, start, walk_end), picture_seconds, cancel);

  Atom moov("moov");
  std::vector<LearnedTrack> learned{{video->sample_delta}};
  const bool with_sound = sound.finding == deep::SoundFinding::kShown && sound.sample_rate > 0 &&
                          sound.frame_duration > 0 && sound.sample_entry.type_code != FourCC();
  moov.children.push_back(make_movie_header(kMovieTimescale, with_sound ? 3 : 2));
  moov.children.push_back(video_trak);
  if (with_sound) {
    NewTrack sound_track;
    sound_track.track_id = 2;
    sound_track.handler = FourCC("soun");
    sound_track.timescale = sound.sample_rate;
    sound_track.sample_entry = sound.sample_entry;
    moov.children.push_back(make_trak(sound_track));
    learned.push_back({sound.frame_duration});
  } else if (sound.finding == deep::SoundFinding::kShown) {
    // Said to be shown but without what a track needs: not shown.
    sound.finding = deep::SoundFinding::kNotShown;
  }
  std::vector<Atom> atoms;
  atoms.push_back(top.ftyp ? *top.ftyp : encoder_file_type(video->coding));
  atoms.push_back(std::move(moov));
  OwnSettings settings;
  settings.source = OwnSettingsSource::kMedia;
  settings.movie = describe_learned(std::move(atoms), learned);
  settings.video_coding = video->coding;
  settings.video_timing_shown = video->timing_shown;
  settings.sound = std::move(sound);
  return settings;
}

}  // namespace

OwnSettings learn_own_settings(const std::string& damaged_path, const DamagedMedia& media,
                               const CancelToken* cancel) {
  if (!path_exists(damaged_path)) return {};
  const auto file = InputFile::open(damaged_path);
  if (cancel) cancel->throw_if_cancelled();
  const TopLevel top = read_top_level(file, cancel);
  try {
    if (top.moov)
      if (auto settings = from_own_movie(top)) return std::move(*settings);
  } catch (const RepairError& error) {
    // A movie box that cannot be described (a media header too short for its time scale) gives
    // no settings; the media data may still.
    if (error.code() == ErrorCode::kCancelled) throw;
  }
  if (cancel) cancel->throw_if_cancelled();
  if (auto settings = from_media(file, media, top, cancel)) return std::move(*settings);
  return {};
}

}  // namespace norvante
