// The frame scan written plainly over a whole buffer held in memory, position by position, from
// the rules of its two passes. The tests and the scanner's fuzz target hold the windowed scan to
// it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "repair/frame_scan/scanner.h"

namespace norvante::testing {

inline unsigned nal_type(std::uint8_t header, bool h265) {
  return h265 ? (header >> 1) & 0x3F : header & 0x1F;
}
inline bool length_pass_accepts(unsigned type, bool h265) {
  return h265 ? type <= 35
              : (type == 1 || type == 5 || type == 6 || type == 7 || type == 8 || type == 9);
}
inline bool start_pass_records(unsigned type, bool h265) {
  return h265 ? type <= 31 : (type == 1 || type == 5);
}
inline bool is_keyframe_type(unsigned type, bool h265) {
  return h265 ? (type >= 16 && type <= 21) : type == 5;
}

// The length-prefix pass over d[0, size); `start` is the position of d[0] in the file.
inline std::vector<FrameSample> plain_length_pass(const std::uint8_t* d, std::uint64_t size,
                                                  std::uint64_t start, bool h265, int track_id) {
  std::vector<FrameSample> samples;
  std::uint64_t p = 0;
  while (p + 5 <= size) {
    const std::uint32_t n = be::read_u32(d + p);
    const std::uint8_t h = d[p + 4];
    const unsigned type = nal_type(h, h265);
    if ((h & 0x80) == 0 && n >= 4 && n <= 15728640 && p + 4 + n <= size + 64 &&
        length_pass_accepts(type, h265)) {
      samples.emplace_back(start + p, 4 + n, is_keyframe_type(type, h265), track_id);
      p += 4 + n;
    } else {
      ++p;
    }
  }
  return samples;
}

// The start-code pass over d[0, size).
inline std::vector<FrameSample> plain_start_pass(const std::uint8_t* d, std::uint64_t size,
                                                 std::uint64_t start, bool h265, int track_id) {
  std::vector<std::pair<std::uint64_t, bool>> found_start_nals;
  std::uint64_t p = 0;
  while (p + 6 <= size) {
    std::uint64_t code = 0;
    if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
      code = 3;
    } else if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
      code = 4;
    } else {
      ++p;
      continue;
    }
    const unsigned type = nal_type(d[p + code], h265);
    if (start_pass_records(type, h265))
      found_start_nals.emplace_back(start + p, is_keyframe_type(type, h265));
    p += code + 1;
  }
  std::vector<FrameSample> samples;
  for (std::size_t i = 0; i < found_start_nals.size(); ++i) {
    const std::uint64_t end =
        i + 1 < found_start_nals.size() ? found_start_nals[i + 1].first : start + size;
    const std::uint64_t sample_size = end - found_start_nals[i].first;
    if (sample_size >= 16 && sample_size <= 20971520)
      samples.emplace_back(found_start_nals[i].first, static_cast<std::uint32_t>(sample_size),
                           found_start_nals[i].second, track_id);
  }
  return samples;
}

// Both passes: the start-code pass only when the length-prefix pass finds nothing.
inline std::vector<FrameSample> plain_scan(const std::uint8_t* d, std::uint64_t size,
                                           std::uint64_t start, bool h265, int track_id) {
  std::vector<FrameSample> samples = plain_length_pass(d, size, start, h265, track_id);
  // Length-prefixed units only where one runs past the end count as none.
  const bool inside = std::any_of(samples.begin(), samples.end(), [&](const FrameSample& s) {
    return s.offset + s.size <= start + size;
  });
  return inside ? samples : plain_start_pass(d, size, start, h265, track_id);
}

}  // namespace norvante::testing
