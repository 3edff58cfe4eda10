/*
 * Finds boxes in a tree and turns the tree back into bytes. Payloads may stay in their source
 * until asked for: bytes() and mutable_bytes() load and keep them, while serialization copies them
 * out and leaves them stored. Both ways of writing, append_bytes into one buffer and write_to
 * through PieceWriter in bounded pieces, walk the tree depth first and take sizes from
 * body_size_of and headers from box_header, so they give the same bytes. A node with children is
 * written from them and its own data is ignored.
 */
#include "isobmff/atom.h"

#include <algorithm>

namespace norvante {

namespace {

// Follows the first matching child at each step and does not backtrack: if the first trak lacks
// the next type, the result is null even when a second trak has it. An empty path gives the node
// itself.
template <typename Node>
Node* find_path_in(Node* node, std::span<const FourCC> path) {
  Node* current = node;
  for (const FourCC& type : path) {
    // An element equal to the current node's type is used up without descending, so from a moov
    // node both {moov, trak} and {trak} reach the first trak.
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

// Widens level by level, keeping every match in stream order. Unlike find_path_in, only the first
// element may name the starting node itself; later ones always descend.
template <typename Node>
std::vector<Node*> find_all_path_in(Node* node, std::span<const FourCC> path) {
  std::vector<Node*> list;
  // The early return also protects front() and subspan(1) below, which need at least one element.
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

std::uint64_t body_size_of(const Atom& atom) {
  if (atom.children.empty()) return atom.data.size();
  std::uint64_t body = 0;
  for (const Atom& child : atom.children)
    body += child.serialized_size();
  return body;
}

}  // namespace

bool is_container_type(FourCC type) {
  return std::find(CONTAINER_BOXES.begin(), CONTAINER_BOXES.end(), type) != CONTAINER_BOXES.end();
}

// ---------------------------------------------------------------------------------------------
Payload Payload::stored(std::shared_ptr<const ByteSource> source, std::uint64_t pos,
                        std::uint64_t size) {
  // Nothing is read or checked here, so a stretch reaching past the end of the source shows up
  // only when it is read.
  Payload payload;
  payload.source_ = std::move(source);
  payload.stored_pos_ = pos;
  payload.stored_size_ = size;
  return payload;
}

void Payload::load() const {
  if (!source_) return;
  // Read into a local first: if read_exact throws, the payload is still stored and unchanged.
  // Dropping source_ last is what marks the bytes as in memory.
  Bytes bytes(static_cast<std::size_t>(stored_size_));
  source_->read_exact(stored_pos_, bytes);
  bytes_ = std::move(bytes);
  source_.reset();
}

const Bytes& Payload::bytes() const {
  load();
  return bytes_;
}

Bytes& Payload::mutable_bytes() {
  // Loading must come before any edit, since size() and the copying methods go by the source as
  // long as one is set.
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
  source_->read_exact(stored_pos_, std::span(out).subspan(start));
}

void Payload::read_into(std::uint64_t at, std::span<std::uint8_t> dst) const {
  if (!source_) {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), dst.size(), dst.begin());
    return;
  }
  source_->read_exact(stored_pos_ + at, dst);
}

// ---------------------------------------------------------------------------------------------
bool Atom::is_container() const {
  return is_container_type(type_code) || !children.empty();
}

const Atom* Atom::find_child(FourCC type) const {
  // The pointer leads into the children vector, so adding or removing children there can leave it
  // dangling; the other lookups share this.
  for (const Atom& child : children)
    if (child.type_code == type) return &child;
  return nullptr;
}

Atom* Atom::find_child(FourCC type) {
  return const_cast<Atom*>(static_cast<const Atom*>(this)->find_child(type));
}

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

void Atom::remove_children(std::initializer_list<FourCC> types) {
  std::erase_if(children, [&](const Atom& child) {
    return std::find(types.begin(), types.end(), child.type_code) != types.end();
  });
}

std::uint64_t Atom::serialized_size() const {
  const std::uint64_t body = body_size_of(*this);
  // The choice of header length must agree with box_header, because parents add up these sizes
  // before their children are written. A body of 100 bytes gives 108.
  return 8 + body <= kMax32 ? 8 + body : 16 + body;
}

Bytes box_header(FourCC type, std::uint64_t body_size) {
  Bytes header;
  header.reserve(16);
  if (8 + body_size <= kMax32) {
    be::append_u32(header, static_cast<std::uint32_t>(8 + body_size));
    header.insert(header.end(), type.bytes.begin(), type.bytes.end());
  } else {
    // A size field of 1 tells a reader that the real size follows the type as 64 bits.
    be::append_u32(header, 1);
    header.insert(header.end(), type.bytes.begin(), type.bytes.end());
    be::append_u64(header, 16 + body_size);
  }
  return header;
}

Atom full_box(FourCC type, ByteView fields, std::uint8_t version) {
  Bytes payload = {version, 0, 0, 0};
  payload.insert(payload.end(), fields.begin(), fields.end());
  return Atom(type, Payload(std::move(payload)));
}

void Atom::append_bytes(Bytes& out) const {
  const std::uint64_t body = body_size_of(*this);
  const Bytes header = box_header(type_code, body);
  // The outermost call reserves room for the whole subtree, so the nested calls find enough
  // capacity and do not reallocate.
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

namespace {

// Gathers a box's bytes into pieces of one size for a sink.
class PieceWriter {
 public:
  // A piece size of 0 is raised to 1, as the copy loops could otherwise never advance. Reserving
  // no more than total keeps the buffer small for small boxes.
  PieceWriter(const std::function<void(ByteView)>& sink, std::size_t piece_size,
              std::uint64_t total)
      : sink_(sink), piece_size_(std::max<std::size_t>(piece_size, 1)) {
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, total)));
  }
  // With pieces of 10 bytes, a leaf with an 8-byte header and 5 payload bytes fills the buffer
  // with 8 + 2, flushes those 10 when more is due, and leaves 3 for finish().
  void write(const Atom& atom) {
    const std::uint64_t body = body_size_of(atom);
    const Bytes header = box_header(atom.type_code, body);
    append(header);
    if (!atom.children.empty()) {
      for (const Atom& child : atom.children)
        write(child);
      return;
    }
    const std::uint64_t size = atom.data.size();
    for (std::uint64_t at = 0; at < size;) {
      // A full buffer is flushed only when another byte is waiting, so take is at least 1 and the
      // last piece, even a full one, is left to finish().
      if (buffer_.size() == piece_size_) flush();
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(piece_size_ - buffer_.size(), size - at));
      const std::size_t start = buffer_.size();
      buffer_.resize(start + take);
      atom.data.read_into(at, std::span(buffer_).subspan(start));
      at += take;
    }
  }
  void finish() {
    if (!buffer_.empty()) flush();
  }

 private:
  void append(ByteView bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      if (buffer_.size() == piece_size_) flush();
      const std::size_t take = std::min(piece_size_ - buffer_.size(), bytes.size() - at);
      buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
      at += take;
    }
  }
  void flush() {
    // The sink sees a view of the reused buffer and must copy whatever it wants to keep after the
    // call.
    sink_(buffer_);
    buffer_.clear();
  }

  const std::function<void(ByteView)>& sink_;
  std::size_t piece_size_;
  Bytes buffer_;
};

}  // namespace

void Atom::write_to(const std::function<void(ByteView piece)>& sink, std::size_t piece_size) const {
  PieceWriter writer(sink, piece_size, serialized_size());
  writer.write(*this);
  // Without this call the last piece would be lost, since the writer does not flush on
  // destruction.
  writer.finish();
}

std::string Atom::to_string() const {
  return "<Atom " + name() + " size=" + std::to_string(serialized_size()) +
         " children=" + std::to_string(children.size()) + ">";
}

}  // namespace norvante
