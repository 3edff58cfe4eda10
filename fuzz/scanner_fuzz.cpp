// Frame scanner: the windowed scan over any payload, for both codecs and small windows, gives
// exactly the samples of a plain scan of the whole payload held in memory
// (tests/support/plain_scan.h).
//
// Input: byte 0 picks the codec (bit 0) and the window size (the other bits), byte 1 the payload
// start in the source; the rest is the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "support/plain_scan.h"

using namespace norvante;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool h265 = (data[0] & 1) != 0;
  const codecs::NalHeaderTable& headers =
      (h265 ? codecs::h265_codec() : codecs::h264_codec()).scan_headers();
  const std::size_t window = 5 + (data[0] >> 1);  // 5 to 132 bytes
  const std::size_t source_size = size - 2;
  const std::uint64_t start = std::min<std::size_t>(data[1] % 8, source_size);
  const MemorySource source(ByteView(data + 2, source_size));
  const std::uint64_t length = source_size - start;
  const int track = 1 + data[1] / 8;

  const std::vector<FrameSample> expected =
      testing::plain_scan(data + 2 + start, length, start, h265, track);
  const std::vector<FrameSample> small =
      scan_frame_samples(source, start, length, headers, track, window);
  const std::vector<FrameSample> whole =
      scan_frame_samples(source, start, length, headers, track, source_size + 1);
  if (small != expected || whole != expected) std::abort();
  for (std::size_t i = 1; i < expected.size(); ++i)
    if (expected[i].offset < expected[i - 1].offset + expected[i - 1].size) std::abort();
  return 0;
}
