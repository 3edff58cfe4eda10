// Streams that the box parser reads: bytes in memory, or a file seen through an optional patch of
// four bytes (so a patched file can be parsed and copied without holding it in memory).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "io/byte_source.h"
#include "io/bytes.h"

namespace norvante {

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
  virtual std::shared_ptr<const ByteSource> payload_source() const { return nullptr; }

  // Reads exactly dst.size() bytes unless the stream ends first; returns how many it read.
  std::size_t read_full(std::span<std::uint8_t> dst);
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

// A four-byte change laid over a source while it is read.
struct BytePatch {
  std::uint64_t pos = 0;
  std::array<std::uint8_t, 4> bytes{};
};

// A stream over a source (a file), optionally with a patch laid over it. Its size is fixed when
// the stream is made.
class FileStream final : public ByteStream {
 public:
  explicit FileStream(std::shared_ptr<const ByteSource> file,
                      std::optional<BytePatch> patch = std::nullopt);
  std::size_t read(std::span<std::uint8_t> dst) override;
  std::uint64_t tell() const override { return pos_; }
  void seek(std::uint64_t pos) override { pos_ = pos; }
  std::uint64_t seek_end() override { return pos_ = size_; }
  std::shared_ptr<const ByteSource> payload_source() const override { return source_; }

 private:
  std::shared_ptr<const ByteSource> source_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

}  // namespace norvante
