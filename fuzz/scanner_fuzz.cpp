// Frame scanner: the windowed scan over any payload, for both codecs and small windows, gives
// exactly the samples of a plain scan of the whole payload held in memory, written here from the
// rules of the two passes.
//
// Input: byte 0 picks the codec (bit 0) and the window size (the other bits), byte 1 the payload
// start in the source; the rest is the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mp4_repair.h"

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

unsigned unit_type(std::uint8_t h, bool h265) {
  return h265 ? (h >> 1) & 0x3F : h & 0x1F;
}
bool accepted_after_length(unsigned type, bool h265) {
  return h265 ? type <= 35 : type == 1 || (type >= 5 && type <= 9);
}
bool recorded_after_start_code(unsigned type, bool h265) {
  return h265 ? type <= 31 : type == 1 || type == 5;
}
bool keyframe_type(unsigned type, bool h265) {
  return h265 ? type == 19 || type == 20 : type == 5;
}

// Both passes as plainly as they read: one position at a time over the whole buffer.
std::vector<FrameSample> plain_scan(const std::uint8_t* d, std::uint64_t length,
                                    std::uint64_t start, bool h265, int track) {
  std::vector<FrameSample> samples;
  for (std::uint64_t p = 0; p + 5 <= length;) {
    const std::uint64_t n = be::read_u32(d + p);
    const std::uint8_t h = d[p + 4];
    const unsigned type = unit_type(h, h265);
    if ((h & 0x80) == 0 && n >= 4 && n <= 15728640 && p + 4 + n <= length + 64 &&
        accepted_after_length(type, h265)) {
      samples.emplace_back(start + p, static_cast<std::uint32_t>(4 + n), keyframe_type(type, h265),
                           track);
      p += 4 + n;
    } else {
      ++p;
    }
  }
  if (!samples.empty()) return samples;

  std::vector<std::pair<std::uint64_t, bool>> starts;
  for (std::uint64_t p = 0; p + 6 <= length;) {
    std::uint64_t code = 0;
    if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
      code = 3;
    } else if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
      code = 4;
    } else {
      ++p;
      continue;
    }
    const unsigned type = unit_type(d[p + code], h265);
    if (recorded_after_start_code(type, h265))
      starts.emplace_back(start + p, keyframe_type(type, h265));
    p += code + 1;
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1].first : start + length;
    const std::uint64_t size = end - starts[i].first;
    if (size >= 16 && size <= 20971520)
      samples.emplace_back(starts[i].first, static_cast<std::uint32_t>(size), starts[i].second,
                           track);
  }
  return samples;
}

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
      plain_scan(data + 2 + start, length, start, h265, track);
  const std::vector<FrameSample> small =
      scan_frame_samples(source, start, length, h265, track, window);
  const std::vector<FrameSample> whole =
      scan_frame_samples(source, start, length, h265, track, source_size + 1);
  if (small != expected || whole != expected) std::abort();
  for (std::size_t i = 1; i < expected.size(); ++i)
    if (expected[i].offset < expected[i - 1].offset + expected[i - 1].size) std::abort();
  return 0;
}
