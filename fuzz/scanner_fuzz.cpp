// Frame scanner: the windowed scan over any payload, for both codecs and small windows, gives
// exactly the samples of a plain scan of the whole payload held in memory
// (tests/support/plain_scan.h), and its compact list reads back as those samples, with the
// counts it keeps, also when cut short.
//
// Input: byte 0 picks the codec (bit 0) and the window size (the other bits), byte 1 the payload
// start in the source; the rest is the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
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
  const FrameSampleList small = scan_frame_samples(source, start, length, headers, track, window);
  const FrameSampleList whole =
      scan_frame_samples(source, start, length, headers, track, source_size + 1);
  if (small.to_vector() != expected || whole.to_vector() != expected) std::abort();
  if (FrameSampleList::of(expected).to_vector() != expected) std::abort();

  // The figures the list keeps as it grows, and after it is cut to a prefix chosen by the input.
  FrameSampleList cut = small;
  const std::size_t keep = expected.empty() ? 0 : data[size - 1] % (expected.size() + 1);
  cut.keep_first(keep);
  const std::vector<FrameSample> prefix(expected.begin(),
                                        expected.begin() + static_cast<std::ptrdiff_t>(keep));
  using Case = std::pair<const FrameSampleList*, const std::vector<FrameSample>*>;
  for (const auto& [list, samples] : {Case{&small, &expected}, Case{&cut, &prefix}}) {
    std::uint64_t payload = 0;
    std::uint64_t keyframes = 0;
    for (const FrameSample& sample : *samples) {
      payload += sample.size;
      keyframes += sample.is_keyframe ? 1 : 0;
    }
    if (list->to_vector() != *samples || list->size() != samples->size() ||
        list->payload_size() != payload || list->keyframes() != keyframes ||
        (!samples->empty() && !(list->back() == samples->back())))
      std::abort();
  }
  // The cut list grows again without touching what the scan's list holds.
  cut.append(1, 8, true);
  if (small.to_vector() != expected) std::abort();
  for (std::size_t i = 1; i < expected.size(); ++i)
    if (expected[i].offset < expected[i - 1].offset + expected[i - 1].size) std::abort();
  return 0;
}
