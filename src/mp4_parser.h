// Box model of the ISO base media file format (MP4, QuickTime MOV): a byte stream read into a
// tree of boxes, lookups by type and path, and serialization back to bytes. Also the small
// platform layer that the engine shares: big-endian helpers, files read by position, and output
// files that appear at their path only once they are complete.
//
// Thread-safety: nothing here holds global state. A tree, a stream or a file object belongs to one
// thread at a time; an InputFile may be read from several threads since it only uses pread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norvante {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Big-endian integers. Every integer in a box header or payload goes through these.
namespace be {
inline std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t read_u64(const std::uint8_t* p) {
  return (std::uint64_t{read_u32(p)} << 32) | read_u32(p + 4);
}
inline void write_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void write_u64(std::uint8_t* p, std::uint64_t v) {
  write_u32(p, static_cast<std::uint32_t>(v >> 32));
  write_u32(p + 4, static_cast<std::uint32_t>(v));
}
inline void append_u32(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  write_u32(out.data() + at, v);
}
inline void append_u64(Bytes& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  write_u64(out.data() + at, v);
}
// Reads at pos of a payload when the whole field lies inside it.
inline std::optional<std::uint32_t> u32_at(ByteView data, std::uint64_t pos) {
  if (pos > data.size() || data.size() - pos < 4) return std::nullopt;
  return read_u32(data.data() + pos);
}
inline std::optional<std::uint64_t> u64_at(ByteView data, std::uint64_t pos) {
  if (pos > data.size() || data.size() - pos < 8) return std::nullopt;
  return read_u64(data.data() + pos);
}
}  // namespace be

// ---------------------------------------------------------------------------------------------
// Errors of the platform: a file that cannot be opened, read, written or measured. The message is
// the system's reason followed by the path, e.g. "No such file or directory: /videos/clip.mp4".
class FileError : public std::runtime_error {
 public:
  FileError(int error_number, const std::string& path);
  FileError(const std::string& reason, const std::string& path);
  int error_number() const { return error_number_; }
  const std::string& path() const { return path_; }

 private:
  int error_number_ = 0;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// Type code: exactly four bytes, compared bytewise.
struct FourCC {
  std::array<std::uint8_t, 4> bytes{};

  constexpr FourCC() = default;
  // A literal such as "moov" (four ASCII characters).
  constexpr FourCC(const char (&text)[5])  // NOLINT: implicit on purpose, types read as text
      : bytes{static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
              static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])} {}
  constexpr explicit FourCC(std::array<std::uint8_t, 4> raw) : bytes(raw) {}
  // Exactly four bytes are taken as they are; any other input is read as UTF-8 text of four
  // characters, each of which must lie in U+0000..U+00FF (std::invalid_argument otherwise).
  static FourCC from_text(std::string_view text);
  static FourCC from_bytes(const std::uint8_t* p) {
    return FourCC(std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]});
  }

  // The type as text: each byte becomes the character of the same code, encoded as UTF-8.
  std::string text() const;

  bool operator==(const FourCC&) const = default;
};

// The eleven types whose body is read as a sequence of child boxes.
inline constexpr std::array<FourCC, 11> CONTAINER_BOXES = {
    FourCC("dinf"), FourCC("edts"), FourCC("mdia"), FourCC("minf"), FourCC("moof"), FourCC("mvex"),
    FourCC("stbl"), FourCC("traf"), FourCC("trak"), FourCC("udta"), FourCC("moov")};

bool is_container_type(FourCC type);

// ---------------------------------------------------------------------------------------------
// Bytes that stay in their source until asked for: the lazy side of a leaf payload.
class PayloadSource {
 public:
  virtual ~PayloadSource() = default;
  // Reads up to dst.size() bytes at pos; fewer only where the source ends. Throws FileError.
  virtual std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const = 0;
  // The current size of the source, for the check that a stored payload is still whole.
  virtual std::uint64_t size() const = 0;
  virtual const std::string& path() const = 0;
};

// The payload of a leaf: either bytes in memory or a stretch of a source. A stored payload reads
// itself into memory the first time its bytes are asked for; its size is known without reading.
// Assigning bytes replaces whatever it held.
class Payload {
 public:
  Payload() = default;
  Payload(Bytes bytes) : bytes_(std::move(bytes)) {}  // NOLINT: a payload is its bytes
  static Payload stored(std::shared_ptr<const PayloadSource> source, std::uint64_t pos,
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

 private:
  void load() const;

  mutable Bytes bytes_;
  mutable std::shared_ptr<const PayloadSource> source_;
  std::uint64_t stored_pos_ = 0;
  std::uint64_t stored_size_ = 0;
};

// ---------------------------------------------------------------------------------------------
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

  // Length of to_bytes() without building it.
  std::uint64_t serialized_size() const;
  Bytes to_bytes() const;
  void append_bytes(Bytes& out) const;
  // "<Atom moov size=1234 children=3>"
  std::string to_string() const;
};

// The header of a box for a body of body_size bytes: 8 bytes while the total fits 32 bits,
// otherwise 16 bytes with the size field 1 and the 64-bit total.
Bytes box_header(FourCC type, std::uint64_t body_size);

// ---------------------------------------------------------------------------------------------
// What parsing needs of a stream: reads of up to n bytes (fewer at the end), telling and setting
// the position (beyond the end allowed; reads there yield nothing), and the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::size_t read(std::span<std::uint8_t> dst) = 0;
  virtual std::uint64_t tell() const = 0;
  virtual void seek(std::uint64_t pos) = 0;
  // Moves to the end and returns that position.
  virtual std::uint64_t seek_end() = 0;
  // A source through which a leaf's payload can be read later instead of now; null when the
  // stream keeps none (its leaves are read at once).
  virtual std::shared_ptr<const PayloadSource> payload_source() const { return nullptr; }
};

// A readable, seekable stream over bytes in memory, positioned at 0.
class BytesStream final : public ByteStream {
 public:
  explicit BytesStream(Bytes data) : data_(std::move(data)) {}
  std::size_t read(std::span<std::uint8_t> dst) override;
  std::uint64_t tell() const override { return pos_; }
  void seek(std::uint64_t pos) override { pos_ = pos; }
  std::uint64_t seek_end() override { return pos_ = data_.size(); }

 private:
  Bytes data_;
  std::uint64_t pos_ = 0;
};

BytesStream io_bytes_stream(Bytes data);

// ---------------------------------------------------------------------------------------------
// A file opened for reading. Reads are positioned (pread), so one file serves several streams and
// the stored payloads of a parsed tree. Opening a folder fails like the system's read of it would
// ("Is a directory: <path>").
class InputFile final : public PayloadSource {
 public:
  static std::shared_ptr<InputFile> open(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override;
  // Size measured now (fstat).
  std::uint64_t size() const override;
  const std::string& path() const override { return path_; }
  int fd() const { return fd_; }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A four-byte change laid over a file while it is read, so a patched file can be parsed and
// copied without holding it in memory.
struct BytePatch {
  std::uint64_t pos = 0;
  std::array<std::uint8_t, 4> bytes{};
};

// A stream over an InputFile, optionally with a patch laid over it. Its size is fixed when the
// stream is made.
class FileStream final : public ByteStream {
 public:
  explicit FileStream(std::shared_ptr<const InputFile> file,
                      std::optional<BytePatch> patch = std::nullopt);
  std::size_t read(std::span<std::uint8_t> dst) override;
  std::uint64_t tell() const override { return pos_; }
  void seek(std::uint64_t pos) override { pos_ = pos; }
  std::uint64_t seek_end() override { return pos_ = size_; }
  std::shared_ptr<const PayloadSource> payload_source() const override { return source_; }

 private:
  std::shared_ptr<const PayloadSource> source_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

// Size of the file at path (stat), or FileError.
std::uint64_t file_size(const std::string& path);
bool path_exists(const std::string& path);

// ---------------------------------------------------------------------------------------------
// The output file: written into a new temporary file in the output's folder and renamed onto the
// output path by commit(). Destroyed without commit, it removes the temporary file, so whatever
// was at the output path stays as it was.
class OutputFile {
 public:
  explicit OutputFile(std::string final_path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(ByteView bytes);
  // Copies up to length bytes of source from pos and returns how many it copied: fewer only when
  // the source ends first. Streams through the kernel (copy_file_range) or 2 MiB blocks.
  std::uint64_t copy_from(const InputFile& source, std::uint64_t pos, std::uint64_t length);
  std::uint64_t bytes_written() const { return written_; }
  void commit();

  const std::string& path() const { return final_path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  std::string final_path_;
  std::string temp_path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool kernel_copy_ = true;
};

// ---------------------------------------------------------------------------------------------
// Parsing never throws on malformed data: a level's list ends where its bytes stop making sense.
// Errors of the stream itself (FileError) pass through.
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

class MP4Parser {
 public:
  // Containers nested deeper than this end their level as malformed data does.
  static constexpr int kMaxNestingDepth = 64;
  // Boxes one parse makes at most, over all levels; parsing ends there as it does at malformed
  // data. Real files hold thousands (fragmented ones a few hundred thousand); the bound keeps a
  // file of tiny boxes from costing memory many times its size.
  static constexpr std::uint64_t kMaxBoxCount = 2'000'000;
  // Leaves of a stream with a payload source larger than this stay in the source until asked for.
  static constexpr std::uint64_t kStoredLeafThreshold = 64 * 1024;

  static std::vector<Atom> parse_stream(ByteStream& stream,
                                        std::optional<std::uint64_t> max_offset = std::nullopt);
  static std::vector<Atom> parse_file(const std::string& path);
  // Reads the header at the stream's position and leaves the stream after it; none where parsing
  // would end the level (too few bytes, a size below the header, an end beyond any position).
  static std::optional<BoxHeader> read_header(ByteStream& stream, std::uint64_t stream_end);
  static const Atom* find_moov(const std::vector<Atom>& atoms);
  static Atom* find_moov(std::vector<Atom>& atoms);
  static const Atom* find_ftyp(const std::vector<Atom>& atoms);
  static Atom* find_ftyp(std::vector<Atom>& atoms);
};

// A copy of a tree that shares no node with its source: the root serialized and parsed again.
// Offsets of the copy count from the start of the serialized bytes.
Atom independent_copy(const Atom& root);

}  // namespace norvante
