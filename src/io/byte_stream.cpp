/*
 * Turns reads by position into sequential streams: each stream keeps its own position, limits a
 * read to what is left and advances by what it got. A patch is laid on inside the source that
 * FileStream keeps, so payloads read later through payload_source() show the patched bytes too.
 */
#include "io/byte_stream.h"

#include <algorithm>

namespace norvante {

namespace {

// A source seen through a four-byte patch.
class PatchedSource final : public ByteSource {
 public:
  PatchedSource(std::shared_ptr<const ByteSource> source, BytePatch patch)
      : source_(std::move(source)), patch_(patch) {}

  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    const std::size_t n = source_->read_at(pos, dst);
    for (std::size_t i = 0; i < patch_.bytes.size(); ++i) {
      const std::uint64_t at = patch_.pos + i;
      // Only patch bytes within the n bytes really read are laid over: with a patch at 10, a read
      // at 12 that returns 8 bytes gets patch bytes 2 and 3 in dst[0] and dst[1].
      if (at >= pos && at - pos < n) dst[static_cast<std::size_t>(at - pos)] = patch_.bytes[i];
    }
    return n;
  }
  std::uint64_t size() const override { return source_->size(); }
  const std::string& path() const override { return source_->path(); }

 private:
  std::shared_ptr<const ByteSource> source_;
  BytePatch patch_;
};

}  // namespace

std::size_t ByteStream::read_full(std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  while (got < dst.size()) {
    const std::size_t n = read(dst.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::size_t BytesStream::read(std::span<std::uint8_t> dst) {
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

FileStream::FileStream(std::shared_ptr<const ByteSource> file, std::optional<BytePatch> patch) {
  // Measured before either branch below moves the pointer away.
  size_ = file->size();
  if (patch) {
    source_ = std::make_shared<PatchedSource>(std::move(file), *patch);
  } else {
    source_ = std::move(file);
  }
}

std::size_t FileStream::read(std::span<std::uint8_t> dst) {
  // A seek may have gone beyond the end, where size_ - pos_ would wrap.
  if (pos_ >= size_) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), size_ - pos_));
  const std::size_t n = source_->read_at(pos_, dst.first(want));
  pos_ += n;
  return n;
}

}  // namespace norvante
