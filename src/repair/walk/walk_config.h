// What the reference's traks teach the deep walk: the video coding with its parameter sets, the
// sound codings of every sound track, and the interleaving.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "isobmff/atom.h"
#include "repair/walk/walker.h"

namespace norvante::deep {

// The reference's traks the walk is told about.
struct WalkTraks {
  const Atom* video = nullptr;  // the first video trak; null for a recording of sound alone
  std::vector<const Atom*> more_videos;  // the other video traks, movie order
  std::vector<const Atom*> sounds;       // movie order
  // Per sound trak, its usual sample duration where its own tables time no sample (settings
  // learned without a reference); empty, or 0 for one, to take it from its tables.
  std::vector<std::uint32_t> sound_deltas;
  std::vector<const Atom*> others;  // traks of media the walk does not read (their chunks)
};

// From the reference's traks. None when the video trak's first sample entry is no coding of the
// registry, or, without a video trak, when no sound trak's is. Of the other video traks, those of
// the first one's coding, and those of another coding of NAL units where the first one's has NAL
// units too, are walked (WalkConfig::more_videos, in the order of traks.more_videos); the others
// are not looked for.
std::optional<WalkConfig> learn_walk_config(const WalkTraks& traks);
// From the reference's video trak and its sound traks (movie order). None when the registry knows
// no video codec that reads the video trak's first sample entry. A sound trak whose entry no codec
// reads stays in the list without a codec: the walk does not look for its sound.
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak,
                                            const std::vector<const Atom*>& sound_traks);
// The same with at most one sound trak (null: none).
std::optional<WalkConfig> learn_walk_config(const Atom& video_trak, const Atom* sound_trak);

}  // namespace norvante::deep
