// A repair method and what it works with. The pipeline runs a list of methods in order; the first
// that writes the output ends the repair.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "repair/cancel.h"
#include "repair/damaged_media.h"
#include "repair/own_settings.h"
#include "repair/progress.h"
#include "repair/reference.h"
#include "repair/report.h"

namespace norvante {

// The three files of one repair.
struct RepairRequest {
  std::string damaged_path;
  std::string reference_path;
  std::string output_path;
  // With no reference path: the settings are learned from the damaged file itself (deep repair
  // without a reference). Otherwise an empty reference path is a reference that is missing.
  bool learn_settings = false;
};

// What the methods of one repair share: the request, the progress log, the cancellation token,
// the start time, and the step that the methods after header restoration build on (the reference
// read and its tracks chosen, the damaged payload located), which the pipeline prepares once.
class RepairContext {
 public:
  RepairContext(RepairRequest request, const ProgressLog& log, const CancelToken* cancel);

  const RepairRequest& request() const { return request_; }
  const ProgressLog& log() const { return log_; }
  // Throws RepairError(kCancelled) once the repair has been cancelled.
  void check_cancelled() const;
  const CancelToken* cancel_token() const { return cancel_; }
  // Seconds since the repair started, with two decimals.
  std::string elapsed() const;

  // Reads the reference and locates the damaged payload; throws what those steps throw, and
  // RepairError(kNoVideoTrack) for a reference with neither video nor sound. Without a reference
  // (an empty reference path), the settings are learned from the damaged file itself instead, and
  // RepairError(kReferenceNeeded) is thrown when it holds none.
  void prepare();
  bool prepared() const { return reference_ != nullptr; }
  // Whether the reference is one learned from the damaged file (no reference was given).
  bool reference_learned() const { return learned_.has_value(); }
  // What was learned, once prepared without a reference (the movie itself is reference()).
  const OwnSettings& learned() const { return *learned_; }
  const ReferenceMovie& reference() const { return *reference_; }
  // Whether the reference has a video track: a sound-only recording (a voice memo, an .m4a) has
  // none: reference-guided reconstruction rebuilds its sound, and the frame scan, which looks for
  // pictures, fails with kSoundOnlyNotRecovered.
  bool has_video() const { return reference_->video != nullptr; }
  // The reference's first video track; only where has_video().
  const TrackInfo& video_track() const { return *reference_->video; }
  // The reference's first sound track, or null.
  const TrackInfo* sound_track() const { return reference_->sound; }
  const DamagedMedia& damaged() const { return damaged_; }

 private:
  RepairRequest request_;
  const ProgressLog& log_;
  const CancelToken* cancel_;
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<ReferenceMovie> reference_;
  std::optional<OwnSettings> learned_;
  DamagedMedia damaged_;
};

enum class Outcome { kWritten, kDeclined };

class RepairMethod {
 public:
  virtual ~RepairMethod() = default;
  virtual MethodId id() const = 0;
  // Whether the method works from the prepared reference and payload.
  virtual bool needs_reference() const = 0;
  // Whether the reference must be a real recording of the same device: a method that lays the
  // damaged media out like the reference's, or frames it on the reference's movie box, cannot
  // work from settings learned from the damaged file.
  virtual bool needs_recording_of_device() const { return needs_reference(); }
  // Writes the output and fills the report, or declines without writing anything; throws
  // RepairError or FileError when the repair cannot go on.
  virtual Outcome run(RepairContext& context, RepairReport& report) = 0;
};

}  // namespace norvante
