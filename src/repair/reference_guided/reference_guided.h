// Reference-guided reconstruction: the reference's movie box cut down to the chunks that the
// damaged payload holds, on the premise that the damaged file's media data lies chunk for chunk
// like the reference's, followed by a straight copy of the start of that payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "io/input_file.h"
#include "isobmff/atom.h"
#include "repair/method.h"

namespace norvante {

// What the method writes, laid out before any file is opened: the file-type box, the movie box
// with its rebuilt tables, then a media-data header and kept_total bytes of the damaged payload.
// head_size is the output position of the payload's first byte.
struct ReferenceLayout {
  Bytes ftyp;
  Atom moov;
  std::uint64_t kept_total = 0;
  std::uint64_t head_size = 0;
  // What the kept chunks hold, for the report.
  std::uint64_t video_samples = 0;
  std::uint64_t sound_samples = 0;
  bool sound_dropped = false;  // the reference's sound trak was left out: none of it fits
  // The reference has no video: the output is built around its sound (a voice memo, an .m4a).
  bool main_is_sound = false;
  // Handler types of the other traks left out: none of their first chunks lies in the media data
  // written (a trak that keeps some is cut to them).
  std::vector<FourCC> dropped_tracks;
};

// The layout for a damaged payload of corrupt_payload_size bytes; none when the method does not
// apply (no video trak with two samples or more and chunk offsets, nothing that fits, no picture
// among what fits). A reference without video (video_track null and no video trak) is laid out
// around its sound trak, which must then have two samples or more and chunk offsets, and at least
// one sound frame must fit.
std::optional<ReferenceLayout> layout_reference_guided_repair(const ReferenceMovie& reference,
                                                              const TrackInfo* video_track,
                                                              const TrackInfo* audio_track,
                                                              std::int64_t corrupt_payload_size);

// The premise of the method for the layout: every video sample the output lists is, at its place
// in the damaged file (payload_start on), a sample as the reference's video coding stores them
// (for H.264 and H.265, an exact chain of length-prefixed NAL units). True as well when the coding
// or its sample entry gives nothing to check. Reads only what the codec's check needs.
bool damaged_video_fits_reference(const ReferenceLayout& layout, const TrackInfo& video_track,
                                  const ByteSource& damaged, std::uint64_t payload_start,
                                  const CancelToken* cancel = nullptr);

// The same premise for a sound-only recording: the first and the last frame of every sound chunk
// the output lists is, at its place in the damaged file, a frame of the reference's sound coding.
// True as well for PCM and codings whose frames do not delimit themselves.
bool damaged_sound_fits_reference(const ReferenceLayout& layout, const TrackInfo& sound_track,
                                  const ByteSource& damaged, std::uint64_t payload_start,
                                  const CancelToken* cancel = nullptr);

// Why reference-guided reconstruction does not apply.
enum class GuidedRefusal {
  kNone,           // it applies
  kNothingFits,    // no layout: no main trak (the video, or a sound-only recording's sound) with
                   // samples and chunk offsets, or no chunk fits
  kLayoutDiffers,  // the damaged video (a sound-only recording's sound) does not lie where the
                   // reference's layout puts it
};

// The method's decision, made before anything is written: the layout when it applies (with the
// damaged file opened for the copy), or why not.
struct ReferenceGuidedPlan {
  std::optional<ReferenceLayout> layout;
  std::shared_ptr<InputFile> file;  // the damaged file, once a layout was found
  GuidedRefusal refusal = GuidedRefusal::kNone;
};
ReferenceGuidedPlan plan_reference_guided(const ReferenceMovie& reference,
                                          const TrackInfo* video_track,
                                          const TrackInfo* audio_track,
                                          const std::string& damaged_path,
                                          const DamagedMedia& damaged,
                                          const CancelToken* cancel = nullptr);

// The method on a reference and a damaged file as measured: lays out the output, checks the
// premise, and writes the output; none when it declines (nothing is written then). Throws FileError
// where the files fail, RepairError(kCancelled) once the token is cancelled.
std::optional<ReferenceLayout> reconstruct_from_reference(
    const ReferenceMovie& reference, const TrackInfo* video_track, const TrackInfo* audio_track,
    const std::string& damaged_path, const DamagedMedia& damaged, const std::string& output_path,
    const CancelToken* cancel = nullptr, const ProgressLog* log = nullptr);

// Replaces the trak's stsz and stts with tables for the given sample sizes (one stts entry of the
// track's default delta) and sets its media duration to their count times that delta. The
// composition offsets are cut to those samples, or dropped when they do not describe them all;
// with kept_chunks, the sample-to-chunk runs beginning past that many chunks go, and with
// last_chunk_samples the last chunk holds that many samples only.
void trim_track(Atom& trak, const std::vector<std::uint32_t>& sizes, const TrackInfo& track_info,
                std::optional<std::uint64_t> kept_chunks = std::nullopt,
                std::uint32_t last_chunk_samples = 0);

class ReferenceGuidedRepair final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kReferenceGuided; }
  bool needs_reference() const override { return true; }
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
