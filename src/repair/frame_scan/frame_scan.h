// The frame-scan repair: the damaged file's media data scanned for H.264 or H.265 NAL units, and
// a video-only movie box built on the frame of the reference's, with every sample found indexed
// as a chunk of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "io/input_file.h"
#include "isobmff/atom.h"
#include "repair/errors.h"
#include "repair/frame_scan/scanner.h"
#include "repair/method.h"

namespace norvante {

// The samples of the damaged file's payload from payload_start to the end of the file as it is
// now, scanned with the video track's codec (H.264 for a coding the registry does not know).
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

// A copy of the reference's movie box with only its video trak(s), whose first video trak indexes
// the samples: one sample per chunk, the video track's default delta, durations to match. Throws
// RepairError before any table is made when the movie box cannot take them. The tables that hold
// an entry per sample are made from the list (which they share) as the box is written.
Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const FrameSampleList& video_samples);
Atom rebuild_moov(const Atom* ref_moov, const TrackInfo& video_track,
                  const std::vector<FrameSample>& video_samples);

// Lays out the samples behind the movie box (setting their output offsets), and writes the
// output: the file-type box, the movie box, and the samples copied from the damaged file in list
// order. source_size: the damaged file's size when it was scanned; a sample that runs past it
// gives the bytes that exist, and a copy shorter than that means the file shrank.
void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             FrameSampleList& video_samples, const CancelToken* cancel = nullptr);
// The same for samples one by one: sets each one's out_offset.
void write_frame_scan_output(const std::string& output_path, const InputFile& damaged,
                             std::uint64_t source_size, const Atom* ref_ftyp, Atom& moov,
                             std::vector<FrameSample>& video_samples,
                             const CancelToken* cancel = nullptr);

// The whole frame-scan repair from payload_start: scans the damaged file as it is now, keeps the
// samples that lie wholly in it, rebuilds the movie box and writes the output. Throws
// RepairError(kNoFramesFound) when no sample is left, kNoKeyframeFound when none of them begins a
// keyframe, and kCancelled once the token is cancelled.
struct FrameScanResult {
  FrameSampleList samples;         // as written, with their output offsets
  std::uint64_t scanned_size = 0;  // the damaged file's size when it was scanned
};
FrameScanResult repair_standalone_scan(const ReferenceMovie& reference,
                                       const TrackInfo& video_track,
                                       const std::string& damaged_path, std::uint64_t payload_start,
                                       const std::string& output_path,
                                       const CancelToken* cancel = nullptr);

class FrameScanRepair final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kFrameScan; }
  bool needs_reference() const override { return true; }
  // Writes the output, or throws RepairError (kNoFramesFound, kNoKeyframeFound): the last method
  // never declines.
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
