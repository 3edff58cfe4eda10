// The engine's own failures: a code a caller can branch on and the figures the message needs.
// An error carries no words: the message catalogue (messages.h) words it from its code and figures,
// and what() names only the code for a log. Front ends show messages::describe_failure.
// Failures of the platform are FileError (io/file_error.h).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace norvante {

enum class ErrorCode {
  kReferenceMissing,           // path
  kReferenceNoMovie,           // the reference has no top-level moov
  kReferenceNoTracks,          // the reference's moov has no trak
  kReferenceTimescaleMissing,  // a version-1 mdhd too short for its time scale
  kNoVideoTrack,               // the reference has no video track
  kMovieNoVideoTrack,          // the movie box being rebuilt has no video trak
  kVideoTrackNoSampleTable,    // ... or that trak has no mdia/minf/stbl
  kZeroTimescale,              // the reference's video time scale is 0
  kHeaderTooShort,             // box: a version-1 header ends inside its duration field
  kDurationTooLarge,           // value, box: a duration beyond a 32-bit field
  kMovieDurationTooLarge,      // the movie duration does not fit 64 bits
  kNoFramesFound,              // the frame scan found no video frame
  kTooManySamples,             // value: more samples than a sample table can list
  kTooManyFrames,              // value: the frame scan's bound on samples
  kTooManyPictures,            // value: the deep walk's bound on pictures
  kTooManySoundFrames,         // value: the deep walk's bound on sound frames
  kUnsupportedCodec,           // name: a coding no method of the engine can rebuild
  kCancelled,                  // the user cancelled the repair
  // Verdicts and safe files.
  kOutputIsReference,      // path: the output path names the reference file
  kNoKeyframeFound,        // the frame scan found video frames but no keyframe to start from
  kSoundOnlyNotRecovered,  // a recording of sound alone that no method before the frame scan,
                           // which looks for pictures, could rebuild
  kReferenceNeeded,  // deep repair without a reference, of a recording whose codings' settings
                     // are not in the file itself (they were only in the lost movie box)
};

// Broad kinds of failure, for callers that only need to know which.
enum class ErrorKind { kNotFound, kInvalidData, kUnsupported, kCancelled };
ErrorKind kind_of(ErrorCode code);
// The code's name for scripts, stable across releases: "no_frames_found", "cancelled", ...
const char* code_name(ErrorCode code);

struct ErrorFigures {
  std::string path;         // the file concerned
  std::string name;         // a box type or a codec
  std::uint64_t value = 0;  // a count, a bound or a duration

  static ErrorFigures of_path(std::string path) { return {std::move(path), {}, 0}; }
  static ErrorFigures of_name(std::string name, std::uint64_t value = 0) {
    return {{}, std::move(name), value};
  }
  static ErrorFigures of_value(std::uint64_t value) { return {{}, {}, value}; }
};

class RepairError : public std::runtime_error {
 public:
  explicit RepairError(ErrorCode code, ErrorFigures figures = {});
  ErrorCode code() const { return code_; }
  ErrorKind kind() const { return kind_of(code_); }
  const ErrorFigures& figures() const { return figures_; }

 private:
  ErrorCode code_;
  ErrorFigures figures_;
};

}  // namespace norvante
