/*
 * Finds boxes of a trak by fixed paths under mdia, and fields by their byte positions in the hdlr
 * and stsd payloads. Sample entries are handled as raw bytes, so their child boxes are found by
 * walking sizes and types instead of through the tree. The pointers and views returned refer to
 * the caller's data and must not outlive it.
 */
#include "isobmff/track.h"

namespace norvante {

namespace {

// Child boxes inside a sample entry are looked for this deep (QuickTime's wave box nests).
constexpr int kMaxEntryDepth = 4;

std::optional<ByteView> entry_child(ByteView region, std::size_t from, FourCC type, int depth) {
  std::size_t at = from;
  while (at + 8 <= region.size()) {
    const std::uint32_t size = be::read_u32(region.data() + at);
    // A size below 8 could not cover the header, and 0 would keep the loop in place forever.
    // Comparing with the bytes left avoids a sum that might overflow.
    if (size < 8 || size > region.size() - at) return std::nullopt;
    const FourCC child = FourCC::from_bytes(region.data() + at + 4);
    const ByteView body = region.subspan(at + 8, size - 8);
    if (child == type) return body;
    // A wave without the wanted box does not end the search; the walk goes on with its siblings.
    // The depth limit bounds the recursion.
    if (child == FourCC("wave") && depth < kMaxEntryDepth)
      if (auto inner = entry_child(body, 0, type, depth + 1)) return inner;
    at += size;
  }
  return std::nullopt;
}

}  // namespace

FourCC handler_type_of(const Atom& trak) {
  const Atom* hdlr = trak.find_path({"mdia", "hdlr"});
  if (hdlr && hdlr->data.size() >= 12) return FourCC::from_bytes(hdlr->data.bytes().data() + 8);
  return "vide";
}

const Atom* sample_table_of(const Atom& trak) {
  return trak.find_path({"mdia", "minf", "stbl"});
}

Atom* sample_table_of(Atom& trak) {
  return trak.find_path({"mdia", "minf", "stbl"});
}

const Atom* sample_table_box(const Atom& trak, FourCC type) {
  const Atom* stbl = sample_table_of(trak);
  return stbl ? stbl->find_child(type) : nullptr;
}

const Atom* media_header_of(const Atom& trak) {
  return trak.find_path({"mdia", "mdhd"});
}

Atom* media_header_of(Atom& trak) {
  return trak.find_path({"mdia", "mdhd"});
}

std::optional<FourCC> sample_entry_code(const Atom& trak) {
  const Atom* stsd = sample_table_box(trak, "stsd");
  if (!stsd || stsd->data.size() < 16) return std::nullopt;
  return FourCC::from_bytes(stsd->data.bytes().data() + 12);
}

std::optional<ByteView> first_sample_entry(const Atom& trak) {
  const Atom* stsd = sample_table_box(trak, "stsd");
  if (!stsd || stsd->data.size() < 16) return std::nullopt;
  const ByteView payload = stsd->data.view();
  const std::uint32_t size = be::read_u32(payload.data() + 8);
  // The payload has at least 16 bytes here, so the subtraction cannot wrap. The view starts at the
  // entry's own header, which is where the kAudioEntry positions count from.
  if (size < 16 || size > payload.size() - 8) return std::nullopt;
  return payload.subspan(8, size);
}

std::optional<ByteView> sample_entry_child(ByteView region, std::size_t from, FourCC type) {
  return entry_child(region, from, type, 0);
}

std::optional<ByteView> audio_entry_child(ByteView entry, FourCC type) {
  if (entry.size() < kAudioEntryChildren[0]) return std::nullopt;
  const unsigned version = be::read_u16(entry.data() + kAudioEntryVersion);
  // An unknown version puts the start at the entry's end, so the search finds nothing. A version 1
  // entry of 40 bytes is refused below, since its children would begin at 52.
  const std::size_t children = version <= 2 ? kAudioEntryChildren[version] : entry.size();
  if (children > entry.size()) return std::nullopt;
  return sample_entry_child(entry, children, type);
}

}  // namespace norvante
