/*
 * Sorts failure codes into broad kinds, gives each its script name, and builds the exception that
 * carries a code with its figures. The kind is not stored: RepairError::kind() derives it from the
 * code through kind_of on each call.
 */
#include "repair/errors.h"

#include <string>

namespace norvante {

ErrorKind kind_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::kReferenceMissing:
      return ErrorKind::kNotFound;
    case ErrorCode::kUnsupportedCodec:
    case ErrorCode::kReferenceNeeded:
      return ErrorKind::kUnsupported;
    case ErrorCode::kCancelled:
      return ErrorKind::kCancelled;
    // Every code not listed above lands here, kOutputIsReference and kNoFramesFound among them, so
    // a new code counts as invalid data until it gets its own case.
    default:
      return ErrorKind::kInvalidData;
  }
}

const char* code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kReferenceMissing:
      return "reference_missing";
    case ErrorCode::kReferenceNoMovie:
      return "reference_no_movie";
    case ErrorCode::kReferenceNoTracks:
      return "reference_no_tracks";
    case ErrorCode::kReferenceTimescaleMissing:
      return "reference_timescale_missing";
    case ErrorCode::kNoVideoTrack:
      return "no_video_track";
    case ErrorCode::kMovieNoVideoTrack:
      return "movie_no_video_track";
    case ErrorCode::kVideoTrackNoSampleTable:
      return "video_track_no_sample_table";
    case ErrorCode::kZeroTimescale:
      return "zero_timescale";
    case ErrorCode::kHeaderTooShort:
      return "header_too_short";
    case ErrorCode::kDurationTooLarge:
      return "duration_too_large";
    case ErrorCode::kMovieDurationTooLarge:
      return "movie_duration_too_large";
    case ErrorCode::kNoFramesFound:
      return "no_frames_found";
    case ErrorCode::kTooManySamples:
      return "too_many_samples";
    case ErrorCode::kTooManyFrames:
      return "too_many_frames";
    case ErrorCode::kTooManyPictures:
      return "too_many_pictures";
    case ErrorCode::kTooManySoundFrames:
      return "too_many_sound_frames";
    case ErrorCode::kUnsupportedCodec:
      return "unsupported_codec";
    case ErrorCode::kCancelled:
      return "cancelled";
    case ErrorCode::kOutputIsReference:
      return "output_is_reference";
    case ErrorCode::kNoKeyframeFound:
      return "no_keyframe_found";
    case ErrorCode::kSoundOnlyNotRecovered:
      return "sound_only_not_recovered";
    case ErrorCode::kReferenceNeeded:
      return "reference_needed";
  }
  // Reached only by a value outside the enumeration; with no default label, a compiler can warn
  // when a new code lacks a name.
  return "unknown";
}

// The number in what() is the enumerator's position, so kNoFramesFound gives "repair error 11";
// inserting a code before it shifts that number but leaves code_name unchanged.
RepairError::RepairError(ErrorCode code, ErrorFigures figures)
    : std::runtime_error("repair error " + std::to_string(static_cast<int>(code))),
      code_(code),
      figures_(std::move(figures)) {}

}  // namespace norvante
