// The box tree of the ISO base media file format (MP4, QuickTime MOV): one Atom per box, leaves
// with their payload, containers with their children in stream order; lookups by type and path,
// and serialization back to bytes.
//
// Thread-safety: a tree belongs to one thread at a time; it holds no global state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/byte_source.h"
#include "io/bytes.h"
#include "isobmff/fourcc.h"

namespace norvante {

// The eleven types whose body is read as a sequence of child boxes.
inline constexpr std::array<FourCC, 11> CONTAINER_BOXES = {
    FourCC("dinf"), FourCC("edts"), FourCC("mdia"), FourCC("minf"), FourCC("moof"), FourCC("mvex"),
    FourCC("stbl"), FourCC("traf"), FourCC("trak"), FourCC("udta"), FourCC("moov")};

bool is_container_type(FourCC type);

// The payload of a leaf: either bytes in memory or a stretch of a source. A stored payload reads
// itself into memory the first time its bytes are asked for; its size is known without reading.
// Assigning bytes replaces whatever it held.
class Payload {
 public:
  Payload() = default;
  Payload(Bytes bytes) : bytes_(std::move(bytes)) {}  // NOLINT: a payload is its bytes
  static Payload stored(std::shared_ptr<const ByteSource> source, std::uint64_t pos,
                        std::uint64_t size);

  std::uint64_t size() const { return source_ ? stored_size_ : bytes_.size(); }
  bool empty() const { return size() == 0; }
  bool is_stored() const { return source_ != nullptr; }
  // The bytes, read from the source on first use (FileError when the source fails or has become
  // shorter than the payload).
  const Bytes& bytes() const;
  Bytes& mutable_bytes();
  ByteView view() const { return bytes(); }
  // Appends the payload to out without keeping a copy in this object.
  void append_to(Bytes& out) const;
  // Copies the payload's bytes from at on into dst (which it must hold), without keeping a copy.
  void read_into(std::uint64_t at, std::span<std::uint8_t> dst) const;

 private:
  void load() const;

  mutable Bytes bytes_;
  mutable std::shared_ptr<const ByteSource> source_;
  std::uint64_t stored_pos_ = 0;
  std::uint64_t stored_size_ = 0;
};

// One box of a tree. The node owns its children; a tree is strictly hierarchical, and two nodes
// are the same only when they are the same object.
struct Atom {
  FourCC type_code;
  Payload data;                // payload of a leaf; ignored while the node has children
  std::vector<Atom> children;  // child boxes in stream order
  std::uint64_t offset = 0;    // position of the first header byte in the parsed stream

  Atom() = default;
  explicit Atom(FourCC type, Payload payload = {}, std::vector<Atom> kids = {},
                std::uint64_t at = 0)
      : type_code(type), data(std::move(payload)), children(std::move(kids)), offset(at) {}

  std::string name() const { return type_code.text(); }
  bool is_container() const;

  const Atom* find_child(FourCC type) const;
  Atom* find_child(FourCC type);
  std::vector<const Atom*> find_all(FourCC type) const;
  std::vector<Atom*> find_all(FourCC type);
  const Atom* find_path(std::initializer_list<FourCC> path) const;
  Atom* find_path(std::initializer_list<FourCC> path);
  const Atom* find_path(std::span<const FourCC> path) const;
  Atom* find_path(std::span<const FourCC> path);
  std::vector<const Atom*> find_all_path(std::span<const FourCC> path) const;
  std::vector<const Atom*> find_all_path(std::initializer_list<FourCC> path) const;
  std::vector<Atom*> find_all_path(std::span<const FourCC> path);
  std::vector<Atom*> find_all_path(std::initializer_list<FourCC> path);

  // Removes every direct child of one of the types.
  void remove_children(std::initializer_list<FourCC> types);

  // Length of to_bytes() without building it.
  std::uint64_t serialized_size() const;
  Bytes to_bytes() const;
  void append_bytes(Bytes& out) const;
  // The bytes of to_bytes() handed to sink in pieces of at most piece_size bytes (the last may be
  // shorter), without holding them all: payloads stored in a source are read piece by piece, so a
  // movie box with tables of millions of entries is written through one buffer.
  static constexpr std::size_t kWritePiece = 1024 * 1024;
  void write_to(const std::function<void(ByteView piece)>& sink,
                std::size_t piece_size = kWritePiece) const;
  // "<Atom moov size=1234 children=3>"
  std::string to_string() const;
};

// The header of a box for a body of body_size bytes: 8 bytes while the total fits 32 bits,
// otherwise 16 bytes with the size field 1 and the 64-bit total.
Bytes box_header(FourCC type, std::uint64_t body_size);

// A leaf full box: the version, three zero flag bytes, then the fields.
Atom full_box(FourCC type, ByteView fields, std::uint8_t version = 0);

}  // namespace norvante
