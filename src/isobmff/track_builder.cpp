/*
 * Builds boxes field by field in memory, most of them by filling a byte buffer that is then
 * wrapped as an atom, and nests them into a trak. The trak comes out with zero durations and
 * tables that list no sample, so the code that later finds the samples has to fill both. The empty
 * tables come from one helper, shared by the building of a new trak and the emptying of an
 * existing one.
 */
#include "isobmff/track_builder.h"

#include <algorithm>

#include "isobmff/edit_list.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "isobmff/track_writer.h"

namespace norvante {

namespace {

constexpr std::uint32_t kFixedOne = 0x00010000;          // 16.16 fixed point
constexpr std::uint16_t kFullVolume = 0x0100;            // 8.8 fixed point
// Three 5-bit letters, each less 0x60: u = 21, n = 14, d = 4, so 21 * 1024 + 14 * 32 + 4 = 0x55C4.
constexpr std::uint16_t kLanguageUndetermined = 0x55C4;  // "und", packed
// Bit 0 marks the track enabled, bit 1 marks it used in the movie.
constexpr std::uint32_t kTrackEnabledInMovie = 0x000003;
constexpr std::uint32_t kDataInThisFile = 0x000001;

// The identity matrix of the movie and track headers.
void append_matrix(Bytes& out) {
  // The last element is 2.30 fixed point, unlike the 16.16 ones, so 0x40000000 is 1.0 there.
  const std::uint32_t matrix[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
  for (std::uint32_t v : matrix)
    be::append_u32(out, v);
}

// A full box with flags.
Atom flagged_box(FourCC type, std::uint32_t flags, const Bytes& fields) {
  Bytes payload;
  // The mask keeps the flags to 24 bits, so the top byte, the box version, stays 0.
  be::append_u32(payload, flags & 0xFFFFFF);
  payload.insert(payload.end(), fields.begin(), fields.end());
  return Atom(type, Payload(std::move(payload)));
}

Atom track_header(const NewTrack& track) {
  Bytes f;
  be::append_u32(f, 0);  // creation time
  be::append_u32(f, 0);  // modification time
  be::append_u32(f, track.track_id);
  be::append_u32(f, 0);  // reserved
  be::append_u32(f, 0);  // duration, set once the samples are known
  be::append_u32(f, 0);  // reserved
  be::append_u32(f, 0);
  be::append_u16(f, 0);  // layer
  const bool sound = track.handler == FourCC("soun");
  be::append_u16(f, sound ? 1 : 0);  // alternate group
  be::append_u16(f, sound ? kFullVolume : 0);
  be::append_u16(f, 0);  // reserved
  append_matrix(f);
  // Sizes are 16.16 fixed point: 1920 becomes 0x07800000. Widening to 32 unsigned bits first keeps
  // a width of 32768 or more from overflowing a signed int.
  be::append_u32(f, std::uint32_t{track.width} << 16);
  be::append_u32(f, std::uint32_t{track.height} << 16);
  return flagged_box("tkhd", kTrackEnabledInMovie, f);
}

// With version and flags the payload is 24 bytes, the least that TrackView::duration_timescale
// accepts for a track whose duration can be written.
Atom media_header(std::uint32_t timescale) {
  Bytes f;
  be::append_u32(f, 0);  // creation time
  be::append_u32(f, 0);  // modification time
  be::append_u32(f, timescale);
  be::append_u32(f, 0);  // duration
  be::append_u16(f, kLanguageUndetermined);
  be::append_u16(f, 0);  // quality
  return full_box("mdhd", f);
}

Atom handler_box(FourCC handler) {
  Bytes f;
  be::append_u32(f, 0);  // pre-defined
  // After version, flags and the pre-defined word the type lies at payload bytes 8..11, where
  // handler_type_of reads it.
  f.insert(f.end(), handler.bytes.begin(), handler.bytes.end());
  for (int i = 0; i < 3; ++i)
    be::append_u32(f, 0);  // reserved
  const std::string name = handler == FourCC("soun") ? "SoundHandler" : "VideoHandler";
  f.insert(f.end(), name.begin(), name.end());
  f.push_back(0);
  return full_box("hdlr", f);
}

Atom media_information_header(FourCC handler) {
  if (handler == FourCC("soun")) {
    Bytes f;
    be::append_u16(f, 0);  // balance
    be::append_u16(f, 0);  // reserved
    return full_box("smhd", f);
  }
  if (handler == FourCC("vide")) {
    Bytes f;
    be::append_u16(f, 0);  // graphics mode: copy
    for (int i = 0; i < 3; ++i)
      be::append_u16(f, 0);  // colour
    return flagged_box("vmhd", 1, f);
  }
  return full_box("nmhd", Bytes{});
}

Atom data_information() {
  Bytes refs;
  be::append_u32(refs, 1);
  // The flag says the media is in this same file, so the entry carries no location string.
  flagged_box("url ", kDataInThisFile, {}).append_bytes(refs);
  return Atom("dinf", {}, {full_box("dref", refs)});
}

std::vector<Atom> empty_tables() {
  std::vector<Atom> tables;
  tables.push_back(time_to_sample_box({}));
  tables.push_back(sample_to_chunk_box({}));
  tables.push_back(SampleSizeTable{0, 0, {}}.box());
  tables.push_back(chunk_offset_box({}));
  return tables;
}

// The media time is 0 and not -1, because rewrite_edits passes over -1 entries as empty edits and
// drops the whole edts when no other entry is left.
Atom edit_list_from_start() {
  EditList list;
  list.entries.push_back(EditListEntry{0, 0, kFixedOne});
  return Atom("edts", {}, {Atom("elst", Payload(list.payload(false)))});
}

}  // namespace

Atom make_movie_header(std::uint32_t timescale, std::uint32_t next_track_id) {
  Bytes f;
  be::append_u32(f, 0);  // creation time
  be::append_u32(f, 0);  // modification time
  be::append_u32(f, timescale);
  be::append_u32(f, 0);  // duration
  be::append_u32(f, kFixedOne);
  be::append_u16(f, kFullVolume);
  be::append_u16(f, 0);  // reserved
  be::append_u32(f, 0);
  be::append_u32(f, 0);
  append_matrix(f);
  for (int i = 0; i < 6; ++i)
    be::append_u32(f, 0);  // pre-defined
  be::append_u32(f, next_track_id);
  return full_box("mvhd", f);
}

Atom make_trak(const NewTrack& track) {
  Bytes descriptions;
  // The entry count puts the sample entry at payload byte 8, so its type falls at bytes 12..15, as
  // sample_entry_code expects.
  be::append_u32(descriptions, 1);
  track.sample_entry.append_bytes(descriptions);
  std::vector<Atom> stbl_children;
  stbl_children.push_back(full_box("stsd", descriptions));
  for (Atom& table : empty_tables())
    stbl_children.push_back(std::move(table));
  Atom minf("minf", {},
            {media_information_header(track.handler), data_information(),
             Atom("stbl", {}, std::move(stbl_children))});
  Atom mdia("mdia", {},
            {media_header(track.timescale), handler_box(track.handler), std::move(minf)});
  std::vector<Atom> children;
  children.push_back(track_header(track));
  if (track.with_edit_list) children.push_back(edit_list_from_start());
  children.push_back(std::move(mdia));
  return Atom("trak", {}, std::move(children));
}

void empty_sample_tables(Atom& trak) {
  Atom* stbl = sample_table_of(trak);
  if (!stbl) return;
  // Erasing comes before appending, or the new tables would go too. The stsd stays because
  // table_fate keeps types it has no rule for.
  std::erase_if(stbl->children, [](const Atom& child) {
    const TableFate fate = table_fate(child.type_code, TrackEdit::kWalked);
    return fate == TableFate::kRebuilt || fate == TableFate::kDropped;
  });
  for (Atom& table : empty_tables())
    stbl->children.push_back(std::move(table));
}

Atom make_file_type(FourCC major, std::uint32_t minor, const std::vector<FourCC>& compatible) {
  // A ftyp has no version and flags: two compatible brands give 4 + 4 + 2 * 4 = 16 bytes. The
  // major brand is not added to the compatible ones, so a caller who wants it there lists it.
  Bytes payload(major.bytes.begin(), major.bytes.end());
  be::append_u32(payload, minor);
  for (FourCC brand : compatible)
    payload.insert(payload.end(), brand.bytes.begin(), brand.bytes.end());
  return Atom("ftyp", Payload(std::move(payload)));
}

}  // namespace norvante
