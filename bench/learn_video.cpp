// Learning a video coding from the media data alone: the time of the search where it finds
// nothing and so reads its whole bound (noise, zeros, far more than the 32 MiB it looks at), and,
// given files, what each gives and how long it takes.
//   bench_learn_video [FILE...]
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "io/input_file.h"
#include "repair/walk/learn_video.h"

namespace {

using namespace norvante;

double seconds_of(const ByteSource& source) {
  const auto began = std::chrono::steady_clock::now();
  const auto learned = deep::learn_video(source, 0, source.size(), nullptr);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;
  if (learned)
    std::printf("  learned %s %ux%u, %u/%u%s\n", learned->coding.c_str(), learned->width,
                learned->height, learned->timescale, learned->sample_delta,
                learned->timing_shown ? "" : " (assumed)");
  return seconds.count();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kBytes = std::size_t{256} << 20;
  Bytes noise(kBytes);
  std::mt19937 random(1);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros(kBytes, 0);
  for (const auto& [name, bytes] : {std::pair<const char*, const Bytes*>{"noise", &noise},
                                    std::pair<const char*, const Bytes*>{"zeros", &zeros}}) {
    const MemorySource source(*bytes);
    std::printf("%-6s %4zu MiB: %6.3f s\n", name, kBytes >> 20, seconds_of(source));
  }
  for (int i = 1; i < argc; ++i) {
    const auto file = InputFile::open(argv[i]);
    std::printf("%s:\n", argv[i]);
    std::printf("  %6.3f s\n", seconds_of(*file));
  }
  return 0;
}
