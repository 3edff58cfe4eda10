// Benchmark of the frame-scan repair on files it makes itself.
//
//   bench_frame_scan fill <path> <byte> <mebibytes>       a file of one repeated byte
//   bench_frame_scan units <damaged> <reference> <mebibytes>
//                                                          a damaged file of length-prefixed H.264
//                                                          units behind an mdat header, and a
//                                                          reference with one video track
//   bench_frame_scan scan <path> <h264|h265>               scans the whole file
//   bench_frame_scan repair <damaged> <reference> <output> frame-scan repair of the damaged file
//
// scan and repair print their wall-clock and CPU time and the process's peak resident set size.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "repair/damaged_media.h"
#include "repair/frame_scan/frame_scan.h"
#include "repair/messages.h"
#include "repair/reference.h"

namespace {

using norvante::Atom;
using norvante::Bytes;
using norvante::FourCC;
namespace be = norvante::be;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Both writers hand the stream data in blocks of about this size, so a large file costs few calls
// and little memory.
constexpr std::size_t kWriteBlock = 8 * kMiB;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The figure is the highest the process has reached so far and never falls, so a reading also
// covers whatever ran before it.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss counts KiB
}

void write_all(std::ofstream& out, const Bytes& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Puts the version byte and three zero flag bytes in front of the fields, so callers list just
// what follows them in the box.
Atom leaf(FourCC type, const Bytes& fields, std::uint8_t version = 0) {
  Bytes payload = {version, 0, 0, 0};
  payload.insert(payload.end(), fields.begin(), fields.end());
  return Atom(type, std::move(payload));
}

// Each value becomes four bytes, most significant first: 24 gives 00 00 00 18.
Bytes fields(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (std::uint32_t v : values)
    be::append_u32(out, v);
  return out;
}

// A movie box with one H.264 video track at 90 kHz, 3000 ticks a sample.
Atom reference_moov() {
  Bytes hdlr = fields({0});
  hdlr.insert(hdlr.end(), {'v', 'i', 'd', 'e'});
  // Twelve reserved bytes and the single zero that ends an empty handler name.
  hdlr.resize(hdlr.size() + 13, 0);
  // One entry, whose size of 16 covers itself (4), the type (4) and the 8 zero bytes appended
  // below; the three must stay in step.
  Bytes stsd = fields({1, 16});
  stsd.insert(stsd.end(), {'a', 'v', 'c', '1'});
  stsd.resize(stsd.size() + 8, 0);
  Atom stbl("stbl");
  // The tables agree on a single sample: one of 3000 ticks, in one chunk, 100 bytes long. At 90000
  // ticks a second it lasts 1/30 s.
  stbl.children = {leaf("stsd", stsd), leaf("stts", fields({1, 1, 3000})),
                   leaf("stsc", fields({1, 1, 1, 1})), leaf("stsz", fields({0, 1, 100})),
                   leaf("stco", fields({1, 48}))};
  Atom minf("minf");
  minf.children = {std::move(stbl)};
  Atom mdia("mdia");
  mdia.children = {leaf("mdhd", fields({0, 0, 90000, 3000, 0})), leaf("hdlr", hdlr),
                   std::move(minf)};
  Atom trak("trak");
  // With the 4 bytes that leaf adds, this is the 84-byte payload of a version 0 tkhd; the 96 bytes
  // of mvhd below make 100 in the same way.
  trak.children = {leaf("tkhd", Bytes(80, 0)), std::move(mdia)};
  Bytes mvhd = fields({0, 0, 1000, 0});
  mvhd.resize(96, 0);
  Atom moov("moov");
  moov.children = {leaf("mvhd", mvhd), std::move(trak)};
  return moov;
}

Bytes ftyp_box() {
  // The size counts the whole box: 4 for itself, 4 for the type, 4 for the major brand, 4 for the
  // minor version and 8 for two compatible brands.
  Bytes box = fields({24});
  box.insert(box.end(), {'f', 't', 'y', 'p', 'i', 's', 'o', 'm'});
  be::append_u32(box, 512);
  box.insert(box.end(), {'i', 's', 'o', 'm', 'a', 'v', 'c', '1'});
  return box;
}

// Writes whole blocks, so the size is rounded up to a multiple of 8 MiB: asking for 10 gives 16.
// Of the byte argument just the low eight bits count.
int fill(const std::string& path, int byte, std::uint64_t mebibytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const Bytes block(kWriteBlock, static_cast<std::uint8_t>(byte));
  for (std::uint64_t written = 0; written < mebibytes * kMiB; written += block.size())
    write_all(out, block);
  return out ? 0 : 1;
}

// Access units as a camera writes them: an IDR slice every 25 units, slices between, sizes from 1
// KiB to a few hundred KiB, content from a fast pseudo-random generator.
int units(const std::string& damaged, const std::string& reference, std::uint64_t mebibytes) {
  {
    std::ofstream out(reference, std::ios::binary | std::ios::trunc);
    write_all(out, ftyp_box());
    write_all(out, reference_moov().to_bytes());
    if (!out) return 1;
  }
  std::ofstream out(damaged, std::ios::binary | std::ios::trunc);
  write_all(out, ftyp_box());
  // A box size of 0 means that the box runs to the end of the file, so the length need not be
  // known here. The payload starts at byte 32, after the 24 of ftyp and these 8.
  Bytes mdat = fields({0});
  mdat.insert(mdat.end(), {'m', 'd', 'a', 't'});
  write_all(out, mdat);
  // The fixed seed makes the same request give the same file each time. It must not be zero,
  // because shifts and exclusive-ors would then yield zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  Bytes block;
  // A block is below 8 MiB when a unit is added and a unit takes at most 4 + 299999 bytes, so the
  // extra MiB keeps the buffer from being reallocated.
  block.reserve(kWriteBlock + kMiB);
  const std::uint64_t total = mebibytes * kMiB;
  std::uint64_t written = 0;
  std::uint64_t count = 0;
  while (written < total) {
    const bool idr = count++ % 25 == 0;
    auto length =
        static_cast<std::uint32_t>(idr ? 100000 + next() % 200000 : 1000 + next() % 60000);
    if (written + 4 + length > total) length = static_cast<std::uint32_t>(total - written - 4);
    be::append_u32(block, length);
    // The unit's header byte: its low five bits are the H.264 unit type, 5 for an IDR slice and 1
    // for another slice.
    block.push_back(idr ? 0x65 : 0x41);
    // Starts at 1 because length includes the header byte. Each random word gives up to eight
    // bytes, and the inner bound cuts the last one: for length 12 the passes add 8 and 3 bytes.
    for (std::uint32_t i = 1; i < length; i += 8) {
      const std::uint64_t word = next();
      for (std::uint32_t k = 0; k < 8 && i + k < length; ++k)
        block.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
    }
    written += 4 + length;
    if (block.size() >= kWriteBlock) {
      write_all(out, block);
      block.clear();
    }
  }
  // The units gathered since the last full block are still in memory and go out here.
  write_all(out, block);
  std::printf("units: %llu\n", static_cast<unsigned long long>(count));
  return out ? 0 : 1;
}

// User and system time of all the process's threads together, so a difference of two readings can
// exceed the wall time when work runs in parallel.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The best of three runs: the machine may be shared, and the slower runs measure the neighbours.
int scan(const std::string& path, bool h265) {
  // No reference is read for a scan: the track is made by hand and given just the codec to look
  // for.
  norvante::TrackInfo video(1, "vide", nullptr);
  video.video_codec = h265 ? &norvante::codecs::h265_codec() : &norvante::codecs::h264_codec();
  const auto file = norvante::InputFile::open(path);
  const double bytes = static_cast<double>(norvante::file_size(path));
  double best_wall = 1e30;
  double best_cpu = 1e30;
  std::size_t found = 0;
  // The least wall time and the least CPU time are kept separately and may come from different
  // runs. The first run may also wait for the disk, where later ones find the file in the page
  // cache.
  for (int run = 0; run < 3; ++run) {
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    found = norvante::scan_video_frames(*file, video, 0).size();
    best_wall = std::min(best_wall, seconds_since(start));
    best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
  }
  std::printf(
      "scan %s: %zu samples, best of 3: %.3f s wall, %.0f MB/s (%.0f MiB/s); %.3f s CPU, "
      "%.0f MB/s; peak RSS %.1f MiB\n",
      h265 ? "h265" : "h264", found, best_wall, bytes / best_wall / 1e6,
      bytes / best_wall / static_cast<double>(kMiB), best_cpu, bytes / best_cpu / 1e6,
      peak_rss_mib());
  return 0;
}

int repair(const std::string& damaged, const std::string& reference, const std::string& output) {
  const auto ref = norvante::extract_reference_metadata(reference);
  // Taken after the reference is read and before the repair, so that the final peak can be set
  // against it.
  const double rss_before = peak_rss_mib();
  // The first track is used as the video track, as in the reference that units writes. This refers
  // into ref, which must outlive it.
  const norvante::TrackInfo& video = ref->tracks.front();
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  // Finding the media data is inside the timed part, along with the repair itself.
  const std::uint64_t mdat_start = norvante::locate_damaged_media(damaged).payload_start;
  const norvante::FrameScanResult result =
      norvante::repair_standalone_scan(*ref, video, damaged, mdat_start, output);
  // The three readings come before the output is parsed below, so reading it back adds to neither
  // the times nor the peak.
  const double seconds = seconds_since(start);
  const double cpu = cpu_seconds() - cpu_start;
  const double rss = peak_rss_mib();

  // The sample count, read back from the output's movie box (the media data stays on disk).
  std::vector<Atom> atoms = norvante::MP4Parser::parse_file(output);
  const Atom* moov = norvante::MP4Parser::find_moov(atoms);
  // An output without a movie box or a track is reported as 0 samples instead of stopping the
  // program.
  const std::size_t samples = moov && moov->find_child("trak")
                                  ? norvante::sample_sizes_of(*moov->find_child("trak")).size()
                                  : 0;
  const double list_mib =
      static_cast<double>(result.samples.memory_bytes()) / static_cast<double>(kMiB);
  std::printf(
      "repair: %zu samples, %.3f s wall, %.3f s CPU, output %llu bytes; peak RSS %.1f MiB "
      "(%.1f MiB before the repair, sample list %.1f MiB)\n",
      samples, seconds, cpu, static_cast<unsigned long long>(norvante::file_size(output)), rss,
      rss_before, list_mib);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_frame_scan fill <path> <byte> <MiB>\n"
               "       bench_frame_scan units <damaged> <reference> <MiB>\n"
               "       bench_frame_scan scan <path> <h264|h265>\n"
               "       bench_frame_scan repair <damaged> <reference> <output>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // Base 0 lets the byte be given as 255 or 0xff; a leading 0 means octal. Text that is no
    // number throws, and ends below with exit code 1.
    if (args.size() == 4 && args[0] == "fill")
      return fill(args[1], std::stoi(args[2], nullptr, 0), std::stoull(args[3]));
    if (args.size() == 4 && args[0] == "units")
      return units(args[1], args[2], std::stoull(args[3]));
    // Any codec name other than h265 is scanned as H.264.
    if (args.size() == 3 && args[0] == "scan") return scan(args[1], args[2] == "h265");
    if (args.size() == 4 && args[0] == "repair") return repair(args[1], args[2], args[3]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", norvante::messages::describe_failure(error).c_str());
    return 1;
  }
  // Reached when the command is unknown or has the wrong number of arguments; its exit code 2
  // differs from the 1 of a failed run.
  return usage();
}
