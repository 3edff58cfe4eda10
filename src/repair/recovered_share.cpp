/*
 * Measures how much of a recording a repair brought back, by parsing the written output again. The
 * seconds of its video and sound tracks are collected first; then, given a reference, the damaged
 * file's size is turned into an expected length at the reference's average byte rate. The share
 * and the verdict of wholeness are worked out later from those stored figures. Without an expected
 * length, the verdict rests on sound alone.
 */
#include "repair/recovered_share.h"

#include <cmath>
#include <filesystem>

#include "io/bytes.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"

namespace norvante {

namespace {

// The time scale and duration of an mvhd or mdhd: version 1 keeps them at 20 and 24 (64-bit
// duration), the other versions at 12 and 16 (32-bit).
std::optional<double> header_seconds(const Atom* header) {
  if (!header) return std::nullopt;
  const ByteView p = header->data.view();
  if (p.empty()) return std::nullopt;
  std::optional<std::uint32_t> timescale;
  std::optional<std::uint64_t> duration;
  if (p[0] == 1) {
    timescale = be::u32_at(p, 20);
    duration = be::u64_at(p, 24);
  } else {
    timescale = be::u32_at(p, 12);
    if (const auto d32 = be::u32_at(p, 16)) duration = *d32;
  }
  // A zero time scale would make the division below meaningless, so it counts as unreadable.
  if (!timescale || !duration || *timescale == 0) return std::nullopt;
  // A duration of all ones means "unknown".
  if ((p[0] == 1 && *duration == UINT64_MAX) || (p[0] != 1 && *duration == UINT32_MAX))
    return std::nullopt;
  return static_cast<double>(*duration) / static_cast<double>(*timescale);
}

// The pointers lead into atoms, which must outlive the returned list.
std::vector<const Atom*> traks_of(const std::vector<Atom>& atoms) {
  const Atom* moov = MP4Parser::find_moov(atoms);
  return moov ? moov->find_all(FourCC("trak")) : std::vector<const Atom*>{};
}

}  // namespace

// Only the first video track counts; 0 can also mean that its duration was unreadable.
double RecoveredShare::video_seconds() const {
  for (const TrackDuration& track : tracks)
    if (track.handler == FourCC("vide")) return track.seconds;
  return 0.0;
}

std::vector<double> RecoveredShare::sound_seconds() const {
  std::vector<double> seconds;
  for (const TrackDuration& track : tracks)
    if (track.handler == FourCC("soun")) seconds.push_back(track.seconds);
  return seconds;
}

std::optional<double> RecoveredShare::video_share() const {
  if (!suggested_seconds || *suggested_seconds <= 0.0) return std::nullopt;
  return video_seconds() / *suggested_seconds;
}

bool RecoveredShare::whole() const {
  const std::optional<double> share = video_share();
  if (share && *share < kWholeShare) return false;
  if (!reference_has_sound) return true;
  // One sound track of non-zero length is enough; its length is not compared with the video's.
  for (double seconds : sound_seconds())
    if (seconds > 0.0) return true;
  return false;
}

RecoveredShare measure_recovered_share(const std::string& output_path,
                                       const std::string& reference_path,
                                       std::uint64_t damaged_size) {
  RecoveredShare share;
  const std::vector<Atom> output = MP4Parser::parse_file(output_path);
  for (const Atom* trak : traks_of(output)) {
    const FourCC handler = handler_type_of(*trak);
    if (handler != FourCC("vide") && handler != FourCC("soun")) continue;
    // A track with an unreadable duration stays listed at 0 seconds, so it cannot satisfy whole().
    share.tracks.push_back({handler, header_seconds(media_header_of(*trak)).value_or(0.0)});
  }

  // A repair without a reference tells no bit rate to measure against.
  if (reference_path.empty()) return share;
  const std::vector<Atom> reference = MP4Parser::parse_file(reference_path);
  for (const Atom* trak : traks_of(reference))
    if (handler_type_of(*trak) == FourCC("soun")) share.reference_has_sound = true;
  const Atom* moov = MP4Parser::find_moov(reference);
  const std::optional<double> reference_seconds =
      moov ? header_seconds(moov->find_child(FourCC("mvhd"))) : std::nullopt;
  std::error_code error;
  // With the error code, a failed size query leaves suggested_seconds unset instead of throwing.
  const std::uintmax_t reference_size = std::filesystem::file_size(reference_path, error);
  if (reference_seconds && *reference_seconds > 0.0 && !error && reference_size > 0) {
    // A 100,000,000-byte reference of 50 s gives 2,000,000 bytes per second; a damaged file of
    // 300,000,000 bytes then suggests 150 s, and 120 s of recovered video is a share of 0.8.
    const double bytes_per_second = static_cast<double>(reference_size) / *reference_seconds;
    share.suggested_seconds = static_cast<double>(damaged_size) / bytes_per_second;
  }
  return share;
}

}  // namespace norvante
