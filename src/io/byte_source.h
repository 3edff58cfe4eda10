// Bytes read by position: the inputs on disk, or bytes held in memory. Parsed boxes, the frame scan
// and the deep walk all read through this one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "io/bytes.h"

namespace norvante {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to dst.size() bytes at pos; fewer only where the source ends. Throws FileError.
  virtual std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const = 0;
  // The current size of the source.
  virtual std::uint64_t size() const = 0;
  // The path named in errors.
  virtual const std::string& path() const = 0;
  // The first position at or after pos that may hold data: past a hole (a stretch the file system
  // keeps as absent, which reads as zeros) when the source knows of one there, and size() when the
  // rest of the source is a hole. Scans use it to pass over holes without reading them; a source
  // that cannot tell returns pos.
  virtual std::uint64_t next_data(std::uint64_t pos) const { return pos; }
  // The first position at or after pos where a hole may begin: every byte from pos up to there is
  // data. A source that cannot tell returns pos.
  virtual std::uint64_t next_hole(std::uint64_t pos) const { return pos; }

  // Reads exactly dst.size() bytes at pos: bytes the caller knows the source holds (measured or
  // indexed before), so a source that ends first has shrunk meanwhile (FileError::shrank).
  void read_exact(std::uint64_t pos, std::span<std::uint8_t> dst) const;
};

// Bytes in memory seen as a source. The bytes must outlive it.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView bytes, std::string path = "<memory>")
      : bytes_(bytes), path_(std::move(path)) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override;
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& path() const override { return path_; }

 private:
  ByteView bytes_;
  std::string path_;
};

}  // namespace norvante
