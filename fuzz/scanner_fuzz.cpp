// Frame scanner: the windowed scan over any payload, for both codecs and small windows, gives
// exactly the samples of a plain scan of the whole payload held in memory (tests/plain_scan.h).
//
// Input: byte 0 picks the codec (bit 0) and the window size (the other bits), byte 1 the payload
// start in the source; the rest is the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp4_repair.h"
#include "plain_scan.h"

namespace {

using namespace norvante;

class MemorySource final : public PayloadSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    if (pos >= size_) return 0;
    const std::size_t n = std::min<std::uint64_t>(dst.size(), size_ - pos);
    std::memcpy(dst.data(), data_ + pos, n);
    return n;
  }
  std::uint64_t size() const override { return size_; }
  const std::string& path() const override { return path_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::string path_ = "memory";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool h265 = (data[0] & 1) != 0;
  const std::size_t window = 5 + (data[0] >> 1);  // 5 to 132 bytes
  const std::size_t source_size = size - 2;
  const std::uint64_t start = std::min<std::size_t>(data[1] % 8, source_size);
  const MemorySource source(data + 2, source_size);
  const std::uint64_t length = source_size - start;
  const int track = 1 + data[1] / 8;

  const std::vector<FrameSample> expected =
      testing::plain_scan(data + 2 + start, length, start, h265, track);
  const std::vector<FrameSample> small =
      scan_frame_samples(source, start, length, h265, track, window);
  const std::vector<FrameSample> whole =
      scan_frame_samples(source, start, length, h265, track, source_size + 1);
  if (small != expected || whole != expected) std::abort();
  for (std::size_t i = 1; i < expected.size(); ++i)
    if (expected[i].offset < expected[i - 1].offset + expected[i - 1].size) std::abort();
  return 0;
}
