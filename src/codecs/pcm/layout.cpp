#include "codecs/pcm/layout.h"

#include <algorithm>
#include <limits>
#include <string>

namespace norvante::codecs {

namespace {

// A reading whose samples change, from one to the next, by more than this share of their energy
// is no recorded sound: noise changes by twice its energy, sound far less.
constexpr double kSmoothest = 1.0;
// Another reading as smooth as this share of the best leaves the width or byte order unshown.
constexpr double kOtherReadingShare = 1.5;
// The lag of a channel count must be alike clearly more than the lags around it.
constexpr double kLagMargin = 0.95;
// One channel: the steps into odd and into even positions of a chunk are alike in size; two
// channels that copy each other read as one differ by far more.
constexpr double kParityBalance = 1.25;

struct Reading {
  unsigned sample_bytes;
  bool little_endian;
};
constexpr std::array<Reading, 4> kReadingsTried = {{{2, true}, {2, false}, {3, true}, {3, false}}};

std::int32_t sample_at(const std::uint8_t* p, const Reading& r) {
  if (r.sample_bytes == 2) {
    const auto value =
        static_cast<std::uint16_t>(r.little_endian ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
    return static_cast<std::int16_t>(value);
  }
  const std::uint32_t value =
      r.little_endian ? p[0] | p[1] << 8 | p[2] << 16 : p[0] << 16 | p[1] << 8 | p[2];
  return static_cast<std::int32_t>(value << 8) >> 8;
}

}  // namespace

void PcmLayoutEvidence::add(ByteView chunk) {
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kMaxBytes - bytes_));
  if (length == 0) return;
  bytes_ += length;
  for (std::size_t r = 0; r < kReadings; ++r) {
    const Reading& reading = kReadingsTried[r];
    Sums& sums = sums_[r];
    // The last kMaxLag samples, newest at index m % (kMaxLag + 1).
    std::array<double, kMaxLag + 1> recent{};
    const std::size_t count = length / reading.sample_bytes;
    for (std::size_t m = 0; m < count; ++m) {
      const double x = sample_at(chunk.data() + m * reading.sample_bytes, reading);
      sums.energy += x * x;
      sums.samples += 1;
      const std::size_t lags = std::min<std::size_t>(m, kMaxLag);
      for (std::size_t lag = 1; lag <= lags; ++lag) {
        const double d = x - recent[(m - lag) % (kMaxLag + 1)];
        sums.difference[lag] += d * d;
        sums.pairs[lag] += 1;
      }
      if (m > 0) {
        const double d = x - recent[(m - 1) % (kMaxLag + 1)];
        sums.step_by_parity[m % 2] += d * d;
      }
      recent[m % (kMaxLag + 1)] = x;
    }
  }
}

PcmLayoutFinding PcmLayoutEvidence::finding() const {
  using Kind = PcmLayoutFinding::Kind;
  PcmLayoutFinding found;
  // The change at each lag, against the samples' energy, of each reading.
  std::array<std::array<double, kMaxLag + 1>, kReadings> change{};
  std::array<double, kReadings> smoothest{};
  for (std::size_t r = 0; r < kReadings; ++r) {
    const Sums& s = sums_[r];
    smoothest[r] = std::numeric_limits<double>::infinity();
    change[r].fill(std::numeric_limits<double>::infinity());
    if (s.energy <= 0 || s.samples == 0) continue;
    const double mean_energy = s.energy / s.samples;
    for (std::size_t lag = 1; lag <= kMaxLag; ++lag) {
      if (s.pairs[lag] == 0) continue;
      change[r][lag] = s.difference[lag] / s.pairs[lag] / mean_energy;
      smoothest[r] = std::min(smoothest[r], change[r][lag]);
    }
  }
  const std::size_t best = static_cast<std::size_t>(
      std::min_element(smoothest.begin(), smoothest.end()) - smoothest.begin());
  if (!(smoothest[best] <= kSmoothest)) return found;  // no sound, or silence
  found.kind = Kind::kAmbiguous;
  for (std::size_t r = 0; r < kReadings; ++r)
    if (r != best && smoothest[r] < kOtherReadingShare * smoothest[best]) return found;

  // The channel count: the most channels whose lag, and its multiples, are alike clearly more
  // than the lags between them (each channel is smooth in itself, the channels less alike).
  const auto& d = change[best];
  unsigned channels = 1;
  for (unsigned c = 2; c <= kMaxPcmChannels; ++c) {
    bool holds = d[c] <= kSmoothest;
    for (unsigned k = 1; holds && k * c + c - 1 <= kMaxLag; ++k)
      for (unsigned j = 1; holds && j < c; ++j)
        holds = d[k * c] < kLagMargin * std::min(d[k * c - j], d[k * c + j]);
    if (holds) channels = c;
  }
  if (channels == 1) {
    // A pair of channels that copy each other: half the steps are none.
    const auto& parity = sums_[best].step_by_parity;
    const double low = std::min(parity[0], parity[1]);
    const double high = std::max(parity[0], parity[1]);
    if (!(high <= kParityBalance * low)) return found;
  }
  found.kind = Kind::kLayout;
  found.layout.sample_bytes = kReadingsTried[best].sample_bytes;
  found.layout.little_endian = kReadingsTried[best].little_endian;
  found.layout.channels = channels;
  return found;
}

// ---------------------------------------------------------------------------------------------
namespace {

void put_box_header(Bytes& out, std::uint32_t size, const char* type) {
  be::append_u32(out, size);
  out.insert(out.end(), type, type + 4);
}

// QuickTime's channel layout tags of mono and stereo.
constexpr std::uint32_t kMonoLayout = 100u << 16 | 1;
constexpr std::uint32_t kStereoLayout = 101u << 16 | 2;

}  // namespace

Bytes pcm_sample_entry(const PcmLayout& layout, std::uint32_t sample_rate) {
  const bool wide = layout.sample_bytes == 3;
  Bytes entry;
  put_box_header(entry, 0, wide ? "in24" : layout.little_endian ? "sowt" : "twos");
  entry.insert(entry.end(), 6, 0);      // reserved
  be::append_u16(entry, 1);             // data reference index
  be::append_u16(entry, wide ? 1 : 0);  // version
  be::append_u16(entry, 0);             // revision
  be::append_u32(entry, 0);             // vendor
  be::append_u16(entry, layout.channels);
  be::append_u16(entry, 16);  // sample size (version 1 gives the bytes below)
  be::append_u16(entry, 0);   // compression id
  be::append_u16(entry, 0);   // packet size
  be::append_u32(entry, sample_rate <= 0xFFFF ? sample_rate << 16 : 0);
  if (wide) {
    be::append_u32(entry, 1);                    // samples per packet
    be::append_u32(entry, layout.sample_bytes);  // bytes per packet
    be::append_u32(entry, layout.frame_bytes());
    be::append_u32(entry, 2);  // bytes per sample, as muxers write it
    // The byte order of 24-bit samples.
    put_box_header(entry, 38, "wave");
    put_box_header(entry, 12, "frma");
    entry.insert(entry.end(), {'i', 'n', '2', '4'});
    put_box_header(entry, 10, "enda");
    be::append_u16(entry, layout.little_endian ? 1 : 0);
    put_box_header(entry, 8, std::string(4, '\0').c_str());
  }
  if (layout.channels <= 2) {
    put_box_header(entry, 24, "chan");
    be::append_u32(entry, 0);  // version and flags
    be::append_u32(entry, layout.channels == 1 ? kMonoLayout : kStereoLayout);
    be::append_u32(entry, 0);  // channel bitmap
    be::append_u32(entry, 0);  // channel descriptions
  }
  const auto size = static_cast<std::uint32_t>(entry.size());
  for (unsigned i = 0; i < 4; ++i)
    entry[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  return entry;
}

}  // namespace norvante::codecs
