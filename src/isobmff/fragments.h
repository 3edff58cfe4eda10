// Movie fragments: the track defaults of a movie box's mvex/trex, and the samples a moof box lists
// (its traf boxes with tfhd, tfdt and trun), each placed in the file. Readers take what the
// payloads hold: a count is never trusted beyond the entries that are there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "io/bytes.h"
#include "isobmff/atom.h"

namespace norvante {

// trex: what a track's fragment samples have unless their headers say otherwise.
struct TrackExtends {
  std::uint32_t track_id = 0;
  std::uint32_t description_index = 1;
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};
// Every trex of the movie box's mvex (empty without one).
std::vector<TrackExtends> read_track_extends(const Atom& moov);

// One sample a fragment lists.
struct FragmentSample {
  std::uint64_t offset = 0;  // position in the file
  std::uint32_t size = 0;
  std::uint32_t duration = 0;
  std::int32_t composition = 0;  // composition time offset
  bool sync = true;
};

// One traf: a track's samples in one fragment, in decoding order.
struct TrackFragment {
  std::uint32_t track_id = 0;
  std::optional<std::uint64_t> decode_time;  // tfdt
  std::vector<FragmentSample> samples;
};

// A fragment's samples at most; a moof listing more is not one a recorder writes.
inline constexpr std::size_t kMaxFragmentSamples = 1u << 20;

// The traks' fragments listed by the moof box whose bytes (header included) are moof and which
// begins at moof_offset in the file. None when the box is not a moof or one of its traf boxes
// cannot be read whole.
std::optional<std::vector<TrackFragment>> read_movie_fragment(
    ByteView moof, std::uint64_t moof_offset, const std::vector<TrackExtends>& defaults);

}  // namespace norvante
