// Deep repair's walk over a damaged recording: bytes per second and peak memory.
//   bench_deep_walker DAMAGED REFERENCE PAYLOAD_START [LENGTH]
// Walks LENGTH bytes (default: to the end of DAMAGED) from PAYLOAD_START with what REFERENCE
// teaches about its first video and first sound track, and prints what it found.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"

int main(int argc, char** argv) {
  using namespace norvante;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DAMAGED REFERENCE PAYLOAD_START [LENGTH]\n", argv[0]);
    return 2;
  }
  const std::vector<Atom> reference = MP4Parser::parse_file(argv[2]);
  const Atom* moov = MP4Parser::find_moov(reference);
  if (!moov) return 1;
  const Atom* video = nullptr;
  const Atom* sound = nullptr;
  for (const Atom* trak : moov->find_all("trak")) {
    const FourCC handler = handler_type_of(*trak);
    if (!video && handler == FourCC("vide")) video = trak;
    if (!sound && handler == FourCC("soun")) sound = trak;
  }
  if (!video) return 1;
  const auto config = deep::learn_walk_config(*video, sound);
  if (!config) return 1;

  const auto file = InputFile::open(argv[1]);
  const std::uint64_t start = std::stoull(argv[3]);
  const std::uint64_t end =
      argc > 4 ? std::min<std::uint64_t>(file->size(), start + std::stoull(argv[4])) : file->size();
  const auto began = std::chrono::steady_clock::now();
  const deep::WalkResult result = deep::walk_media(*file, start, end, *config);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double mib = static_cast<double>(end - start) / (1024.0 * 1024.0);
  std::printf(
      "walked %8.1f MiB in %6.2f s: %7.1f MiB/s | %zu video samples (%llu keyframes), %zu sound "
      "samples, %llu bytes skipped | peak RSS %.1f MiB\n",
      mib, seconds.count(), mib / seconds.count(), result.video.size(),
      static_cast<unsigned long long>(result.keyframes), result.sound.size(),
      static_cast<unsigned long long>(result.skipped_bytes),
      static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
