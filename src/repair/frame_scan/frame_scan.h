// The frame-scan repair: the damaged file's media data scanned for H.264 or H.265 NAL units, and
// a video-only movie box built on the frame of the reference's, with every sample found indexed
// as a chunk of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "io/input_file.h"
#include "isobmff/atom.h"
#include "repair/errors.h"
#include "repair/frame_scan/scanner.h"
#include "repair/method.h"

namespace norvante {

// The NAL units a scan found, gathered into pictures: units that follow one another directly make
// one sample up to the next unit that begins a new access unit (a picture's first slice, or a
// parameter set, SEI or delimiter after a slice), so that a picture of several slices is one
// sample and its SEI and parameter sets go with it. A picture whose units end where another slice
// of it begins that the scan did not take (cut off by the end of the recording), or that lacks its
// first slice, is left out: it would decode as a piece of itself. parser: a fresh parser of the
// reference's stream; without a usable one the units stay as they are.
FrameSampleList gather_pictures(const FrameSampleList& units, const ByteSource& damaged,
                                std::unique_ptr<codecs::NalParser> parser);

// The samples of the damaged file's payload from payload_start to the end of the file as it is
// now, scanned with the video track's codec (H.264 for a coding the registry does not know): one
// per NAL unit found (gather_pictures makes pictures of them).
FrameSampleList scan_video_frames(const InputFile& damaged, const TrackInfo& video_track,
                                  std::uint64_t payload_start, const CancelToken* cancel = nullptr);

// The same over the payload up to scan_end (or the end of the file, if sooner).
FrameSampleList scan_video_frames(const InputFile& damaged, const TrackInfo& video_track,
                                  std::uint64_t payload_start, std::uint64_t scan_end,
                                  const CancelToken* cancel = nullptr);

// What the scan finds up to scan_end, kept to the samples that lie wholly before it, and why the
// method would fail on them (kNoFramesFound, kNoKeyframeFound), if it would. Throws
// RepairError(kUnsupportedCodec) for a reference coding the scan cannot read.
struct FrameScanFinding {
  FrameSampleList samples;
  std::optional<ErrorCode> failure;
};
FrameScanFinding find_frame_samples(const InputFile& damaged, const TrackInfo& video_track,
                                    std::uint64_t payload_start, std::uint64_t scan_end,
                                    const CancelToken* cancel = nullptr);

// Drops the samples that run past data_end (a unit cut off by the end of the data), so that every
// sample the tables list lies wholly in the bytes that are copied.
void keep_samples_inside(FrameSampleList& samples, std::uint64_t data_end);

// The one sample of the reference's timecode track as the damaged file holds it: four bytes, a
// frame number, at the place the reference gives it from the start of its media data.
struct TimecodeSample {
  std::uint32_t track_id = 0;  // of the timecode trak's tkhd
  std::array<std::uint8_t, 4> bytes{};
  std::uint64_t offset = 0;  // in the damaged file
};

// The timecode sample of the reference's first timecode trak in the damaged file: the reference's
// sample lies before its pictures, at reference_offset from the start of its media data, and the
// damaged file's four bytes at that distance from payload_start lie before its first picture
// (first_picture) and read as a frame number within a day at the track's frame rate. None where
// the reference has no such trak or the bytes are not there.
std::optional<TimecodeSample> find_timecode_sample(const Atom& ref_moov,
                                                   std::uint64_t reference_payload_start,
                                                   const ByteSource& damaged,
                                                   std::uint64_t payload_start,
                                                   std::uint64_t first_picture);

// A copy of the reference's movie box with only its first video trak, which indexes the samples:
// one sample per chunk, the video track's default delta, durations to match. With a timecode
// sample, its trak stays too, with that one sample lasting the whole video. Throws RepairError
// before any table is made when the movie box cannot take them. The tables that hold an entry per
// sample are made from the list (which they share) as the box is written. References to the traks
// left out go.
Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const FrameSampleList& video_samples,
                  const std::optional<TimecodeSample>& timecode = std::nullopt);
Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const std::vector<FrameSample>& video_samples);

// Lays out the samples behind the movie box (setting their output offsets), and writes the
// output: the file-type box, the movie box, and the samples copied from the damaged file in list
// order. source_size: the damaged file's size when it was scanned; a sample that runs past it
// gives the bytes that exist, and a copy shorter than that means the file shrank. With a timecode
// sample (whose trak rebuild_moov kept), its four bytes open the media data.
void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             FrameSampleList& video_samples, const CancelToken* cancel = nullptr,
                             const std::optional<TimecodeSample>& timecode = std::nullopt);
// The same for samples one by one: sets each one's out_offset.
void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             std::vector<FrameSample>& video_samples,
                             const CancelToken* cancel = nullptr);

// The whole frame-scan repair from payload_start: scans the damaged file as it is now, keeps the
// samples that lie wholly in it, gathers them into pictures, rebuilds the movie box and writes the
// output. Throws RepairError(kNoFramesFound) when no sample is left, kNoKeyframeFound when none of
// them begins a keyframe, and kCancelled once the token is cancelled. With the reference's payload
// start, the reference's timecode track is rebuilt where the damaged file holds its sample.
struct FrameScanResult {
  FrameSampleList samples;                 // as written, with their output offsets
  std::uint64_t scanned_size = 0;          // the damaged file's size when it was scanned
  std::optional<TimecodeSample> timecode;  // written with the pictures
  Atom moov;                               // as written
};
FrameScanResult repair_standalone_scan(
    const ReferenceMovie& reference, const TrackInfo& video_track, const std::string& damaged_path,
    std::uint64_t payload_start, const std::string& output_path,
    const CancelToken* cancel = nullptr,
    std::optional<std::uint64_t> reference_payload_start = std::nullopt);

class FrameScanRepair final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kFrameScan; }
  bool needs_reference() const override { return true; }
  // Writes the output, or throws RepairError (kNoFramesFound, kNoKeyframeFound): the last method
  // never declines.
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
