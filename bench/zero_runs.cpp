// The speed at which runs of zeros are passed over: the bare measure of a run in memory, and the
// frame scan and the deep walk over a file of real zeros (written out, not holes) once it is in
// the page cache.
//   bench_zero_runs ZERO_FILE
// ZERO_FILE should hold only zero bytes; the first pass over it brings it into the page cache and
// is not counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "io/input_file.h"
#include "io/zeros.h"
#include "repair/frame_scan/scanner.h"
#include "repair/walk/walker.h"

namespace {

using namespace norvante;

constexpr double kGB = 1e9;

// The best of a few runs of work over bytes bytes, in GB/s.
double best_rate(std::uint64_t bytes, int runs, const std::function<void()>& work) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto began = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;
    best = std::max(best, static_cast<double>(bytes) / seconds.count() / kGB);
  }
  return best;
}

// The avcC of a 160x120 H.264 stream (High profile): enough for the walk to know the coding.
const Bytes kAvcC = {0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64, 0x00,
                     0x0b, 0xac, 0xd9, 0x42, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00, 0x00,
                     0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80,
                     0x01, 0x00, 0x06, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ZERO_FILE\n", argv[0]);
    return 2;
  }
  // In memory: a buffer that stays in the processor's caches, and one far larger than them.
  for (const std::size_t size : {std::size_t{4} << 20, std::size_t{1} << 30}) {
    std::vector<std::uint8_t> zeros(size, 0);
    volatile std::size_t sink = 0;
    const int runs = size < (64u << 20) ? 200 : 5;
    const double rate = best_rate(std::uint64_t{size} * 10, runs, [&] {
      for (int r = 0; r < 10; ++r)
        sink = sink + zero_run_length(zeros.data(), zeros.size());
    });
    std::printf("zero_run_length over %5zu MiB in memory:            %6.2f GB/s\n", size >> 20,
                rate);
  }

  const auto file = InputFile::open(argv[1]);
  const std::uint64_t size = file->size();
  const double gib = static_cast<double>(size) / (1u << 30);
  // The ceiling of any scan that reads: the kernel's copy of the cached file into a buffer.
  std::vector<std::uint8_t> buffer(1u << 20);
  const auto read_all = [&] {
    for (std::uint64_t pos = 0; pos < size;)
      pos += file->read_at(pos, buffer);
  };
  read_all();  // brings the file into the page cache
  std::printf("reading %.1f GiB of page-cached zeros (1 MiB reads): %6.2f GB/s\n", gib,
              best_rate(size, 3, read_all));
  for (const std::size_t window : {std::size_t{1} << 20, std::size_t{4} << 20}) {
    FrameSampleList found;
    const auto scan = [&] {
      found = scan_frame_samples(*file, 0, size, codecs::h264_codec().scan_headers(), 1, window);
    };
    std::printf("frame scan over it, %zu MiB windows:              %6.2f GB/s (%zu samples)\n",
                window >> 20, best_rate(size, 3, scan), found.size());
  }

  deep::WalkConfig config;
  config.video = *codecs::parse_avcc(kAvcC);
  deep::WalkResult walked;
  const auto walk = [&] { walked = deep::walk_media(*file, 0, size, config); };
  std::printf("deep walk over it:                                 %6.2f GB/s (%zu pictures)\n",
              best_rate(size, 3, walk), walked.video.size());
  return 0;
}
