// Boxes of a trak's sample table and media made in code for the table and reference tests.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "support/test_support.h"

namespace norvante::testing {

// Only the first top-level atom is returned, moved out of the local list; atoms after it are
// dropped. The empty check must come first, since front() on an empty container is undefined.
inline Atom parse_one(const Bytes& bytes) {
  BytesStream stream(bytes);
  auto atoms = MP4Parser::parse_stream(stream);
  if (atoms.empty()) throw std::runtime_error("nothing parsed");
  return std::move(atoms.front());
}

// A trak whose mdia holds mdia_head followed by minf/stbl with the given stbl children.
inline Bytes trak_with(const Bytes& stbl_body, const Bytes& mdia_head = {}) {
  // mdia_head goes in unchanged, so it may be empty or several boxes joined. No tkhd is written.
  return box("trak", box("mdia", concat({mdia_head, box("minf", box("stbl", stbl_body))})));
}

inline Bytes hdlr(const std::string& handler) {
  // The handler must have four characters to keep the later fields in place; the last zero byte is
  // an empty name.
  return full_box("hdlr", 0, concat({u32(0), bytes_of(handler), u32s({0, 0, 0}), Bytes{0}}));
}
inline Bytes mdhd_v0(std::uint32_t timescale) {
  return full_box("mdhd", 0, u32s({1, 2, timescale, 77, 0}));
}
inline Bytes mdhd_v1(std::uint32_t timescale) {
  // Version 1 widens the times and the duration to 64 bits, so the time scale starts 16 bytes into
  // the fields instead of 8.
  return full_box("mdhd", 1, concat({u64(1), u64(2), u32(timescale), u64(77), u32(0)}));
}
inline Bytes stsd(const std::string& codec) {
  // The entry size 16 is 4 for the size, 4 for the codec and 8 zeros, so it holds only for a
  // four-character codec.
  return full_box("stsd", 0, concat({u32(1), u32(16), bytes_of(codec), Bytes(8, 0)}));
}
inline Bytes stts(std::uint32_t count, std::uint32_t delta) {
  return full_box("stts", 0, u32s({1, count, delta}));
}
inline Bytes stsz(std::uint32_t constant, std::uint32_t count,
                  const std::vector<std::uint32_t>& sizes) {
  // The count is written as given, not taken from sizes, so a test can make the two disagree.
  Bytes fields = u32s({constant, count});
  for (std::uint32_t s : sizes)
    fields = concat({fields, u32(s)});
  return full_box("stsz", 0, fields);
}
inline Bytes stsc(std::uint32_t count, const std::vector<StscEntry>& entries) {
  Bytes fields = u32(count);
  for (const StscEntry& e : entries)
    fields =
        concat({fields, u32s({e.first_chunk, e.samples_per_chunk, e.sample_description_index})});
  return full_box("stsc", 0, fields);
}
inline Bytes offsets_box(const std::string& type, std::uint32_t count,
                         const std::vector<std::uint64_t>& offsets) {
  Bytes fields = u32(count);
  // For types other than co64 only the low 32 bits are kept: 0x100000005 is written as 5.
  for (std::uint64_t o : offsets)
    fields = concat({fields, type == "co64" ? u64(o) : u32(static_cast<std::uint32_t>(o))});
  return full_box(type, 0, fields);
}

inline std::vector<std::string> child_names(const Atom& atom) {
  std::vector<std::string> names;
  for (const Atom& child : atom.children)
    names.push_back(child.name());
  return names;
}

}  // namespace norvante::testing
