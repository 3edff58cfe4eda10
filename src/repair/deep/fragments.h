// Deep repair of a fragmented recording (moof/mdat pairs after a movie box without samples, as
// live recorders write them): the samples of every fragment whose header can be read and whose
// samples check out, and the walk over every stretch no such fragment covers (fragments whose
// header was lost, samples moved by inserted bytes, a last fragment written in part).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "io/byte_source.h"
#include "isobmff/fragments.h"
#include "repair/walk/walker.h"

namespace norvante::deep {

// The positions of the movie fragment boxes in [0, size): a size, the tag 'moof', and an mfhd as
// its first child.
// Holes of the file are passed over without reading them.
std::vector<std::uint64_t> find_movie_fragments(const ByteSource& file, std::uint64_t size);
// The same, each position handed to visit as it is found, in ascending order, until visit returns
// false: nothing is gathered.
void visit_movie_fragments(const ByteSource& file, std::uint64_t size,
                           const std::function<bool(std::uint64_t)>& visit);

// The timing a fragment gives a sample; known is false for samples the walk found.
struct SampleTiming {
  std::uint32_t duration = 0;
  std::int32_t composition = 0;
  bool known = false;
};

struct FragmentRecovery {
  WalkResult found;                        // every sample, each track's in file order
  std::vector<SampleTiming> video_timing;  // one per found.video
  std::vector<SampleTiming> sound_timing;  // one per found.sound
  std::uint64_t fragments = 0;             // fragments whose samples were taken
};

// The tracks the recovery looks for, by the track ids the fragments name.
struct FragmentTracks {
  std::uint32_t video_id = 0;
  std::vector<std::uint32_t> sound_ids;  // one per WalkConfig::sounds
  std::vector<TrackExtends> defaults;    // the reference's trex boxes
};

// Recovers the samples of a fragmented recording in [0, size) of file. Never throws on damaged
// data: errors of the source pass through, and RepairError when a bound on the samples is passed.
FragmentRecovery recover_fragments(const ByteSource& file, std::uint64_t size,
                                   const WalkConfig& config, const FragmentTracks& tracks,
                                   const WalkProgress& progress = nullptr);

}  // namespace norvante::deep
