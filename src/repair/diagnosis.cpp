#include "repair/diagnosis.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "io/byte_stream.h"
#include "io/bytes.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/zeros.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"
#include "repair/damaged_media.h"
#include "repair/errors.h"
#include "repair/frame_scan/frame_scan.h"
#include "repair/header_restoration.h"
#include "repair/messages.h"
#include "repair/own_settings.h"
#include "repair/reference.h"
#include "repair/reference_guided/reference_guided.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"

namespace norvante {

namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;
constexpr std::size_t kBoxHeader = 8;
constexpr std::size_t kLargeBoxHeader = 16;
// A chain of this many length-prefixed units, each ending where the next begins, is taken for NAL
// units; shorter ones come up by chance in other data.
constexpr int kMinUnitChain = 3;
constexpr std::uint32_t kMaxUnitLength = 16 * 1024 * 1024;
constexpr std::size_t kAdtsHeader = 7;
constexpr unsigned kAdtsSampleRates = 13;

bool printable_type(const std::uint8_t* type) {
  return std::all_of(type, type + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// ---- Zeros and holes.

// Collects the stretches of zeros of at least kMinZeroRun bytes, holes included, in file order;
// adjacent ones (a hole after zeros) are merged.
class ZeroCollector {
 public:
  explicit ZeroCollector(Diagnosis& diagnosis) : d_(diagnosis) {}
  void add(std::uint64_t begin, std::uint64_t end, bool hole) {
    if (end <= begin) return;
    if (open_ && open_->end == begin) {
      open_->end = end;
      open_->hole = open_->hole && hole;
      if (hole) holes_ += end - begin;
      return;
    }
    close();
    open_ = ZeroStretch{begin, end, hole};
    if (hole) holes_ += end - begin;
  }
  void close() {
    if (!open_) return;
    const ZeroStretch run = *open_;
    open_.reset();
    if (run.end - run.begin < kMinZeroRun && !run.hole) {
      holes_ = 0;
      return;
    }
    ++d_.zero_stretch_count;
    d_.zero_bytes += run.end - run.begin;
    d_.hole_bytes += holes_;
    holes_ = 0;
    if (d_.zero_stretches.size() < kListedZeroStretches) d_.zero_stretches.push_back(run);
  }

 private:
  Diagnosis& d_;
  std::optional<ZeroStretch> open_;
  std::uint64_t holes_ = 0;  // hole bytes of the open stretch
};

// One pass over the file: the holes the file system reports, and the runs of zeros in its data.
void find_zero_stretches(const InputFile& file, std::uint64_t size, Diagnosis& d,
                         const CancelToken* cancel) {
  ZeroCollector zeros(d);
  Bytes block(kReadBlock);
  std::uint64_t pos = 0;
  while (pos < size) {
    if (cancel) cancel->throw_if_cancelled();
    const std::uint64_t data = std::min(size, std::max(pos, file.next_data(pos)));
    if (data > pos) {
      zeros.add(pos, data, true);
      pos = data;
      continue;
    }
    std::uint64_t data_end = file.next_hole(pos);
    if (data_end <= pos || data_end > size) data_end = size;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, data_end - pos));
    const std::size_t got = file.read_at(pos, std::span(block).first(want));
    if (got == 0) break;
    std::size_t i = 0;
    while (i < got) {
      const std::size_t run = zero_run_length(block.data() + i, got - i);
      if (run > 0) {
        zeros.add(pos + i, pos + i + run, false);
        i += run;
        continue;
      }
      zeros.close();
      const auto* next =
          static_cast<const std::uint8_t*>(std::memchr(block.data() + i, 0, got - i));
      i = next ? static_cast<std::size_t>(next - block.data()) : got;
    }
    pos += got;
  }
  zeros.close();
}

// Whether [begin, end) lies inside one listed or counted stretch of zeros. Only the listed ones are
// known by position, so a zeroed body past them is not seen as such.
bool inside_zeros(const Diagnosis& d, std::uint64_t begin, std::uint64_t end) {
  return std::any_of(d.zero_stretches.begin(), d.zero_stretches.end(),
                     [&](const ZeroStretch& z) { return z.begin <= begin && end <= z.end; });
}

// ---- The top level.

// How many bytes from pos on are zeros or in holes.
std::uint64_t zero_extent(const InputFile& file, std::uint64_t pos, std::uint64_t size) {
  const std::uint64_t from = pos;
  Bytes block(kReadBlock);
  while (pos < size) {
    const std::uint64_t data = std::min(size, std::max(pos, file.next_data(pos)));
    if (data > pos) {
      pos = data;
      continue;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, size - pos));
    const std::size_t got = file.read_at(pos, std::span(block).first(want));
    if (got == 0) break;
    const std::size_t run = zero_run_length(block.data(), got);
    pos += run;
    if (run < got) break;
  }
  return std::min(pos, size) - from;
}

// How well a box header that a walk would go on from fits at pos: 0 when none can begin there
// (no printable type, a size below its header), 1 for a box that runs past the end of the file, 2
// for one that runs to the end by a size of 0, 3 for one that ends at the end of the file or where
// another such header begins.
int box_fit_at(const InputFile& file, std::uint64_t pos, std::uint64_t size) {
  std::array<std::uint8_t, kLargeBoxHeader> head{};
  const std::size_t got = file.read_at(pos, head);
  if (got < kBoxHeader || !printable_type(head.data() + 4)) return 0;
  std::uint64_t declared = be::read_u32(head.data());
  std::uint64_t header = kBoxHeader;
  if (declared == 0) return 2;
  if (declared == 1) {
    if (got < kLargeBoxHeader) return 0;
    declared = be::read_u64(head.data() + 8);
    header = kLargeBoxHeader;
  }
  if (declared < header) return 0;
  if (declared == size - pos) return 3;
  if (declared > size - pos) return 1;
  std::array<std::uint8_t, kBoxHeader> next{};
  return file.read_at(pos + declared, next) == next.size() && printable_type(next.data() + 4) ? 3
                                                                                              : 0;
}

void walk_top_level(const InputFile& file, std::uint64_t size, Diagnosis& d) {
  std::uint64_t pos = 0;
  while (pos < size) {
    if (d.boxes.size() == kListedBoxes) {
      d.more_boxes = true;
      return;
    }
    DiagnosedBox box;
    box.offset = pos;
    std::array<std::uint8_t, kLargeBoxHeader> head{};
    const std::size_t got = file.read_at(pos, head);
    const bool zero_header =
        got >= kBoxHeader &&
        std::all_of(head.begin(), head.begin() + kBoxHeader, [](std::uint8_t b) { return b == 0; });
    if (zero_header) {
      // Zeros where a header should be: the stretch of zeros there, and the walk goes on after it.
      box.state = DiagnosedBox::State::kZeroed;
      box.size = zero_extent(file, pos, size);
      // The run may have taken in the leading zeros of the next box's size field: the header
      // that fits best in the last four bytes of the run, the first of those that fit as well.
      const std::uint64_t run_end = pos + box.size;
      int best = 0;
      for (std::uint64_t at = run_end - std::min<std::uint64_t>(4, box.size); at < run_end; ++at)
        if (const int fit = box_fit_at(file, at, size); fit > best) {
          best = fit;
          box.size = at - pos;
        }
      box.declared = box.size;
      d.boxes.push_back(box);
      pos += box.size;
      continue;
    }
    std::uint64_t declared = got >= kBoxHeader ? be::read_u32(head.data()) : 0;
    std::uint64_t header = kBoxHeader;
    if (got >= kBoxHeader && declared == 1) {
      if (got < kLargeBoxHeader)
        declared = 0;  // no room for the 64-bit size
      else {
        declared = be::read_u64(head.data() + 8);
        header = kLargeBoxHeader;
      }
    } else if (got >= kBoxHeader && declared == 0) {
      declared = size - pos;  // to the end of the file
    }
    if (got < kBoxHeader || declared < header || !printable_type(head.data() + 4)) {
      box.state = DiagnosedBox::State::kUnreadable;
      box.size = size - pos;
      box.declared = box.size;
      d.boxes.push_back(box);
      return;
    }
    box.type = FourCC::from_bytes(head.data() + 4);
    box.declared = declared;
    if (declared > size - pos) {
      box.state = DiagnosedBox::State::kCut;
      box.size = size - pos;
      d.boxes.push_back(box);
      return;
    }
    box.size = declared;
    box.state = declared > header && inside_zeros(d, pos + header, pos + declared) &&
                        declared - header >= kMinZeroRun
                    ? DiagnosedBox::State::kZeroed
                    : DiagnosedBox::State::kWhole;
    d.boxes.push_back(box);
    pos += declared;
  }
}

// ---- Frames by their own syntax.

// The number of length-prefixed units in the chain at p (0 when it is shorter than kMinUnitChain).
std::size_t unit_chain_end(const Bytes& data, std::size_t p, std::uint64_t& units) {
  std::size_t at = p;
  std::uint64_t count = 0;
  while (at + 5 <= data.size()) {
    const std::uint32_t length = be::read_u32(data.data() + at);
    if (length < 2 || length > kMaxUnitLength || length > data.size() - at - 4) break;
    if ((data[at + 4] & 0x80) != 0) break;  // the forbidden bit of a NAL unit header
    at += 4 + length;
    ++count;
  }
  if (count < kMinUnitChain) return p;
  units = count;
  return at;
}

// An ADTS header at p: its frame length, or 0.
std::size_t adts_frame_at(const Bytes& data, std::size_t p) {
  if (p + kAdtsHeader > data.size()) return 0;
  const std::uint8_t* h = data.data() + p;
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0;  // sync word, layer 0
  if (((h[2] >> 2) & 0x0F) >= kAdtsSampleRates) return 0;
  const std::size_t length = ((h[3] & 0x03u) << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
  const std::size_t header = (h[1] & 0x01) ? kAdtsHeader : kAdtsHeader + 2;
  return length > header ? length : 0;
}

// The end of a run of ADTS frames at p, each followed by another (or by the end of the data); p
// when there are fewer than two.
std::size_t adts_run_end(const Bytes& data, std::size_t p, std::uint64_t& frames) {
  std::size_t at = p;
  std::uint64_t count = 0;
  while (const std::size_t length = adts_frame_at(data, at)) {
    if (length > data.size() - at) break;
    at += length;
    ++count;
  }
  if (count < 2) return p;
  frames = count;
  return at;
}

SelfDescribedFrames recognise_by_syntax(const InputFile& file, std::uint64_t start,
                                        std::uint64_t end, std::uint64_t bound,
                                        const CancelToken* cancel) {
  SelfDescribedFrames found;
  if (end <= start) return found;
  Bytes data(static_cast<std::size_t>(std::min<std::uint64_t>(end - start, bound)));
  data.resize(file.read_at(start, data));
  found.looked_at = data.size();
  std::size_t p = 0;
  while (p + 4 <= data.size()) {
    if (cancel && p % kReadBlock == 0) cancel->throw_if_cancelled();
    std::uint64_t count = 0;
    if (const std::size_t after = unit_chain_end(data, p, count); after > p) {
      found.length_prefixed_units += count;
      p = after;
      continue;
    }
    if (const std::size_t after = adts_run_end(data, p, count); after > p) {
      found.adts_frames += count;
      p = after;
      continue;
    }
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1 && (data[p + 3] & 0x80) == 0 &&
        data[p + 3] != 0) {
      ++found.start_codes;
      p += 4;
      continue;
    }
    ++p;
  }
  return found;
}

// ---- The methods.

MethodRefusal restoration_refusal(RestorationRefusal refusal) {
  switch (refusal) {
    case RestorationRefusal::kNone:
      return MethodRefusal::kNone;
    case RestorationRefusal::kTooSmall:
      return MethodRefusal::kFileTooSmall;
    case RestorationRefusal::kNoMovie:
      return MethodRefusal::kNoMovie;
    case RestorationRefusal::kPatchGivesNoMovie:
      return MethodRefusal::kPatchGivesNoMovie;
    case RestorationRefusal::kFragmentsBroken:
      return MethodRefusal::kFragmentsBroken;
    case RestorationRefusal::kTablesPastEnd:
      return MethodRefusal::kTablesPastEnd;
    case RestorationRefusal::kTablesEmpty:
      return MethodRefusal::kTablesEmpty;
  }
  return MethodRefusal::kNoMovie;
}

// The movie's duration in seconds from the movie header of a movie box's bytes.
std::optional<double> movie_seconds(const Atom& moov) {
  const Atom* mvhd = moov.find_child("mvhd");
  if (!mvhd) return std::nullopt;
  const auto timescale = header_timescale(*mvhd);
  const ByteView payload = mvhd->data.view();
  if (!timescale || *timescale == 0 || payload.empty()) return std::nullopt;
  std::uint64_t duration = 0;
  if (payload[0] == 1) {
    if (payload.size() < 32) return std::nullopt;
    duration = be::read_u64(payload.data() + 24);
  } else {
    if (payload.size() < 20) return std::nullopt;
    duration = be::read_u32(payload.data() + 16);
  }
  return static_cast<double>(duration) / *timescale;
}

MethodDiagnosis judge_header_restoration(const std::shared_ptr<InputFile>& file, Diagnosis& d,
                                         const CancelToken* cancel) {
  MethodDiagnosis verdict;
  verdict.method = MethodId::kHeaderRestoration;
  const RestorationPlan plan = plan_header_restoration(file, cancel);
  verdict.refusal = restoration_refusal(plan.refusal);
  verdict.applies = plan.applies();
  if (!verdict.applies) return verdict;
  verdict.kept_bytes = plan.size;
  verdict.tables_trimmed = plan.trim.verdict == MovieTrim::Verdict::kTrimmed;
  verdict.samples_kept = plan.trim.samples_kept;
  verdict.samples_dropped = plan.trim.samples_dropped;
  // The recording's length as the index that would be written gives it.
  std::optional<double> seconds;
  if (verdict.tables_trimmed) {
    BytesStream stream(plan.trim.moov);
    const std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
    if (const Atom* moov = MP4Parser::find_moov(atoms)) seconds = movie_seconds(*moov);
  } else {
    FileStream stream(file, plan.patch);
    const std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
    if (const Atom* moov = MP4Parser::find_moov(atoms)) seconds = movie_seconds(*moov);
  }
  if (seconds) {
    verdict.seconds = *seconds;
    d.recognisable = RecognisableTime{0.0, *seconds, RecognisableTime::Source::kOwnIndex};
  }
  return verdict;
}

// The refusal for a method that works from the reference, when the reference cannot serve it.
std::optional<MethodRefusal> reference_refusal(const Diagnosis& d, const ReferenceMovie* reference,
                                               bool needs_video) {
  if (d.reference_path.empty()) return MethodRefusal::kNoReference;
  if (!reference) return MethodRefusal::kReferenceUnusable;
  if (needs_video && !reference->video) return MethodRefusal::kReferenceNoVideo;
  return std::nullopt;
}

// The short deep walk with the reference's codings, told about its tracks as deep repair tells
// it (a recording of sound alone has no video trak); none when the coding cannot be walked.
std::optional<deep::WalkResult> walk_with_reference(const ReferenceMovie& reference,
                                                    const InputFile& file, std::uint64_t start,
                                                    std::uint64_t end, const CancelToken* cancel) {
  deep::WalkTraks traks;
  for (const TrackInfo& track : reference.tracks) {
    if (!track.trak_atom) continue;
    if (&track == reference.video)
      traks.video = track.trak_atom;
    else if (track.handler_type == FourCC("vide"))
      traks.more_videos.push_back(track.trak_atom);
    else if (track.handler_type == FourCC("soun"))
      traks.sounds.push_back(track.trak_atom);
    else
      traks.others.push_back(track.trak_atom);
  }
  auto config = deep::learn_walk_config(traks);
  if (!config) return std::nullopt;
  config->cancel = cancel;
  return deep::walk_media(file, start, end, *config);
}

// What the diagnosis tells of the settings learned from the damaged file.
OwnSettingsDiagnosis describe_own_settings(const OwnSettings& own) {
  OwnSettingsDiagnosis described;
  described.source = own.source;
  if (own.movie)
    for (const TrackInfo& track : own.movie->tracks)
      described.tracks.push_back({track.handler_type, track.codec_type, track.timescale});
  described.video_coding = own.video_coding;
  described.video_timing_shown = own.video_timing_shown;
  described.sound = own.sound.finding;
  described.sound_coding = own.sound.coding;
  if (own.sound.finding == deep::SoundFinding::kShown) {
    described.sound_rate = own.sound.sample_rate;
    described.sound_channels = own.sound.channels;
  }
  return described;
}

// The time of so many pictures; 0 for a recording without video (its time is not told).
double picture_seconds(const TrackInfo* video, std::uint64_t pictures) {
  if (!video || video->timescale == 0) return 0.0;
  return static_cast<double>(pictures) * video->default_sample_delta / video->timescale;
}

}  // namespace

const MethodDiagnosis* Diagnosis::verdict_of(MethodId method) const {
  for (const MethodDiagnosis& verdict : methods)
    if (verdict.method == method) return &verdict;
  return nullptr;
}

bool Diagnosis::deep_repair_without_reference() const {
  if (!own_settings || own_settings->source == OwnSettingsSource::kNone) return false;
  const MethodDiagnosis* deep = verdict_of(MethodId::kDeepRepair);
  return deep && (deep->applies || deep->refusal == MethodRefusal::kNeedsDeepOption);
}

bool Diagnosis::reference_needed() const {
  if (!own_settings || own_settings->source != OwnSettingsSource::kNone) return false;
  const MethodDiagnosis* restoration = verdict_of(MethodId::kHeaderRestoration);
  return !(restoration && restoration->applies);
}

Diagnosis diagnose(const std::string& damaged_path, const std::string& reference_path,
                   bool deep_repair, const CancelToken* cancel, std::uint64_t walk_bytes) {
  Diagnosis d;
  d.walk_bytes = walk_bytes;
  d.damaged_path = damaged_path;
  d.reference_path = reference_path;
  d.deep_requested = deep_repair;
  const auto file = InputFile::open(damaged_path);
  const std::uint64_t size = file->size();
  d.size = size;

  find_zero_stretches(*file, size, d, cancel);
  walk_top_level(*file, size, d);
  d.payload_start = locate_payload_start(*file, size);
  d.media_end = media_data_end(*file, d.payload_start, size);
  {
    std::array<std::uint8_t, 4> tag{};
    const auto tag_at = [&](std::uint64_t pos) {
      return pos < size && file->read_at(pos, tag) == tag.size() &&
             std::memcmp(tag.data(), "mdat", 4) == 0;
    };
    d.media_header_found = (d.payload_start >= 8 && tag_at(d.payload_start - 4)) ||
                           (d.payload_start >= 16 && tag_at(d.payload_start - 12));
  }
  const std::uint64_t media_start = std::min(d.payload_start, size);
  const std::uint64_t media_end = std::max(media_start, d.media_end);
  const std::uint64_t walk_end = std::min(media_end, media_start + walk_bytes);
  const bool partial = walk_end < media_end;
  d.self_described = recognise_by_syntax(*file, media_start, media_end, walk_bytes, cancel);

  // The reference, read as the pipeline reads it.
  std::unique_ptr<ReferenceMovie> reference;
  if (!reference_path.empty()) {
    try {
      reference = extract_reference_metadata(reference_path);
      if (!reference->video && !reference->sound) {
        reference.reset();
        d.reference_problem = messages::error_text(ErrorCode::kNoVideoTrack, {});
      }
    } catch (const RepairError& error) {
      if (error.code() == ErrorCode::kCancelled) throw;
      d.reference_problem = messages::describe_failure_in_spanish(error);
    } catch (const FileError& error) {
      d.reference_problem = messages::describe_failure_in_spanish(error);
    }
  }

  // Header restoration needs no reference.
  d.methods.push_back(judge_header_restoration(file, d, cancel));

  // Without a reference, the settings the damaged file holds of its own, as deep repair learns
  // them.
  OwnSettings own;
  if (reference_path.empty()) {
    DamagedMedia damaged;
    damaged.size = size;
    damaged.payload_start = d.payload_start;
    damaged.payload_size =
        static_cast<std::int64_t>(size) - static_cast<std::int64_t>(d.payload_start);
    own = learn_own_settings(damaged_path, damaged, cancel);
    if (own.source != OwnSettingsSource::kNone && !own.movie) own.source = OwnSettingsSource::kNone;
    d.own_settings = describe_own_settings(own);
  }

  // Deep repair: the short walk, also when it was not asked for, to say what it would find.
  MethodDiagnosis deep;
  deep.method = MethodId::kDeepRepair;
  deep.partial = partial;
  const ReferenceMovie* walked_movie = reference.get();
  std::optional<ReferenceFrames>* frames_found = &d.with_reference;
  std::optional<MethodRefusal> deep_refusal = reference_refusal(d, reference.get(), false);
  if (d.own_settings) {
    deep_refusal.reset();
    walked_movie = own.movie.get();
    frames_found = &d.own_settings->frames;
    if (!walked_movie) deep_refusal = MethodRefusal::kReferenceNeeded;
  }
  if (deep_refusal) {
    deep.refusal = *deep_refusal;
  } else if (const auto walked =
                 walk_with_reference(*walked_movie, *file, media_start, walk_end, cancel)) {
    ReferenceFrames frames;
    frames.walked_bytes = walk_end - media_start;
    frames.explained_bytes =
        frames.walked_bytes - std::min(frames.walked_bytes, walked->skipped_bytes);
    frames.pictures = walked->video.size();
    frames.keyframes = walked->keyframes;
    frames.sound_frames = walked->sound.size();
    frames.seconds = picture_seconds(walked_movie->video, frames.pictures);
    frames.whole_media = !partial;
    *frames_found = frames;
    deep.video_frames = frames.pictures;
    deep.keyframes = frames.keyframes;
    deep.sound_frames = frames.sound_frames;
    deep.seconds = frames.seconds;
    deep.kept_bytes = frames.explained_bytes;
    if (frames.pictures == 0) {
      deep.refusal = MethodRefusal::kNoPictureFound;
    } else {
      deep.applies = deep_repair;
      if (!deep_repair) deep.refusal = MethodRefusal::kNeedsDeepOption;
      if (!d.recognisable) {
        RecognisableTime time{0.0, frames.seconds, RecognisableTime::Source::kWalk};
        if (partial && frames.walked_bytes > 0) {
          time.last_seconds = frames.seconds * static_cast<double>(media_end - media_start) /
                              static_cast<double>(frames.walked_bytes);
          time.source = RecognisableTime::Source::kWalkEstimated;
        }
        d.recognisable = time;
      }
    }
  } else {
    deep.refusal = MethodRefusal::kCodingNotWalkable;
  }
  d.methods.push_back(deep);

  // Reference-guided reconstruction, decided as the method decides it.
  MethodDiagnosis guided;
  guided.method = MethodId::kReferenceGuided;
  if (const auto refusal = reference_refusal(d, reference.get(), false)) {
    guided.refusal = *refusal;
  } else {
    DamagedMedia damaged;
    damaged.size = size;
    damaged.payload_start = d.payload_start;
    damaged.payload_size =
        static_cast<std::int64_t>(size) - static_cast<std::int64_t>(d.payload_start);
    const ReferenceGuidedPlan plan = plan_reference_guided(
        *reference, reference->video, reference->sound, damaged_path, damaged, cancel);
    if (plan.layout) {
      guided.applies = true;
      guided.video_frames = plan.layout->video_samples;
      guided.sound_frames = plan.layout->sound_samples;
      guided.kept_bytes = plan.layout->kept_total;
      guided.seconds = picture_seconds(reference->video, plan.layout->video_samples);
    } else {
      guided.refusal = plan.refusal == GuidedRefusal::kLayoutDiffers ? MethodRefusal::kLayoutDiffers
                                                                     : MethodRefusal::kNothingFits;
    }
  }
  d.methods.push_back(guided);

  // The frame scan over the stretch the walk read (the whole payload when it is short).
  MethodDiagnosis scan;
  scan.method = MethodId::kFrameScan;
  if (const auto refusal = reference_refusal(d, reference.get(), true)) {
    scan.refusal = *refusal;
  } else {
    const std::uint64_t scan_end = partial ? walk_end : size;
    scan.partial = scan_end < size;
    try {
      const FrameScanFinding found =
          find_frame_samples(*file, *reference->video, d.payload_start, scan_end, cancel);
      scan.video_frames = found.samples.size();
      scan.keyframes = found.samples.keyframes();
      scan.kept_bytes = found.samples.payload_size();
      scan.seconds = picture_seconds(reference->video, scan.video_frames);
      if (found.failure == ErrorCode::kNoFramesFound)
        scan.refusal = MethodRefusal::kNoFramesFound;
      else if (found.failure == ErrorCode::kNoKeyframeFound)
        scan.refusal = MethodRefusal::kNoKeyframeFound;
      scan.applies = !found.failure;
      if (scan.applies && !d.recognisable)
        d.recognisable = RecognisableTime{0.0, scan.seconds, RecognisableTime::Source::kScan};
    } catch (const RepairError& error) {
      if (error.code() != ErrorCode::kUnsupportedCodec) throw;
      scan.refusal = MethodRefusal::kUnsupportedCodec;
    }
  }
  d.methods.push_back(scan);

  for (const MethodDiagnosis& verdict : d.methods)
    if (verdict.applies) {
      d.chosen = verdict.method;
      break;
    }
  return d;
}

}  // namespace norvante
