// The movie, track and media headers (mvhd, tkhd, mdhd): their time scales, track ids and
// durations, read and written side by side.
#pragma once

#include <cstdint>
#include <optional>

#include "isobmff/atom.h"

namespace norvante {

// The time scale field of an mvhd or mdhd when the payload holds it: at 20 for version 1, at 12
// for any other version.
std::optional<std::uint32_t> header_timescale(const Atom& header);
// The track id field of a tkhd when the payload holds it (at 20 for version 1, else at 12).
std::optional<std::uint32_t> header_track_id(const Atom& tkhd);

// What a duration write did.
enum class DurationWrite {
  kWritten,
  kSkipped,     // no header, or one shorter than its minimum: left as it is
  kTooShort,    // a version-1 header that ends inside its 64-bit duration field
  kDoesNotFit,  // the value does not fit a 32-bit duration field
};

// Writes a duration into the duration field of an mvhd, tkhd or mdhd: version 1 as 64 bits, any
// other version as 32 bits. A header that is absent or shorter than its minimum stays as it is.
DurationWrite write_header_duration(Atom* header, std::uint64_t duration);
// The same, but a version-0 header whose 32-bit field cannot hold the value (a long recording at a
// fine time scale) is first rewritten as version 1, whose creation and modification times and
// duration are 64-bit.
DurationWrite widen_and_write_header_duration(Atom* header, std::uint64_t duration);

// value in units of from, converted to units of to, rounded to the nearest; 0 when from is 0.
std::uint64_t rescale(std::uint64_t value, std::uint32_t from, std::uint32_t to);

}  // namespace norvante
