// Header restoration: a damaged file whose movie box is still there with its tracks is copied
// unchanged; one whose movie box type was overwritten gets the four bytes "moov" back in front of
// its first movie header and is copied with nothing else changed.
#pragma once

#include <cstdint>
#include <optional>

#include "io/byte_source.h"
#include "repair/cancel.h"
#include "repair/method.h"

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

class HeaderRestoration final : public RepairMethod {
 public:
  MethodId id() const override { return MethodId::kHeaderRestoration; }
  bool needs_reference() const override { return false; }
  Outcome run(RepairContext& context, RepairReport& report) override;
};

}  // namespace norvante
