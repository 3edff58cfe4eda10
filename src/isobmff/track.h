// Looking into a trak: its handler type, its sample table, its media header and its first sample
// entry.
#pragma once

#include <cstdint>
#include <optional>

#include "io/bytes.h"
#include "isobmff/atom.h"

namespace norvante {

// Handler type of a trak: bytes 8..11 of the payload of mdia/hdlr when it has at least 12 bytes,
// otherwise "vide".
FourCC handler_type_of(const Atom& trak);

// The trak's sample table (mdia/minf/stbl), or null.
const Atom* sample_table_of(const Atom& trak);
Atom* sample_table_of(Atom& trak);
// A box of the trak's sample table (stsz, stco, ...), or null.
const Atom* sample_table_box(const Atom& trak, FourCC type);
// The trak's media header (mdia/mdhd), or null.
const Atom* media_header_of(const Atom& trak);
Atom* media_header_of(Atom& trak);

// The type of the trak's first sample entry as the stsd payload states it (bytes 12..15, after
// version, flags, entry count and the entry's size), without checking the entry's size; none when
// the payload is shorter than 16 bytes.
std::optional<FourCC> sample_entry_code(const Atom& trak);
// The trak's first sample entry (header included) when its declared size lies inside the stsd
// payload; none otherwise.
std::optional<ByteView> first_sample_entry(const Atom& trak);

// Bytes of a visual sample entry before its child boxes: header, reserved, data reference index,
// and the 70 bytes of visual fields.
inline constexpr std::size_t kVisualEntryChildren = 86;
// The picture's width and height in a visual sample entry (header included).
inline constexpr std::size_t kVisualEntryWidth = 32;
inline constexpr std::size_t kVisualEntryHeight = 34;
// Audio sample entry fields, by position in the entry (header included).
inline constexpr std::size_t kAudioEntryVersion = 16;
inline constexpr std::size_t kAudioEntryChannels = 24;
inline constexpr std::size_t kAudioEntrySampleSize = 26;
// Where the child boxes of an audio sample entry begin, by entry version (0, 1, 2).
inline constexpr std::size_t kAudioEntryChildren[3] = {36, 52, 72};

// The body of the first child box of the given type inside region from position from on, looking
// inside QuickTime's wave boxes too (nested at most a few levels); none when absent or when the
// boxes stop making sense first.
std::optional<ByteView> sample_entry_child(ByteView region, std::size_t from, FourCC type);
// The body of the first child box of the given type of an audio sample entry (header included),
// whose children begin where its version (0, 1 or 2; the entry's end for any other) puts them;
// none when the entry is shorter than that or the child is absent.
std::optional<ByteView> audio_entry_child(ByteView entry, FourCC type);

}  // namespace norvante
