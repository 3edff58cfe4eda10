// Header restoration: a damaged file whose movie box is still there with its tracks is copied
// unchanged; one whose movie box type was overwritten gets the four bytes "moov" back in front of
// its first movie header and is copied with nothing else changed.
#pragma once

#include <cstdint>
#include <optional>

#include "io/byte_source.h"
#include "io/byte_stream.h"
#include "io/input_file.h"
#include "repair/cancel.h"
#include "repair/method.h"
#include "repair/movie_trim.h"

namespace norvante {

// The first "mvhd" of the file, where the patch would go, or none when no patch can give the
// top level a movie box: a first "mvhd" that lies under none of the box headers the top-level walk
// reads cannot change that walk, and the file is then not searched at all. sensitive: the first
// "mvhd" under such a header, noted during the walk.
std::optional<std::uint64_t> first_movie_header_tag(const ByteSource& file, std::uint64_t size,
                                                    std::optional<std::uint64_t> sensitive,
                                                    const CancelToken* cancel);
// The same, walking the file's top level itself (for callers without a walk of their own).
std::optional<std::uint64_t> first_movie_header_tag(const ByteSource& file,
                                                    const CancelToken* cancel = nullptr);

// Why header restoration does not apply to a file.
enum class RestorationRefusal {
  kNone,               // it applies
  kTooSmall,           // fewer than 32 bytes
  kNoMovie,            // no movie box with a track, and no movie header whose box type could return
  kPatchGivesNoMovie,  // "moov" put back before the first movie header still gives none
  kFragmentsBroken,    // a fragmented recording whose fragments do not check out
  kTablesPastEnd,      // the tables point past the end of the file and cannot be cut to it
  kTablesEmpty,        // the movie box (not one of a fragmented recording) indexes no sample at
                       // all: its tables were lost or zeroed, and a copy would play nothing
};

// What header restoration would do with a file, decided before anything is written: the patch of
// the movie box's type, if one is needed, and how the tables meet the end of the file.
struct RestorationPlan {
  RestorationRefusal refusal = RestorationRefusal::kNone;
  std::uint64_t size = 0;  // the file's size when it was looked at
  std::optional<BytePatch> patch;
  MovieTrim trim;
  bool applies() const { return refusal == RestorationRefusal::kNone; }
};

// The method's decision on a file; reads box headers, and the tables when a movie box is found.
RestorationPlan plan_header_restoration(const std::shared_ptr<InputFile>& file,
                                        const CancelToken* cancel = nullptr);

class HeaderRestoration final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kHeaderRestoration; }
  bool needs_reference() const override { return false; }
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
