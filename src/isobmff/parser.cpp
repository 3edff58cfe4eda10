#include "isobmff/parser.h"

#include <algorithm>
#include <limits>

#include "io/input_file.h"

namespace norvante {

namespace {

constexpr std::uint64_t kMaxPosition =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A stream read once front to back gives every box at least 8 bytes of its own, and every leaf
// payload bytes of its own. Only a child that runs past its container's end makes the parse read
// bytes again, as the container's following siblings; nested, such re-reads multiply, so a few
// KiB could make millions of boxes each holding most of the stream. A parse therefore makes at most
// one box per 8 bytes of the stream plus kExtraBoxes, and its leaves hold at most the stream's
// length plus kExtraPayload bytes; beyond either, parsing ends as it does at malformed data.
// Files read once never come near either bound. The one re-read real files show, a container
// ending in a 4-byte terminator, adds one box: a leaf running to the end of the stream, which the
// payload bound may refuse, ending that level before it as the terminator means.
constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kExtraBoxes = 4096;
constexpr std::uint64_t kExtraPayload = 64 * 1024 * 1024;

struct ParseState {
  std::uint64_t stream_end = 0;
  std::uint64_t boxes_left = 0;
  std::uint64_t payload_left = 0;

  explicit ParseState(std::uint64_t end)
      : stream_end(end),
        boxes_left(std::min(MP4Parser::kMaxBoxCount, end / kHeaderSize + kExtraBoxes)),
        payload_left(end + kExtraPayload) {}
};

// One level of parsing; depth counts the containers around this level.
std::vector<Atom> parse_level(ByteStream& stream, std::optional<std::uint64_t> max_offset,
                              ParseState& state, int depth) {
  std::vector<Atom> atoms;
  const auto source = stream.payload_source();
  const std::uint64_t stream_end = state.stream_end;
  while (state.boxes_left > 0) {
    const std::uint64_t p = stream.tell();
    if (max_offset && p >= *max_offset) break;
    const auto header = MP4Parser::read_header(stream, stream_end);
    if (!header) break;
    --state.boxes_left;

    if (is_container_type(header->type)) {
      if (depth >= MP4Parser::kMaxNestingDepth) break;
      std::vector<Atom> kids = parse_level(stream, header->end(), state, depth + 1);
      atoms.emplace_back(header->type, Payload{}, std::move(kids), p);
      stream.seek(header->end());
      continue;
    }

    // The body as declared, or what remains of the stream.
    const std::uint64_t body_pos = header->body_offset();
    const std::uint64_t available =
        stream_end > body_pos ? std::min(header->body_size(), stream_end - body_pos) : 0;
    if (available > state.payload_left) break;
    state.payload_left -= available;
    if (source && available > MP4Parser::kStoredLeafThreshold) {
      atoms.emplace_back(header->type, Payload::stored(source, body_pos, available),
                         std::vector<Atom>{}, p);
      stream.seek(body_pos + available);
      continue;
    }
    Bytes body(static_cast<std::size_t>(available));
    body.resize(stream.read_full(body));
    atoms.emplace_back(header->type, Payload(std::move(body)), std::vector<Atom>{}, p);
  }
  return atoms;
}

template <typename Atoms>
auto find_top_level(Atoms& atoms, FourCC type) -> decltype(&atoms.front()) {
  for (auto& atom : atoms)
    if (atom.type_code == type) return &atom;
  return nullptr;
}

}  // namespace

std::vector<Atom> MP4Parser::parse_stream(ByteStream& stream,
                                          std::optional<std::uint64_t> max_offset) {
  const std::uint64_t start = stream.tell();
  ParseState state(stream.seek_end());
  stream.seek(start);
  return parse_level(stream, max_offset, state, 0);
}

std::optional<BoxHeader> MP4Parser::read_header(ByteStream& stream, std::uint64_t stream_end) {
  BoxHeader header;
  header.offset = stream.tell();
  const std::uint64_t p = header.offset;
  std::uint8_t bytes[16];
  if (stream.read_full(std::span(bytes, 8)) < 8) return std::nullopt;
  header.size = be::read_u32(bytes);
  header.type = FourCC::from_bytes(bytes + 4);
  if (header.size == 1) {
    if (stream.read_full(std::span(bytes + 8, 8)) < 8) return std::nullopt;
    header.size = be::read_u64(bytes + 8);
    header.header_size = 16;
  } else if (header.size == 0) {
    header.size = stream_end > p ? stream_end - p : 0;
    stream.seek(p + 8);
  }
  if (header.size < header.header_size) return std::nullopt;
  // A box whose end cannot be a stream position ends the level like any other bad size.
  if (p > kMaxPosition || header.size > kMaxPosition - p) return std::nullopt;
  return header;
}

std::vector<Atom> MP4Parser::parse_file(const std::string& path) {
  FileStream stream(InputFile::open(path));
  return parse_stream(stream);
}

const Atom* MP4Parser::find_moov(const std::vector<Atom>& atoms) {
  return find_top_level(atoms, "moov");
}
Atom* MP4Parser::find_moov(std::vector<Atom>& atoms) {
  return find_top_level(atoms, "moov");
}
const Atom* MP4Parser::find_ftyp(const std::vector<Atom>& atoms) {
  return find_top_level(atoms, "ftyp");
}
Atom* MP4Parser::find_ftyp(std::vector<Atom>& atoms) {
  return find_top_level(atoms, "ftyp");
}

Atom independent_copy(const Atom& root) {
  BytesStream stream(root.to_bytes());
  std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
  return atoms.empty() ? Atom(root.type_code) : std::move(atoms.front());
}

}  // namespace norvante
