// Deep repair without a reference: what the damaged file tells of its own codings, made into the
// movie box a reference would give. In this order: the file's own movie box (or a fragmented
// recording's initialisation segment) where its sample descriptions can still be read, even with
// its sample tables lost or cut; otherwise what the media data itself holds (parameter sets
// carried before keyframes, pictures that describe themselves, sound framed by its own syntax).
#pragma once

#include <memory>
#include <string>

#include "repair/cancel.h"
#include "repair/damaged_media.h"
#include "repair/reference.h"
#include "repair/walk/learn_sound.h"

namespace norvante {

// Where the settings came from.
enum class OwnSettingsSource {
  kNone,         // the file holds none: a reference is needed
  kOwnMovie,     // the damaged file's own movie box
  kInitSegment,  // the initialisation segment of a fragmented recording
  kMedia,        // the media data alone
};

struct OwnSettings {
  OwnSettingsSource source = OwnSettingsSource::kNone;
  // The learned movie: its traks hold what was shown (sample descriptions, media time scales) and
  // sample tables with no samples; each TrackInfo::default_sample_delta is the track's usual
  // sample duration. Null with kNone.
  std::unique_ptr<ReferenceMovie> movie;
  // From the media data: the video coding found ("H.264", "H.265", "JPEG", "ProRes"); empty
  // otherwise.
  std::string video_coding;
  // Whether the picture duration was shown (stream timing, the movie box); false: assumed.
  bool video_timing_shown = false;
  // From the media data: the sound found beside the pictures, and whether its settings were shown.
  deep::LearnedSound sound;
};

// Learns the damaged file's own settings. Never throws on damaged data (kNone where nothing can be
// shown); FileError where the platform fails, RepairError(kCancelled) once cancelled.
OwnSettings learn_own_settings(const std::string& damaged_path, const DamagedMedia& media,
                               const CancelToken* cancel);

}  // namespace norvante
