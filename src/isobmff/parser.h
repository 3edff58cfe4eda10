// Parsing a byte stream into a box tree. Parsing never throws on malformed data: a level's list
// ends where its bytes stop making sense, and callers judge the result. Errors of the stream
// itself (FileError) pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/byte_stream.h"
#include "isobmff/atom.h"

namespace norvante {

// The header of one box as the parser reads it.
struct BoxHeader {
  FourCC type;
  std::uint64_t offset = 0;       // first header byte
  std::uint64_t size = 0;         // the whole box; a size of 0 resolved to the end of the stream
  std::uint64_t header_size = 8;  // 8 or 16
  std::uint64_t end() const { return offset + size; }
  std::uint64_t body_offset() const { return offset + header_size; }
  std::uint64_t body_size() const { return size - header_size; }
};

// The parser's operations: free functions without state, reached as MP4Parser::parse_file(...).
namespace MP4Parser {

// Containers nested deeper than this end their level as malformed data does.
inline constexpr int kMaxNestingDepth = 64;
// Boxes one parse makes at most, over all levels; parsing ends there as it does at malformed
// data. Real files hold thousands (fragmented ones a few hundred thousand); the bound keeps a
// file of tiny boxes from costing memory many times its size.
inline constexpr std::uint64_t kMaxBoxCount = 2'000'000;
// Leaves of a stream with a payload source larger than this stay in the source until asked for.
inline constexpr std::uint64_t kStoredLeafThreshold = 64 * 1024;

std::vector<Atom> parse_stream(ByteStream& stream,
                               std::optional<std::uint64_t> max_offset = std::nullopt);
std::vector<Atom> parse_file(const std::string& path);
// Reads the header at the stream's position and leaves the stream after it; none where parsing
// would end the level (too few bytes, a size below the header, an end beyond any position).
std::optional<BoxHeader> read_header(ByteStream& stream, std::uint64_t stream_end);
const Atom* find_moov(const std::vector<Atom>& atoms);
Atom* find_moov(std::vector<Atom>& atoms);
const Atom* find_ftyp(const std::vector<Atom>& atoms);
Atom* find_ftyp(std::vector<Atom>& atoms);

}  // namespace MP4Parser

// A copy of a tree that shares no node with its source: the root serialized and parsed again.
// Offsets of the copy count from the start of the serialized bytes.
Atom independent_copy(const Atom& root);

}  // namespace norvante
