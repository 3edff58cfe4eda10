// Sound settings learned without a reference, from the sound that lies between the pictures of
// the media data: the coding framed by its own syntax (AAC: raw data blocks; the channel layout
// from their syntax elements), the sample rate from the frame count against the pictures' time,
// checked against the standard rates. PCM, which has no syntax, where its samples show its layout
// (the width and byte order by their smoothness, the channels by the lags at which they are
// alike), its rate from the bytes against the pictures' time. A setting that cannot be shown is
// never guessed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "isobmff/atom.h"
#include "repair/cancel.h"
#include "repair/report.h"

namespace norvante::deep {

enum class SoundFinding {
  kNone,      // no sound found between the pictures
  kShown,     // its coding and every setting are shown: it can be rebuilt
  kNotShown,  // sound is there, but a setting of it cannot be shown: it is left out
};

struct LearnedSound {
  SoundFinding finding = SoundFinding::kNone;
  std::string coding;  // what was found, for the summary ("AAC", "PCM"); empty with kNone
  // kShown: the sample entry an encoder would write for it ("mp4a" with its "esds", "sowt", ...),
  // as a box of its own.
  Atom sample_entry;
  std::uint32_t sample_rate = 0;     // kShown
  unsigned channels = 0;             // kShown
  std::uint32_t frame_duration = 0;  // kShown: samples per coded frame (AAC: 1024); PCM: 1
};

// A stretch of the media data between video pictures: where sound may lie.
struct SoundGap {
  ByteRange range;                    // begin < end
  std::uint64_t pictures_before = 0;  // the pictures found before it, in file order
};

// gaps: the stretches between the video pictures found, file order; picture_seconds: one
// picture's duration (0 when the stream does not show it: then no rate can be shown). The rate is
// the slope of the sound's time against the pictures' along the gaps. Reads at most a bounded
// part of the gaps. Never throws on damaged data; FileError where the source fails,
// RepairError(kCancelled) once cancelled.
LearnedSound learn_sound(const ByteSource& source, const std::vector<SoundGap>& gaps,
                         double picture_seconds, const CancelToken* cancel);

}  // namespace norvante::deep
