#include "repair/frame_scan/frame_scan.h"

#include <algorithm>
#include <cmath>

#include "codecs/h264/h264.h"
#include "io/file_error.h"
#include "isobmff/generated_table.h"
#include "isobmff/media_headers.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_writer.h"
#include "repair/errors.h"
#include "repair/rebuilt_file.h"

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

}  // namespace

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

FrameScanFinding find_frame_samples(const InputFile& damaged, const TrackInfo& video_track,
                                    std::uint64_t payload_start, std::uint64_t scan_end,
                                    const CancelToken* cancel) {
  FrameScanFinding found{scan_video_frames(damaged, video_track, payload_start, scan_end, cancel),
                         std::nullopt};
  // Every sample the tables list is copied whole: the output holds every byte its media-data
  // header declares.
  keep_samples_inside(found.samples, scan_end);
  if (found.samples.empty())
    found.failure = ErrorCode::kNoFramesFound;
  else if (found.samples.keyframes() == 0)  // without a keyframe no player can start the video
    found.failure = ErrorCode::kNoKeyframeFound;
  return found;
}

Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const FrameSampleList& video_samples) {
  if (!ref_moov) throw RepairError(ErrorCode::kMovieNoVideoTrack);
  Atom moov = independent_copy(*ref_moov);
  std::erase_if(moov.children, [](const Atom& child) {
    return child.type_code == FourCC("trak") && handler_type_of(child) != FourCC("vide");
  });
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
  return moov;
}

Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const std::vector<FrameSample>& video_samples) {
  return rebuild_moov(ref_moov, video_track, list_of(video_samples));
}

void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             FrameSampleList& video_samples, const CancelToken* cancel) {
  const Bytes ftyp = output_ftyp_bytes(ref_ftyp);
  Atom& trak = video_trak_of(moov);
  sample_table_or_throw(trak);

  const std::uint64_t payload_size = video_samples.payload_size();

  // Offsets follow from the movie box exactly as it is written: the samples lie back to back
  // from the head, in list order.
  const std::uint64_t head =
      settle_layout(ftyp.size() + mdat_header(payload_size).size(), moov, [&](std::uint64_t at) {
        place_chunks(trak, scanned_sequence(video_samples, 0), scanned_form(video_samples),
                     ChunkPlacement{true, at, 0});
      });
  video_samples.set_output_start(head);

  // Samples are copied in list order; samples that follow each other in the damaged file go in one
  // copy. A sample that runs past the end of the damaged file gives the bytes that exist; a copy
  // shorter than that means the file shrank, and the output is not made.
  write_rebuilt_file(
      output_path, ftyp, moov, payload_size,
      [&](OutputFile& out) {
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
                                       const std::string& output_path, const CancelToken* cancel) {
  const auto damaged = InputFile::open(damaged_path);
  FrameScanResult result;
  result.scanned_size = damaged->size();
  FrameScanFinding found =
      find_frame_samples(*damaged, video_track, payload_start, result.scanned_size, cancel);
  if (found.failure) throw RepairError(*found.failure);
  result.samples = std::move(found.samples);
  Atom moov = rebuild_moov(reference.moov, video_track, result.samples);
  write_frame_scan_output(output_path, *damaged, result.scanned_size, reference.ftyp, moov,
                          result.samples, cancel);
  return result;
}

Outcome FrameScanRepair::run(RepairContext& context, RepairReport& report) {
  // The scan looks for pictures alone.
  if (!context.has_video()) throw RepairError(ErrorCode::kNoVideoTrack);
  const TrackInfo& video = context.video_track();
  const std::uint64_t payload_start = context.damaged().payload_start;
  const FrameScanResult result =
      repair_standalone_scan(context.reference(), video, context.request().damaged_path,
                             payload_start, context.request().output_path, context.cancel_token());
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
    if (track.handler_type != FourCC("vide")) report.dropped_tracks.push_back(track.handler_type);
  return Outcome::kWritten;
}

}  // namespace norvante
