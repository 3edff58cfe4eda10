// The reference chosen for a damaged file among candidate recordings. Each candidate teaches the
// deep walk its codings and parameter sets; the walk then reads a bounded stretch at the start of
// the damaged file's media data, and the candidate under which the most bytes are found to be
// frames fits best. Ties go to the candidate with the damaged file's brand, then its sample
// entries, then the mean picture size closest to the damaged file's. A candidate that cannot be
// read, has no video, codes its video in a way the walk cannot read, or explains no byte at all
// is refused with the reason.
//
// Thread-safety: a call reads its files on the calling thread and shares nothing; several calls
// may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repair/cancel.h"

namespace norvante {

// How one candidate measured against the damaged file.
struct CandidateFit {
  std::string path;
  bool fits = false;
  std::string refusal;                // why it does not fit (Spanish), when it does not
  std::uint64_t walked_bytes = 0;     // the stretch of damaged media data walked
  std::uint64_t explained_bytes = 0;  // of those, the bytes found to be frames
  std::uint64_t pictures = 0;         // pictures found in the stretch
  bool same_brand = false;            // its file-type box names the damaged file's major brand
  bool same_sample_entries = false;   // its sample entries are those of the damaged file's movie
  // The candidate's mean video sample size against the damaged stretch's: 1 is the same, larger
  // is further apart (always at least 1).
  double picture_size_ratio = 0.0;
};

struct ReferenceChoice {
  std::optional<std::string> chosen;     // none when no candidate fits
  std::string reason;                    // why it was chosen (Spanish), or why none was
  std::vector<CandidateFit> candidates;  // every candidate, in the order given
};

// Walks at most this many bytes of the damaged file's media data per candidate.
inline constexpr std::uint64_t kChoiceWalkBytes = 8ull * 1024 * 1024;

// Measures every candidate against the damaged file and chooses the best fit. A candidate that is
// the damaged file itself is refused. Throws FileError when the damaged file cannot be read, and
// RepairError(kCancelled) once cancelled.
ReferenceChoice choose_reference(const std::string& damaged_path,
                                 const std::vector<std::string>& candidate_paths,
                                 const CancelToken* cancel = nullptr,
                                 std::uint64_t walk_bytes = kChoiceWalkBytes);

// Whether the file at path reads as a healthy recording: a movie box with a video track whose
// every chunk begins inside the file. Never throws; a file that cannot be read is not healthy.
bool looks_healthy(const std::string& path);

}  // namespace norvante
