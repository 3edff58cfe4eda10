// How much of a damaged recording a repaired file holds: the duration of each video and sound
// track of the repaired file, against the duration that the damaged file's size suggests at the
// reference's bit rate. A front end states it so that a partial result does not read as whole.
//
// Thread-safety: plain functions and values; measuring reads the two files on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "isobmff/fourcc.h"

namespace norvante {

struct TrackDuration {
  FourCC handler;  // "vide" or "soun"
  double seconds = 0.0;
};

struct RecoveredShare {
  // A result holding at least this share of the suggested duration counts as whole: a recording's
  // bit rate varies around the reference's.
  static constexpr double kWholeShare = 0.9;

  std::vector<TrackDuration> tracks;        // the repaired file's, in movie order
  std::optional<double> suggested_seconds;  // none when the reference tells no bit rate
  bool reference_has_sound = false;

  // The first video track's duration; 0 without one.
  double video_seconds() const;
  std::vector<double> sound_seconds() const;
  // The video's share of the suggested duration, none without a suggestion.
  std::optional<double> video_share() const;
  // Whole: the video reaches kWholeShare of the suggested duration (or nothing is suggested), and
  // the sound came back where the reference has sound.
  bool whole() const;
};

// Reads the movie boxes of the repaired file and of the reference (their media data stays on
// disk). Throws what reading them throws (FileError); a movie box that is missing or malformed
// gives no tracks, or no suggestion, and so does an empty reference path (a repair without one).
RecoveredShare measure_recovered_share(const std::string& output_path,
                                       const std::string& reference_path,
                                       std::uint64_t damaged_size);

}  // namespace norvante
