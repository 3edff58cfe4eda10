#include "repair/frame_scan/frame_scan.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "codecs/h264/h264.h"
#include "io/file_error.h"
#include "isobmff/generated_table.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_writer.h"
#include "repair/damaged_media.h"
#include "repair/errors.h"
#include "repair/rebuilt_file.h"
#include "repair/track_verdicts.h"

namespace norvante {

namespace {

// The damaged payload is read 4 MiB at a time.
constexpr std::size_t kScanWindow = 4 * 1024 * 1024;
// The movie time scale that the rebuilt durations assume: thousandths of a second.
constexpr double kMovieTicksPerSecond = 1000.0;
// 2^64: the first value a 64-bit duration field cannot hold.
constexpr double kDurationFieldLimit = 18446744073709551616.0;

// The trak that receives the rebuilt tables: the first video trak of the movie box.
Atom& video_trak_of(Atom& moov) {
  for (Atom& child : moov.children)
    if (child.type_code == FourCC("trak") && handler_type_of(child) == FourCC("vide")) return child;
  throw RepairError(ErrorCode::kMovieNoVideoTrack);
}

// The timecode trak a rebuilt movie box kept, or null.
Atom* timecode_trak_of(Atom& moov) {
  for (Atom& child : moov.children)
    if (child.type_code == FourCC("trak") && handler_type_of(child) == FourCC("tmcd"))
      return &child;
  return nullptr;
}

Atom& sample_table_or_throw(Atom& video_trak) {
  Atom* stbl = sample_table_of(video_trak);
  if (!stbl) throw RepairError(ErrorCode::kVideoTrackNoSampleTable);
  return *stbl;
}

// The samples as the track's writer reads them: one table sample each, of the video track's
// delta. The list shares its storage with the caller's.
std::shared_ptr<const SampleSequence> scanned_sequence(const FrameSampleList& samples,
                                                       std::uint32_t sample_delta) {
  return sample_sequence(samples, [sample_delta](const FrameSample& sample) {
    TrackSample described;
    described.offset = sample.offset;
    described.size = sample.size;
    described.duration = sample_delta;
    described.sync = sample.is_keyframe;
    return described;
  });
}

// One sample per chunk, the keyframes listed (the first sample when there is none, so that a
// player has a place to start).
TableForm scanned_form(const FrameSampleList& samples) {
  TableForm form;
  form.table_samples = samples.size();
  form.chunk_per_sample = true;
  form.sync = TableForm::Sync::kListedOrFirst;
  return form;
}

// The list of samples given one by one; their track ids play no part in the output.
FrameSampleList list_of(const std::vector<FrameSample>& samples) {
  FrameSampleList list;
  for (const FrameSample& sample : samples)
    list.append(sample.offset, sample.size, sample.is_keyframe);
  return list;
}

// The movie duration in thousandths of a second. The quotient is taken in double precision before
// the scaling and the truncation, so 969 samples of 3000 ticks at 90000 give 32299, not 32300.
std::uint64_t movie_duration_of(std::uint64_t total_ticks, std::uint32_t timescale) {
  const double movie_seconds = static_cast<double>(total_ticks) / static_cast<double>(timescale);
  const double movie_ticks = std::trunc(movie_seconds * kMovieTicksPerSecond);
  if (!(movie_ticks < kDurationFieldLimit)) throw RepairError(ErrorCode::kMovieDurationTooLarge);
  return static_cast<std::uint64_t>(movie_ticks);
}

// The NAL-unit coding the scan looks for. A reference that names no coding is scanned as H.264,
// the commonest one; one whose coding is not NAL-unit video (ProRes, Motion JPEG, a code the
// registry does not know) has nothing the scan could find, and the repair fails naming it.
const codecs::VideoCodec& scanned_coding(const TrackInfo& video_track) {
  const codecs::VideoCodec* codec = video_track.video_codec;
  if (codec && codec->framing() == codecs::VideoFraming::kNalUnits) return *codec;
  if (video_track.codec_type)
    throw RepairError(ErrorCode::kUnsupportedCodec,
                      ErrorFigures::of_name(video_track.codec_type->text()));
  return codecs::h264_codec();
}

// A parser of the reference's stream, which knows its parameter sets; none when the reference's
// coding is not the one scanned or its sample entry cannot be read.
std::unique_ptr<codecs::NalParser> units_of(const TrackInfo& video_track,
                                            const codecs::VideoCodec& coding) {
  if (video_track.video_codec != &coding || !video_track.trak_atom) return nullptr;
  const auto entry = first_sample_entry(*video_track.trak_atom);
  const auto format = entry ? coding.read_format(*entry) : std::nullopt;
  if (!format) return nullptr;
  return coding.make_parser(*format);
}

// A unit longer than this many times the reference's largest sample is not taken on its length
// alone: a recording of the same settings makes no such unit, while a length read inside sound or
// other data commonly reaches that far.
constexpr std::uint64_t kTrustedUnitFactor = 8;

// The longest unit taken on its length alone: kTrustedUnitFactor times the reference's largest
// video sample, or any when the reference's sizes are unknown.
std::uint64_t trusted_unit_length_of(const TrackInfo& video_track) {
  if (!video_track.trak_atom) return kEveryUnitLengthTrusted;
  const std::uint64_t largest = largest_sample_size_of(*video_track.trak_atom);
  return largest > 0 ? largest * kTrustedUnitFactor : kEveryUnitLengthTrusted;
}

// No sample of the scan is longer: its size fits a 32-bit table entry with room to spare.
constexpr std::uint64_t kMaxSampleBytes = 20 * 1024 * 1024;
// Bytes read of a unit to tell where it stands in its picture: its length or start code, its
// header and its slice header, with room to spare.
constexpr std::size_t kUnitHeadBytes = 4 + 2 + codecs::kSliceHeaderBytes + 32;
// A start code is at most four bytes: 00 00 00 01.
constexpr std::size_t kLongStartCode = 4;

// The first unit of a scanned sample as the stream's parser reads it: the sample is one unit
// behind its 4-byte length (the length-prefix pass) or begins with a start code (the start-code
// pass), which length_prefixed tells. Parameter sets read whole are learned. None when the parser
// refuses it.
std::optional<codecs::NalUnit> first_unit_of(const ByteSource& damaged, std::uint64_t offset,
                                             std::uint64_t size, codecs::NalParser& parser,
                                             Bytes& buffer, bool& length_prefixed) {
  length_prefixed = false;
  buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kUnitHeadBytes)));
  buffer.resize(damaged.read_at(offset, buffer));
  if (buffer.size() < 5) return std::nullopt;
  std::size_t header = 0;
  std::uint64_t unit_size = 0;
  if (be::read_u32(buffer.data()) + std::uint64_t{4} == size) {
    header = 4;
    unit_size = size - 4;
    length_prefixed = true;
  } else {
    // 00 00 01 or 00 00 00 01; the unit runs to the sample's end at most.
    while (header < kLongStartCode && header < buffer.size() && buffer[header] == 0)
      ++header;
    if (header < 2 || header >= buffer.size() || buffer[header] != 1) return std::nullopt;
    ++header;
    unit_size = size - header;
  }
  if (header >= buffer.size()) return std::nullopt;
  if (!parser.vcl_header(buffer[header]) && unit_size <= codecs::kMaxParameterSetBytes &&
      unit_size > buffer.size() - header) {
    // Other units are judged whole.
    buffer.resize(static_cast<std::size_t>(header + unit_size));
    buffer.resize(damaged.read_at(offset, buffer));
  }
  const std::size_t available = buffer.size() - header;
  const auto unit = parser.inspect(buffer.data() + header, available, unit_size);
  if (unit && unit->parameter_set && available == unit_size)
    parser.learn(buffer.data() + header, available);
  return unit;
}

// Whether a unit that goes on with the picture begins at offset: a 4-byte length and a slice that
// is not its picture's first, the rest of a picture whose scanned units end before it.
bool picture_goes_on_at(const ByteSource& damaged, std::uint64_t offset, codecs::NalParser& parser,
                        Bytes& buffer) {
  buffer.resize(kUnitHeadBytes);
  buffer.resize(damaged.read_at(offset, buffer));
  if (buffer.size() < 5) return false;
  const std::uint32_t length = be::read_u32(buffer.data());
  if (length < 2 || !parser.vcl_header(buffer[4])) return false;
  const auto unit = parser.inspect(buffer.data() + 4, buffer.size() - 4, length);
  return unit && unit->vcl && !unit->first_in_picture;
}

// A picture being gathered from the scanned units.
struct PictureRun {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool keyframe = false;
  bool has_slice = false;
  bool has_first_slice = false;
  bool length_prefixed = false;  // its last unit stands behind a 4-byte length
};

}  // namespace

FrameSampleList gather_pictures(const FrameSampleList& units, const ByteSource& damaged,
                                std::unique_ptr<codecs::NalParser> parser) {
  if (!parser || !parser->usable()) return units;
  FrameSampleList pictures(units.track_id());
  Bytes buffer;
  std::optional<PictureRun> run;
  const auto close = [&] {
    if (!run) return;
    // A picture whose next slice was lost (cut off by the end of the recording, or not a unit any
    // more) would decode as part of itself; pictures that lost their first slice likewise.
    // Only length-prefixed units say where the next one begins.
    const bool whole = !run->has_slice ||
                       (run->has_first_slice &&
                        !(run->length_prefixed &&
                          picture_goes_on_at(damaged, run->offset + run->size, *parser, buffer)));
    if (whole) pictures.append(run->offset, static_cast<std::uint32_t>(run->size), run->keyframe);
    run.reset();
  };
  for (const FrameSample& unit : units) {
    bool length_prefixed = false;
    const auto read =
        first_unit_of(damaged, unit.offset, unit.size, *parser, buffer, length_prefixed);
    const bool slice = read && read->vcl;
    // A unit begins a new sample unless it follows the run directly and belongs to its picture: a
    // slice after the first, or a unit before the picture's first slice (parameter sets, SEI).
    const bool begins = !run || unit.offset != run->offset + run->size || !read ||
                        read->access_unit_delimiter ||
                        (slice ? read->first_in_picture && run->has_slice
                               : run->has_slice && read->starts_access_unit) ||
                        run->size + unit.size > kMaxSampleBytes;
    if (begins) {
      close();
      run = PictureRun{unit.offset, 0, false, false, false, false};
    }
    run->size += unit.size;
    run->length_prefixed = length_prefixed;
    run->keyframe = run->keyframe || unit.is_keyframe;
    if (slice) {
      run->has_first_slice = run->has_first_slice || (read->first_in_picture && !run->has_slice);
      run->has_slice = true;
    }
  }
  close();
  return pictures;
}

FrameSampleList scan_video_frames(const InputFile& damaged, const TrackInfo& video_track,
                                  std::uint64_t payload_start, const CancelToken* cancel) {
  return scan_video_frames(damaged, video_track, payload_start, damaged.size(), cancel);
}

FrameSampleList scan_video_frames(const InputFile& damaged, const TrackInfo& video_track,
                                  std::uint64_t payload_start, std::uint64_t scan_end,
                                  const CancelToken* cancel) {
  // The coding is judged first: a coding the scan cannot read fails naming it, whatever the
  // payload holds.
  const codecs::VideoCodec& coding = scanned_coding(video_track);
  const std::uint64_t size = std::min(scan_end, damaged.size());
  if (payload_start >= size) return FrameSampleList(video_track.track_id);
  const std::unique_ptr<codecs::NalParser> units = units_of(video_track, coding);
  return scan_frame_samples(damaged, payload_start, size - payload_start, coding.scan_headers(),
                            video_track.track_id, kScanWindow, kMaxFrameSamples, cancel,
                            units.get(), trusted_unit_length_of(video_track));
}

void keep_samples_inside(FrameSampleList& samples, std::uint64_t data_end) {
  const auto inside = [data_end](const FrameSample& sample) {
    return sample.offset + sample.size <= data_end;
  };
  if (samples.empty() || inside(samples.back())) return;
  // Samples are dropped from the back until the last lies inside: the longest run from the front
  // that ends with a sample inside stays.
  std::size_t keep = 0;
  std::size_t count = 0;
  for (const FrameSample& sample : samples) {
    ++count;
    if (inside(sample)) keep = count;
  }
  samples.keep_first(keep);
}

std::optional<TimecodeSample> find_timecode_sample(const Atom& ref_moov,
                                                   std::uint64_t reference_payload_start,
                                                   const ByteSource& damaged,
                                                   std::uint64_t payload_start,
                                                   std::uint64_t first_picture) {
  std::uint64_t first_video_chunk = UINT64_MAX;
  const Atom* timecode = nullptr;
  for (const Atom& child : ref_moov.children) {
    if (child.type_code != FourCC("trak")) continue;
    const FourCC handler = handler_type_of(child);
    if (handler == FourCC("vide")) {
      const TrackView view = TrackView::read(child);
      for (const std::uint64_t offset : view.chunk_offsets)
        first_video_chunk = std::min(first_video_chunk, offset);
    } else if (handler == FourCC("tmcd") && !timecode) {
      timecode = &child;
    }
  }
  if (!timecode) return std::nullopt;
  const TrackView view = TrackView::read(*timecode);
  const std::uint32_t size = view.constant_size()          ? view.constant_size()
                             : view.listed_sizes().empty() ? 0
                                                           : view.listed_sizes().front();
  if (size != 4 || view.chunk_offsets.empty() || !view.track_id) return std::nullopt;
  const std::uint64_t at = view.chunk_offsets.front();
  if (at < reference_payload_start || at + 4 > first_video_chunk) return std::nullopt;
  const std::uint64_t in_damaged = payload_start + (at - reference_payload_start);
  if (in_damaged + 4 > first_picture) return std::nullopt;
  TimecodeSample sample;
  sample.track_id = *view.track_id;
  sample.offset = in_damaged;
  if (damaged.read_at(in_damaged, sample.bytes) < sample.bytes.size()) return std::nullopt;
  // A frame number counts the frames since midnight: below a day's frames at the entry's rate (its
  // frames per second, byte 32 of the sample entry; 255 at most where it cannot be read).
  const auto entry = first_sample_entry(*timecode);
  constexpr std::size_t kFramesPerSecondAt = 32;
  constexpr std::uint64_t kSecondsPerDay = 24 * 3600;
  const std::uint64_t rate =
      entry && entry->size() > kFramesPerSecondAt && (*entry)[kFramesPerSecondAt] > 0
          ? (*entry)[kFramesPerSecondAt]
          : 255;
  if (be::read_u32(sample.bytes.data()) >= rate * kSecondsPerDay) return std::nullopt;
  return sample;
}

FrameScanFinding find_frame_samples(const InputFile& damaged, const TrackInfo& video_track,
                                    std::uint64_t payload_start, std::uint64_t scan_end,
                                    const CancelToken* cancel) {
  // Every sample the tables list is copied whole: the output holds every byte its media-data
  // header declares. The units are then gathered into pictures.
  FrameSampleList units = scan_video_frames(damaged, video_track, payload_start, scan_end, cancel);
  keep_samples_inside(units, scan_end);
  FrameScanFinding found{
      gather_pictures(units, damaged, units_of(video_track, scanned_coding(video_track))),
      std::nullopt};
  if (found.samples.empty())
    found.failure = ErrorCode::kNoFramesFound;
  else if (found.samples.keyframes() == 0)  // without a keyframe no player can start the video
    found.failure = ErrorCode::kNoKeyframeFound;
  return found;
}

Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const FrameSampleList& video_samples,
                  const std::optional<TimecodeSample>& timecode) {
  if (!ref_moov) throw RepairError(ErrorCode::kMovieNoVideoTrack);
  Atom moov = independent_copy(*ref_moov);
  // The first video trak receives the pictures and the timecode trak found in the damaged data
  // stays; every other trak goes, other video traks too: their tables index the reference's media
  // data, which in the output would be the pictures of the first.
  const auto kept_timecode = [&](const Atom& trak) {
    return timecode && handler_type_of(trak) == FourCC("tmcd") &&
           TrackView::read(trak).track_id == timecode->track_id;
  };
  bool video_kept = false;
  bool timecode_kept = false;
  std::erase_if(moov.children, [&](const Atom& child) {
    if (child.type_code != FourCC("trak")) return false;
    if (!video_kept && handler_type_of(child) == FourCC("vide")) return !(video_kept = true);
    if (!timecode_kept && kept_timecode(child)) return !(timecode_kept = true);
    return true;
  });
  const std::set<std::uint32_t> kept_ids = track_ids_of(moov);
  for (Atom* other : moov.find_all("trak"))
    prune_track_references(*other, kept_ids);
  Atom& trak = video_trak_of(moov);
  sample_table_or_throw(trak);

  // These checks and the header writes come before the tables are made and before the output file
  // is opened, so a failure costs nothing more and leaves nothing behind.
  if (video_samples.size() > kMax32)
    throw RepairError(ErrorCode::kTooManySamples, ErrorFigures::of_value(video_samples.size()));
  if (video_track.timescale == 0) throw RepairError(ErrorCode::kZeroTimescale);
  const std::uint64_t total_ticks =
      std::uint64_t{video_samples.size()} * video_track.default_sample_delta;
  const std::uint64_t movie_duration = movie_duration_of(total_ticks, video_track.timescale);
  write_duration(moov.find_child("mvhd"), movie_duration);
  write_duration(trak.find_child("tkhd"), movie_duration);
  write_duration(media_header_of(trak), total_ticks);

  write_sample_tables(trak, TrackEdit::kScanned,
                      scanned_sequence(video_samples, video_track.default_sample_delta),
                      scanned_form(video_samples), std::nullopt);
  if (Atom* tmcd = timecode_trak_of(moov)) {
    // Its one sample lasts as long as the video, in the timecode's own time scale.
    const std::uint32_t scale = TrackView::read(*tmcd).timescale.value_or(video_track.timescale);
    const std::uint64_t ticks =
        std::max<std::uint64_t>(1, total_ticks * scale / video_track.timescale);
    if (ticks > kMax32 || !sample_table_of(*tmcd)) throw RepairError(ErrorCode::kMovieNoVideoTrack);
    write_duration(media_header_of(*tmcd), ticks);
    write_duration(tmcd->find_child("tkhd"), movie_duration);
    retime_prefix(*tmcd, PrefixCut{1, 1, 0}, SampleSizeTable{0, 1, {4}}.box(),
                  {1, static_cast<std::uint32_t>(ticks)});
  }
  return moov;
}

Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const std::vector<FrameSample>& video_samples) {
  return rebuild_moov(ref_moov, video_track, list_of(video_samples));
}

void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             FrameSampleList& video_samples, const CancelToken* cancel,
                             const std::optional<TimecodeSample>& timecode) {
  const Bytes ftyp = output_ftyp_bytes(ref_ftyp);
  Atom& trak = video_trak_of(moov);
  sample_table_or_throw(trak);
  Atom* tmcd = timecode ? timecode_trak_of(moov) : nullptr;
  const std::uint64_t timecode_size = tmcd ? timecode->bytes.size() : 0;

  const std::uint64_t payload_size = timecode_size + video_samples.payload_size();

  // Offsets follow from the movie box exactly as it is written: the timecode's sample first, then
  // the pictures back to back, in list order.
  const std::uint64_t head =
      settle_layout(ftyp.size() + mdat_header(payload_size).size(), moov, [&](std::uint64_t at) {
        if (tmcd) replace_chunk_offsets(*tmcd, chunk_offset_box({at}));
        place_chunks(trak, scanned_sequence(video_samples, 0), scanned_form(video_samples),
                     ChunkPlacement{true, at + timecode_size, 0});
      });
  video_samples.set_output_start(head + timecode_size);

  // Samples are copied in list order; samples that follow each other in the damaged file go in one
  // copy. A sample that runs past the end of the damaged file gives the bytes that exist; a copy
  // shorter than that means the file shrank, and the output is not made.
  write_rebuilt_file(
      output_path, ftyp, moov, payload_size,
      [&](OutputFile& out) {
        if (tmcd) out.write(ByteView(timecode->bytes));
        const auto end = video_samples.end();
        for (auto it = video_samples.begin(); it != end;) {
          const std::uint64_t from = it->offset;
          std::uint64_t length = 0;
          do {
            length += it->size;
            ++it;
          } while (it != end && it->offset == from + length);
          const std::uint64_t present =
              from < source_size ? std::min(length, source_size - from) : 0;
          if (out.copy_from(damaged, from, length) < present)
            throw FileError::shrank(damaged.path());
        }
      },
      cancel);
}

void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             std::vector<FrameSample>& video_samples, const CancelToken* cancel) {
  FrameSampleList list = list_of(video_samples);
  write_frame_scan_output(output_path, damaged, source_size, ref_ftyp, moov, list, cancel);
  std::size_t i = 0;
  for (const FrameSample& sample : list)
    video_samples[i++].out_offset = sample.out_offset;
}

FrameScanResult repair_standalone_scan(const ReferenceMovie& reference,
                                       const TrackInfo& video_track,
                                       const std::string& damaged_path, std::uint64_t payload_start,
                                       const std::string& output_path, const CancelToken* cancel,
                                       std::optional<std::uint64_t> reference_payload_start) {
  const auto damaged = InputFile::open(damaged_path);
  FrameScanResult result;
  result.scanned_size = damaged->size();
  FrameScanFinding found =
      find_frame_samples(*damaged, video_track, payload_start, result.scanned_size, cancel);
  if (found.failure) throw RepairError(*found.failure);
  result.samples = std::move(found.samples);
  if (reference_payload_start && reference.moov)
    result.timecode = find_timecode_sample(*reference.moov, *reference_payload_start, *damaged,
                                           payload_start, result.samples.begin()->offset);
  result.moov = rebuild_moov(reference.moov, video_track, result.samples, result.timecode);
  write_frame_scan_output(output_path, *damaged, result.scanned_size, reference.ftyp, result.moov,
                          result.samples, cancel, result.timecode);
  return result;
}

Outcome FrameScanRepair::run(RepairContext& context, RepairReport& report) {
  // The scan looks for pictures alone.
  if (!context.has_video()) throw RepairError(ErrorCode::kSoundOnlyNotRecovered);
  const TrackInfo& video = context.video_track();
  const std::uint64_t payload_start = context.damaged().payload_start;
  const FrameScanResult result =
      repair_standalone_scan(context.reference(), video, context.request().damaged_path,
                             payload_start, context.request().output_path, context.cancel_token(),
                             locate_damaged_media(context.request().reference_path).payload_start);
  const FrameSampleList& samples = result.samples;
  const std::uint64_t scanned_size = result.scanned_size;

  report.damaged_size = scanned_size;
  report.map = RecoveryMap(scanned_size);
  // The samples lie in file order, each after the one before.
  std::uint64_t covered = payload_start;
  std::uint64_t index = 0;
  for (const FrameSample& sample : samples) {
    const std::uint64_t begin = std::max(covered, sample.offset);
    const std::uint64_t end = std::max(begin, std::min(sample.offset + sample.size, scanned_size));
    if (begin > covered) {
      report.skipped_bytes += begin - covered;
      if (index > 0) report.note_resume(index);
    }
    ++index;
    report.record(covered, begin, ByteFate::kSkipped);
    report.record(begin, end, ByteFate::kVideo);
    covered = end;
    if (sample.is_keyframe) ++report.keyframes;
  }
  if (scanned_size > covered) report.skipped_bytes += scanned_size - covered;
  report.record(covered, scanned_size, ByteFate::kSkipped);
  report.video_frames = samples.size();
  report.duration_seconds = static_cast<double>(samples.size()) * video.default_sample_delta /
                            video.timescale;  // rebuild_moov refused a time scale of 0
  for (const TrackInfo& track : context.reference().tracks)
    if (track.handler_type != FourCC("vide") &&
        (track.handler_type != FourCC("tmcd") || !result.timecode))
      report.dropped_tracks.push_back(track.handler_type);
  // Every trak of the reference: the pictures found, the timecode where its sample was found, the
  // other video traks (whose pictures the scan does not tell apart) and every other kind left out.
  // The scanned tables are made as the box is written: the pictures are counted here.
  report.tracks = track_verdicts(*context.reference().moov, result.moov, [](const TrackView& trak) {
    if (trak.handler == FourCC("tmcd"))
      return MissingTrack{TrackVerdict::Fate::kNotRecovered, TrackVerdict::Reason::kNotFound};
    return MissingTrack{TrackVerdict::Fate::kLeftOut, TrackVerdict::Reason::kMethodKeepsNoSuch};
  });
  for (TrackVerdict& verdict : report.tracks)
    if (verdict.handler == FourCC("vide") && verdict.fate == TrackVerdict::Fate::kRecovered)
      verdict.samples = samples.size();
  return Outcome::kWritten;
}

}  // namespace norvante
