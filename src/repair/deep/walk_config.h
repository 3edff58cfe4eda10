// What the reference's traks teach the deep walk: the video coding with its parameter sets, the
// sound coding, and the interleaving.
#pragma once

#include <optional>

#include "isobmff/atom.h"
#include "repair/deep/walker.h"

namespace norvante::deep {

// From the reference's video trak and, when given, its sound trak. None when the registry knows no
// video codec that reads the video trak's first sample entry. A sound trak whose entry no codec
// reads leaves the sound without a codec: the walk then looks for video alone.
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak);

}  // namespace norvante::deep
