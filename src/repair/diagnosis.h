// A diagnosis of a damaged file without repairing it: its top-level boxes and their state, where
// its media data lies, its holes and runs of zeros, the frames that can be recognised in it with
// and without the reference, and which repair method would run and what it would recover, with
// the reason each other method would not. Nothing is written; the inputs are only read.
//
// The methods are judged by their own decisions (plan_header_restoration, plan_reference_guided,
// find_frame_samples, the deep walk's configuration), on a bounded stretch of the media data where
// a method would read all of it: what the diagnosis says of such a stretch is marked as partial.
//
// Thread-safety: a call reads its files on the calling thread and shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "isobmff/fourcc.h"
#include "repair/cancel.h"
#include "repair/own_settings.h"
#include "repair/report.h"
#include "repair/walk/learn_sound.h"

namespace norvante {

// The frame scan and the deep walk look at most at this many bytes of the media data (unless told
// otherwise).
inline constexpr std::uint64_t kDiagnosisWalkBytes = 32ull * 1024 * 1024;
// Runs of zeros shorter than this are ordinary in media data and are not listed.
inline constexpr std::uint64_t kMinZeroRun = 64 * 1024;
// Stretches of zeros and holes listed at most (all of them are counted).
inline constexpr std::size_t kListedZeroStretches = 8;
// Top-level boxes listed at most; the walk over the top level stops there.
inline constexpr std::size_t kListedBoxes = 64;

// One stretch of the file's top level as a walk over box headers reads it.
struct DiagnosedBox {
  enum class State {
    kWhole,       // a box header whose box ends inside the file
    kCut,         // a box header whose box runs past the end of the file
    kZeroed,      // zeros (or a hole) where a box header should be, or a box whose body is zeros
    kUnreadable,  // bytes that are no box header; the walk stops there
  };
  std::optional<FourCC> type;  // none for a stretch of zeros or unreadable bytes
  std::uint64_t offset = 0;    // first byte
  std::uint64_t size = 0;      // bytes of it in the file
  std::uint64_t declared = 0;  // the size its header declares (kCut: more than size)
  State state = State::kWhole;
};

// A stretch of at least kMinZeroRun zero bytes, or a hole of the file system.
struct ZeroStretch {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool hole = false;  // the file system keeps it as absent
};

// What can be recognised in the media data by its own syntax, without the reference.
struct SelfDescribedFrames {
  std::uint64_t looked_at = 0;              // bytes of media data looked at
  std::uint64_t start_codes = 0;            // Annex B start codes before a NAL unit header
  std::uint64_t length_prefixed_units = 0;  // NAL units in chains of 4-byte lengths
  std::uint64_t adts_frames = 0;            // AAC frames with ADTS headers, one after another
};

// What a short deep walk with the reference's codings finds at the start of the media data.
struct ReferenceFrames {
  std::uint64_t walked_bytes = 0;
  std::uint64_t explained_bytes = 0;  // of those, the bytes found to be frames
  std::uint64_t pictures = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t sound_frames = 0;
  double seconds = 0.0;      // the pictures found, at the reference's picture rate
  bool whole_media = false;  // the walk reached the end of the media data
};

// The first and last recognisable time of the recording.
struct RecognisableTime {
  enum class Source {
    kOwnIndex,       // the damaged file's own movie box
    kWalk,           // the pictures the walk found, at the reference's rate
    kWalkEstimated,  // the walk's rate carried over the whole media data
    kScan,           // the pictures the frame scan found, at the reference's rate
  };
  double first_seconds = 0.0;
  double last_seconds = 0.0;
  Source source = Source::kWalk;
};

// One track of the movie learned from the damaged file itself.
struct OwnTrack {
  FourCC handler;                    // "vide", "soun", ...
  std::optional<FourCC> codec_type;  // the type of its sample entry
  std::uint32_t timescale = 0;
};

// What the damaged file holds of its own settings, for a deep repair without a reference.
struct OwnSettingsDiagnosis {
  OwnSettingsSource source = OwnSettingsSource::kNone;
  std::vector<OwnTrack> tracks;  // the learned movie's tracks (none with kNone)
  // What the media data showed by itself: the video coding ("H.264", ...; empty when none was
  // read from the media data), whether it states its picture rate, and the sound beside it.
  std::string video_coding;
  bool video_timing_shown = false;
  deep::SoundFinding sound = deep::SoundFinding::kNone;
  std::string sound_coding;
  std::uint32_t sound_rate = 0;  // with kShown
  unsigned sound_channels = 0;   // with kShown
  // What a short deep walk with the learned settings finds (none when they cannot be walked).
  std::optional<ReferenceFrames> frames;
};

// Why a method would not write the output.
enum class MethodRefusal {
  kNone,
  // Header restoration.
  kFileTooSmall,
  kNoMovie,
  kPatchGivesNoMovie,
  kFragmentsBroken,
  kTablesPastEnd,
  kTablesEmpty,
  // Deep repair.
  kNeedsDeepOption,    // not asked for (what it would find is still given)
  kCodingNotWalkable,  // the walk cannot read the reference's video coding
  kNoPictureFound,     // the walk found no picture in the stretch it read
  kReferenceNeeded,    // no reference, and the file holds no settings of its own to walk with
  // Reference-guided reconstruction.
  kNothingFits,
  kLayoutDiffers,
  // The frame scan.
  kNoFramesFound,
  kNoKeyframeFound,
  kUnsupportedCodec,
  // The methods that work from the reference.
  kNoReference,
  kReferenceUnusable,
  kReferenceNoVideo,
};

// One method's verdict on the damaged file, and what it would recover when it applies (or, for
// deep repair that was not asked for, would recover if asked).
struct MethodDiagnosis {
  MethodId method = MethodId::kHeaderRestoration;
  bool applies = false;
  MethodRefusal refusal = MethodRefusal::kNone;
  bool partial = false;  // judged on the first walk_bytes of a longer media data
  std::uint64_t video_frames = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t sound_frames = 0;
  std::uint64_t kept_bytes = 0;
  double seconds = 0.0;
  // Header restoration: the tables cut to the samples present.
  bool tables_trimmed = false;
  std::uint64_t samples_kept = 0;
  std::uint64_t samples_dropped = 0;
};

struct Diagnosis {
  std::string damaged_path;
  std::string reference_path;  // empty without a reference
  bool deep_requested = false;
  std::uint64_t walk_bytes = kDiagnosisWalkBytes;  // the most of the media data walked
  std::uint64_t size = 0;

  std::vector<DiagnosedBox> boxes;  // the first kListedBoxes
  bool more_boxes = false;          // more follow them
  bool media_header_found = false;  // an "mdat" tag in the first 4 MiB
  std::uint64_t payload_start = 0;
  std::uint64_t media_end = 0;

  std::vector<ZeroStretch> zero_stretches;  // the first kListedZeroStretches, file order
  std::uint64_t zero_stretch_count = 0;
  std::uint64_t zero_bytes = 0;  // in stretches of zeros and holes
  std::uint64_t hole_bytes = 0;  // of those, in holes

  SelfDescribedFrames self_described;
  std::optional<ReferenceFrames> with_reference;
  // Without a reference: the damaged file's own settings (learn_own_settings).
  std::optional<OwnSettingsDiagnosis> own_settings;
  // Why the reference cannot be used (the catalogue's words), when it was given and cannot.
  std::string reference_problem;
  std::optional<RecognisableTime> recognisable;

  std::vector<MethodDiagnosis> methods;  // in the order the pipeline tries them
  std::optional<MethodId> chosen;        // the first that applies; none: the repair would fail

  const MethodDiagnosis* verdict_of(MethodId method) const;
  // Without a reference: whether deep repair would recover pictures with the file's own settings
  // (once asked for, where it was not).
  bool deep_repair_without_reference() const;
  // Without a reference: whether one is needed because the file holds no settings of its own
  // and its index cannot be restored.
  bool reference_needed() const;
};

// Diagnoses the damaged file, with the reference when reference_path is not empty (else with the
// settings the file holds of its own), for a repair with or without deep repair. Throws FileError
// when the damaged file cannot be read, and RepairError(kCancelled) once the token is cancelled; a
// reference that cannot be used is said in the diagnosis.
Diagnosis diagnose(const std::string& damaged_path, const std::string& reference_path,
                   bool deep_repair, const CancelToken* cancel = nullptr,
                   std::uint64_t walk_bytes = kDiagnosisWalkBytes);

}  // namespace norvante
