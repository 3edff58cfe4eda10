/*
 * Converts between an elst payload and a list of entries. Reading widens 32-bit fields to the
 * 64-bit members, so the rest of the program handles one entry form; writing picks the field width
 * from its argument, not from the version that was read.
 */
#include "isobmff/edit_list.h"

#include <algorithm>

namespace norvante {

std::optional<EditList> EditList::read(const Atom& elst) {
  if (elst.data.size() < 8) return std::nullopt;
  const ByteView p = elst.data.view();
  EditList list;
  list.version = p[0];
  list.flags = be::read_u24(p.data() + 1);
  const std::size_t width = list.version == 1 ? 20 : 12;
  // The declared count is capped by the whole entries present: a version 0 payload of 32 bytes
  // holds (32 - 8) / 12 = 2, even if it declares 3.
  const std::uint64_t count =
      std::min<std::uint64_t>(be::read_u32(p.data() + 4), (p.size() - 8) / width);
  list.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = p.data() + 8 + width * i;
    if (list.version == 1) {
      list.entries.push_back(
          {be::read_u64(e), static_cast<std::int64_t>(be::read_u64(e + 8)), be::read_u32(e + 16)});
    } else {
      // The time passes through int32_t so that its sign survives widening: 0xFFFFFFFF becomes -1,
      // not 4294967295.
      list.entries.push_back(
          {be::read_u32(e), static_cast<std::int32_t>(be::read_u32(e + 4)), be::read_u32(e + 8)});
    }
  }
  return list;
}

Bytes EditList::payload(bool wide) const {
  Bytes payload = {static_cast<std::uint8_t>(wide ? 1 : 0), static_cast<std::uint8_t>(flags >> 16),
                   static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  be::append_u32(payload, static_cast<std::uint32_t>(entries.size()));
  for (const EditListEntry& entry : entries) {
    if (wide) {
      be::append_u64(payload, entry.segment_duration);
      be::append_u64(payload, static_cast<std::uint64_t>(entry.media_time));
    } else {
      be::append_u32(payload, static_cast<std::uint32_t>(entry.segment_duration));
      be::append_u32(payload,
                     static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.media_time)));
    }
    be::append_u32(payload, entry.media_rate);
  }
  return payload;
}

}  // namespace norvante
