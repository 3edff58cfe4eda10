/*
 * Keeps the state one repair shares: the clock starts at construction, and prepare() must succeed
 * before the accessors that dereference the reference or the learned settings are used.
 */
#include "repair/method.h"

#include "repair/errors.h"
#include "repair/messages.h"

namespace norvante {

RepairContext::RepairContext(RepairRequest request, const ProgressLog& log,
                             const CancelToken* cancel)
    : request_(std::move(request)),
      log_(log),
      cancel_(cancel),
      started_(std::chrono::steady_clock::now()) {}

void RepairContext::check_cancelled() const {
  if (cancel_) cancel_->throw_if_cancelled();
}

std::string RepairContext::elapsed() const {
  // The steady clock keeps the figure right when the system time is changed mid-repair.
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started_;
  return messages::format_fixed(seconds.count(), 2);
}

void RepairContext::prepare() {
  if (request_.learn_settings && request_.reference_path.empty()) {
    damaged_ = locate_damaged_media(request_.damaged_path);
    OwnSettings settings = learn_own_settings(request_.damaged_path, damaged_, cancel_);
    if (settings.source == OwnSettingsSource::kNone || !settings.movie)
      throw RepairError(ErrorCode::kReferenceNeeded);
    // Moved out before the rest of the settings, so learned().movie is null afterwards and
    // reference() owns the movie.
    reference_ = std::move(settings.movie);
    learned_ = std::move(settings);
    return;
  }
  auto reference = extract_reference_metadata(request_.reference_path);
  if (!reference->video && !reference->sound) throw RepairError(ErrorCode::kNoVideoTrack);
  damaged_ = locate_damaged_media(request_.damaged_path);
  // Stored last, so that on a first call prepared() stays false if locating the payload throws.
  reference_ = std::move(reference);
}

}  // namespace norvante
