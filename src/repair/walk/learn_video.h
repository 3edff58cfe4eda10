// A video coding learned without a reference, from media data that describes itself: H.264 and
// H.265 streams whose parameter sets are carried before their keyframes, and pictures that carry
// their own headers (JPEG, ProRes). What is learned is the sample entry an encoder would write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "io/byte_source.h"
#include "isobmff/atom.h"
#include "repair/cancel.h"

namespace norvante::deep {

struct LearnedVideo {
  std::string coding;  // "H.264", "H.265", "JPEG", "ProRes"
  // The sample entry (for H.264 "avc3" with its "avcC", for H.265 "hev1" with its "hvcC": the
  // parameter sets stay in the samples too), as a box of its own; the registry's codec reads it.
  Atom sample_entry;
  std::uint16_t width = 0;  // the picture size the parameter sets or headers give
  std::uint16_t height = 0;
  std::uint32_t timescale = 0;     // the media time scale
  std::uint32_t sample_delta = 0;  // one picture's duration in it
  bool timing_shown = false;       // false: the stream states no picture rate; one is assumed
};

// Looks at the media data [start, end) of source (at most a bounded part of it, from start) for a
// coding that describes itself. None when none is found. Never throws on damaged data; FileError
// where the source fails, RepairError(kCancelled) once cancelled.
std::optional<LearnedVideo> learn_video(const ByteSource& source, std::uint64_t start,
                                        std::uint64_t end, const CancelToken* cancel);

}  // namespace norvante::deep
