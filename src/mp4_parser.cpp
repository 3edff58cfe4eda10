/*
 * Turns a byte stream into a tree of boxes, finds boxes in it and writes it back out as bytes.
 * Parsing recurses one level per container, and all levels draw on one shared budget of boxes and
 * payload bytes. Large leaves from a stream that offers a payload source keep only a position and
 * a length; their bytes are read when asked for or when the tree is serialized. Sizes are computed
 * anew from the tree when writing, so an edited tree needs no size fields updated by hand.
 */
#include "mp4_parser.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace norvante {

namespace {

// The largest signed 64-bit value. read_header rejects a box that would end beyond it, so offset +
// size cannot wrap around in BoxHeader::end().
constexpr std::uint64_t kMaxPosition =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

std::string system_reason(int error_number) {
  return std::generic_category().message(error_number);
}

// Reads exactly dst.size() bytes unless the stream ends first.
std::size_t read_full(ByteStream& stream, std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    const std::size_t n = stream.read(dst.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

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

// The budget of one parse, passed by reference so that nested levels spend from the same counters.
// A stream of 1 MiB allows 131072 + 4096 = 135168 boxes; from about 16 MB upwards kMaxBoxCount is
// the smaller bound and applies instead.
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
    // Only the start of a box is tested against the limit. A child that starts inside its
    // container but runs past the end is still kept, and the level ends after it.
    if (max_offset && p >= *max_offset) break;
    const auto header = MP4Parser::read_header(stream, stream_end);
    if (!header) break;
    --state.boxes_left;

    if (is_container_type(header->type)) {
      // Leaves the stream just after the header of the refused container. That does no harm,
      // because the calling level seeks to the end of its own container next.
      if (depth >= MP4Parser::kMaxNestingDepth) break;
      // The children are read from just after the header up to the container's end: a moov at 32
      // with size 100 gives a level that starts at 40 and stops at 132. Bytes there that do not
      // parse as boxes are not kept, since a container gets an empty payload.
      std::vector<Atom> kids = parse_level(stream, header->end(), state, depth + 1);
      atoms.emplace_back(header->type, Payload{}, std::move(kids), p);
      // The nested level may have stopped early at malformed data or run past the end, so the
      // declared end decides where the next sibling starts.
      stream.seek(header->end());
      continue;
    }

    // The body as declared, or what remains of the stream.
    const std::uint64_t body_pos = header->body_offset();
    // A leaf cut off by the end of the stream keeps what is there. With 1200 bytes in the stream,
    // a leaf at 1000 declaring size 500 has its body at 1008 and gets min(492, 192) = 192 bytes;
    // serialized again, it declares 200.
    const std::uint64_t available =
        stream_end > body_pos ? std::min(header->body_size(), stream_end - body_pos) : 0;
    // Tested before the subtraction, which would otherwise wrap around and lift the bound.
    if (available > state.payload_left) break;
    state.payload_left -= available;
    if (source && available > MP4Parser::kStoredLeafThreshold) {
      atoms.emplace_back(header->type, Payload::stored(source, body_pos, available),
                         std::vector<Atom>{}, p);
      // Nothing of the body was read, so the stream has to be moved past it by hand.
      stream.seek(body_pos + available);
      continue;
    }
    Bytes body(static_cast<std::size_t>(available));
    // Shrinks the body to the bytes that arrived, in case the stream ended sooner than its
    // measured end.
    body.resize(read_full(stream, body));
    atoms.emplace_back(header->type, Payload(std::move(body)), std::vector<Atom>{}, p);
  }
  return atoms;
}

// Follows the first match at each step and never goes back: if only the second trak has an mdia,
// the path trak, mdia finds nothing. A path element equal to the current node's own type is used
// up without descending, so moov, trak and trak give the same result from a moov. An empty path
// returns the node itself.
template <typename Node>
Node* find_path_in(Node* node, std::span<const FourCC> path) {
  Node* current = node;
  for (const FourCC& type : path) {
    if (current->type_code == type) continue;
    Node* next = nullptr;
    for (auto& child : current->children) {
      if (child.type_code == type) {
        next = &child;
        break;
      }
    }
    if (!next) return nullptr;
    current = next;
  }
  return current;
}

// Keeps every match at each step, in stream order. Only the first path element may match the node
// itself; later ones always descend. An empty path gives an empty list, unlike find_path_in, and
// has to return early because subspan(1) needs at least one element.
template <typename Node>
std::vector<Node*> find_all_path_in(Node* node, std::span<const FourCC> path) {
  std::vector<Node*> list;
  if (path.empty()) return list;
  if (node->type_code == path.front()) {
    list.push_back(node);
  } else {
    for (auto& child : node->children)
      if (child.type_code == path.front()) list.push_back(&child);
  }
  for (const FourCC& type : path.subspan(1)) {
    std::vector<Node*> next;
    for (Node* n : list)
      for (auto& child : n->children)
        if (child.type_code == type) next.push_back(&child);
    list = std::move(next);
  }
  return list;
}

// The return type follows the constness of the list, so one body serves both overloads of
// find_moov and find_ftyp.
template <typename Atoms>
auto find_top_level(Atoms& atoms, FourCC type) -> decltype(&atoms.front()) {
  for (auto& atom : atoms)
    if (atom.type_code == type) return &atom;
  return nullptr;
}

// Payload of a stored leaf: a stretch of its source, read when asked for.
void read_stored(const PayloadSource& source, std::uint64_t pos, std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    const std::size_t n = source.read_at(pos + got, dst.subspan(got));
    if (n == 0) throw FileError("File became shorter while it was being read", source.path());
    got += n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error(system_reason(error_number) + ": " + path),
      error_number_(error_number),
      path_(path) {}

// error_number() stays 0 for these errors, as no system error code lies behind them.
FileError::FileError(const std::string& reason, const std::string& path)
    : std::runtime_error(reason + ": " + path), path_(path) {}

// ---------------------------------------------------------------------------------------------
FourCC FourCC::from_text(std::string_view text) {
  // Four bytes are never decoded, even if they would form fewer characters as UTF-8.
  if (text.size() == 4) return from_bytes(reinterpret_cast<const std::uint8_t*>(text.data()));
  std::array<std::uint8_t, 4> raw{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t code = 0;
    if (lead < 0x80) {
      code = lead;
      i += 1;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size() &&
               (static_cast<std::uint8_t>(text[i + 1]) & 0xC0) == 0x80) {
      // Joins the five low bits of the lead byte with the six of the next: C2 A9 gives (2 << 6) |
      // 0x29 = 0xA9.
      code = ((lead & 0x1Fu) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      throw std::invalid_argument("box type is not four characters of U+0000..U+00FF");
    }
    // The count is checked before the store below, so a fifth character cannot be written past the
    // array.
    if (code > 0xFF || count == 4)
      throw std::invalid_argument("box type is not four characters of U+0000..U+00FF");
    raw[count++] = static_cast<std::uint8_t>(code);
  }
  if (count != 4) throw std::invalid_argument("box type is not four characters");
  return FourCC(raw);
}

// Reversed by from_text: four ASCII bytes give four bytes of text, and a byte from 0x80 up makes
// the text longer than four, which sends from_text down its decoding path.
std::string FourCC::text() const {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

bool is_container_type(FourCC type) {
  return std::find(CONTAINER_BOXES.begin(), CONTAINER_BOXES.end(), type) != CONTAINER_BOXES.end();
}

// ---------------------------------------------------------------------------------------------
Payload Payload::stored(std::shared_ptr<const PayloadSource> source, std::uint64_t pos,
                        std::uint64_t size) {
  Payload payload;
  payload.source_ = std::move(source);
  payload.stored_pos_ = pos;
  payload.stored_size_ = size;
  return payload;
}

// Const because reading changes only where the bytes are held, not the payload's value. The bytes
// go into a local first and source_ is dropped last, so a failed read leaves the payload stored
// and a later call can try again.
void Payload::load() const {
  if (!source_) return;
  Bytes bytes(static_cast<std::size_t>(stored_size_));
  read_stored(*source_, stored_pos_, bytes);
  bytes_ = std::move(bytes);
  source_.reset();
}

const Bytes& Payload::bytes() const {
  load();
  return bytes_;
}

// Loads first so that edits act on the real bytes. With source_ gone, size() follows any resize
// the caller makes.
Bytes& Payload::mutable_bytes() {
  load();
  return bytes_;
}

void Payload::append_to(Bytes& out) const {
  if (!source_) {
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(stored_size_));
  // Reads straight into the new tail of out, so the payload stays stored and a large leaf is not
  // held twice.
  read_stored(*source_, stored_pos_, std::span(out).subspan(start));
}

// ---------------------------------------------------------------------------------------------
bool Atom::is_container() const {
  return is_container_type(type_code) || !children.empty();
}

const Atom* Atom::find_child(FourCC type) const {
  for (const Atom& child : children)
    if (child.type_code == type) return &child;
  return nullptr;
}

Atom* Atom::find_child(FourCC type) {
  return const_cast<Atom*>(static_cast<const Atom*>(this)->find_child(type));
}

// The pointers lead into the children vector; adding or removing children can leave them dangling.
std::vector<const Atom*> Atom::find_all(FourCC type) const {
  std::vector<const Atom*> found;
  for (const Atom& child : children)
    if (child.type_code == type) found.push_back(&child);
  return found;
}

std::vector<Atom*> Atom::find_all(FourCC type) {
  std::vector<Atom*> found;
  for (Atom& child : children)
    if (child.type_code == type) found.push_back(&child);
  return found;
}

const Atom* Atom::find_path(std::span<const FourCC> path) const {
  return find_path_in(this, path);
}
Atom* Atom::find_path(std::span<const FourCC> path) {
  return find_path_in(this, path);
}
const Atom* Atom::find_path(std::initializer_list<FourCC> path) const {
  return find_path_in(this, std::span(path.begin(), path.size()));
}
Atom* Atom::find_path(std::initializer_list<FourCC> path) {
  return find_path_in(this, std::span(path.begin(), path.size()));
}

std::vector<const Atom*> Atom::find_all_path(std::span<const FourCC> path) const {
  return find_all_path_in(this, path);
}
std::vector<Atom*> Atom::find_all_path(std::span<const FourCC> path) {
  return find_all_path_in(this, path);
}
std::vector<const Atom*> Atom::find_all_path(std::initializer_list<FourCC> path) const {
  return find_all_path_in(this, std::span(path.begin(), path.size()));
}
std::vector<Atom*> Atom::find_all_path(std::initializer_list<FourCC> path) {
  return find_all_path_in(this, std::span(path.begin(), path.size()));
}

namespace {
// Children take precedence over data, the same choice append_bytes makes; the two must agree or
// the size field would not match the bytes that follow it.
std::uint64_t body_size_of(const Atom& atom) {
  if (atom.children.empty()) return atom.data.size();
  std::uint64_t body = 0;
  for (const Atom& child : atom.children)
    body += child.serialized_size();
  return body;
}
}  // namespace

std::uint64_t Atom::serialized_size() const {
  const std::uint64_t body = body_size_of(*this);
  // The same threshold as in box_header. A body of 4294967287 bytes makes a total of exactly
  // 0xFFFFFFFF and keeps the short header; one byte more needs 16. The header form read from the
  // stream is not remembered, so a small box that came with a 64-bit size is written 8 bytes
  // shorter.
  return 8 + body <= kMax32 ? 8 + body : 16 + body;
}

Bytes box_header(FourCC type, std::uint64_t body_size) {
  Bytes header;
  if (8 + body_size <= kMax32) {
    be::append_u32(header, static_cast<std::uint32_t>(8 + body_size));
    header.insert(header.end(), type.bytes.begin(), type.bytes.end());
  } else {
    be::append_u32(header, 1);
    header.insert(header.end(), type.bytes.begin(), type.bytes.end());
    be::append_u64(header, 16 + body_size);
  }
  return header;
}

void Atom::append_bytes(Bytes& out) const {
  const std::uint64_t body = body_size_of(*this);
  const Bytes header = box_header(type_code, body);
  // The outermost call reserves room for the whole tree, so the calls for its children find the
  // capacity already there.
  out.reserve(out.size() + header.size() + static_cast<std::size_t>(body));
  out.insert(out.end(), header.begin(), header.end());
  if (children.empty()) {
    data.append_to(out);
  } else {
    for (const Atom& child : children)
      child.append_bytes(out);
  }
}

Bytes Atom::to_bytes() const {
  Bytes out;
  append_bytes(out);
  return out;
}

std::string Atom::to_string() const {
  return "<Atom " + name() + " size=" + std::to_string(serialized_size()) +
         " children=" + std::to_string(children.size()) + ">";
}

// ---------------------------------------------------------------------------------------------
std::size_t BytesStream::read(std::span<std::uint8_t> dst) {
  // A position beyond the end is allowed, so this test must come before the subtraction below,
  // which would wrap around.
  if (pos_ >= data_.size()) return 0;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), data_.size() - pos_));
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
  pos_ += n;
  return n;
}

BytesStream io_bytes_stream(Bytes data) {
  return BytesStream(std::move(data));
}

// ---------------------------------------------------------------------------------------------
std::vector<Atom> MP4Parser::parse_stream(ByteStream& stream,
                                          std::optional<std::uint64_t> max_offset) {
  const std::uint64_t start = stream.tell();
  // The budget comes from the length of the whole stream, while parsing starts at the caller's
  // position. Measuring moves the stream, hence the seek back. max_offset is a position in the
  // stream, not a length from the start.
  ParseState state(stream.seek_end());
  stream.seek(start);
  return parse_level(stream, max_offset, state, 0);
}

std::optional<BoxHeader> MP4Parser::read_header(ByteStream& stream, std::uint64_t stream_end) {
  BoxHeader header;
  header.offset = stream.tell();
  const std::uint64_t p = header.offset;
  std::uint8_t bytes[16];
  if (read_full(stream, std::span(bytes, 8)) < 8) return std::nullopt;
  header.size = be::read_u32(bytes);
  header.type = FourCC::from_bytes(bytes + 4);
  if (header.size == 1) {
    if (read_full(stream, std::span(bytes + 8, 8)) < 8) return std::nullopt;
    header.size = be::read_u64(bytes + 8);
    header.header_size = 16;
  } else if (header.size == 0) {
    // Size 0 means up to the end of the stream, even for a box inside a container that ends
    // sooner.
    header.size = stream_end > p ? stream_end - p : 0;
    stream.seek(p + 8);
  }
  // Rejects sizes 2 to 7, and 64-bit sizes below 16. It also keeps body_size() from wrapping
  // around.
  if (header.size < header.header_size) return std::nullopt;
  // A box whose end cannot be a stream position ends the level like any other bad size.
  if (p > kMaxPosition || header.size > kMaxPosition - p) return std::nullopt;
  return header;
}

std::vector<Atom> MP4Parser::parse_file(const std::string& path) {
  // The stream ends with this function, but stored leaves share ownership of its payload source
  // and can still be read afterwards.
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

// The in-memory stream offers no payload source, so the copy holds all its bytes itself, including
// those that were still stored in root. The limits of parsing apply, and a node with children
// whose type is not a container type comes back as a leaf with the children's bytes as its
// payload.
Atom independent_copy(const Atom& root) {
  BytesStream stream(root.to_bytes());
  std::vector<Atom> atoms = MP4Parser::parse_stream(stream);
  return atoms.empty() ? Atom(root.type_code) : std::move(atoms.front());
}

}  // namespace norvante
