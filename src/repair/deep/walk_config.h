// What the reference's traks teach the deep walk: the video coding with its parameter sets, the
// sound codings of every sound track, and the interleaving.
#pragma once

#include <optional>
#include <vector>

#include "isobmff/atom.h"
#include "repair/deep/walker.h"

namespace norvante::deep {

// From the reference's video trak and its sound traks (movie order). None when the registry knows
// no video codec that reads the video trak's first sample entry. A sound trak whose entry no codec
// reads stays in the list without a codec: the walk does not look for its sound.
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak,
                                            const std::vector<const Atom*>& sound_traks);
// The same with at most one sound trak (null: none).
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak);

}  // namespace norvante::deep
