// The edit list (edts/elst): read and written side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "isobmff/atom.h"

namespace norvante {

struct EditListEntry {
  std::uint64_t segment_duration = 0;  // movie time scale
  std::int64_t media_time = 0;         // media time scale; -1 for an empty edit
  std::uint32_t media_rate = 0;        // 16.16 fixed point, as stored
};

struct EditList {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::vector<EditListEntry> entries;

  // None when the payload is shorter than its fixed fields; the entries are those it holds.
  static std::optional<EditList> read(const Atom& elst);
  // The payload with the given version (1: 64-bit durations and times).
  Bytes payload(bool wide) const;
};

}  // namespace norvante
