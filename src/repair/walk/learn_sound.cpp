#include "repair/walk/learn_sound.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "codecs/aac/aac.h"
#include "codecs/aac/raw_block.h"
#include "codecs/pcm/layout.h"

namespace norvante::deep {

namespace {

using codecs::RawBlockMeasure;

// A gap longer than this holds no sound chunk of a recording (a second of 5.1 sound at 640 kbit/s
// is 80 KiB); its bytes are not read.
constexpr std::uint64_t kMaxGapBytes = 1024 * 1024;
// The gaps read in all: minutes of sound, enough to measure its rate.
constexpr std::uint64_t kReadBudget = 32ull * 1024 * 1024;
// After this many gaps only the band tables that tiled the most of them are tried further.
constexpr std::size_t kProbeGaps = 24;
// What calls it AAC: a run of this many gaps in a row tiled by frames, with this many frames, or a
// shorter run of long chunks (a recording that interleaves a second or so at a time) with this
// many; and this share of the gaps read tiled.
constexpr std::size_t kMinTiledGaps = 8;
constexpr std::uint64_t kMinFrames = 16;
constexpr std::size_t kMinLongChunks = 3;
constexpr std::uint64_t kMinFramesInLongChunks = 64;
constexpr double kMinTiledShare = 0.75;
// No AAC frame is longer than 6144 bits per channel, of at most eight channels.
constexpr std::size_t kMaxAacFrameBytes = 768 * 8;
// The measured rate is shown as a standard rate only within this share of it, and only when the
// pictures span this long.
constexpr double kRateTolerance = 0.02;
constexpr double kMinSpanSeconds = 1.0;

// How a gap's frames were counted.
struct GapCount {
  bool tiled = false;  // frames tile it from its start (the cut last gap: up to its cut)
  std::uint64_t frames = 0;
};

// The slope of the sound's samples against the pictures' seconds, and the seconds its points span.
struct SoundSlope {
  double slope = 0;  // samples per second
  double span = 0;   // seconds of pictures the points span
};

// The slope of the sound's time against the pictures' along the runs of gaps that were all
// tiled (each run with its own offset, so that a gap left out does not shift the count): within a
// run, before each gap lie the frames of the run's gaps before it, and the pictures that gap
// counts. The first gap's point is left out.
std::optional<SoundSlope> sound_slope(const std::vector<SoundGap>& gaps,
                                      const std::vector<GapCount>& counts, double picture_seconds,
                                      std::uint32_t frame_samples) {
  double sxy = 0;
  double sxx = 0;
  double span = 0;
  std::size_t i = 0;
  while (i < counts.size()) {
    if (!counts[i].tiled) {
      ++i;
      continue;
    }
    // A run: gaps i .. j-1 tiled; its points lie at the start of each of them and at the start of
    // the gap after it.
    std::size_t j = i;
    while (j < counts.size() && counts[j].tiled)
      ++j;
    const std::size_t last_point = j < gaps.size() ? j : j - 1;
    std::vector<std::pair<double, double>> points;
    double samples = 0;
    for (std::size_t k = i; k <= last_point; ++k) {
      // Before the first gap of all lies no sound, however far the sound runs ahead of the
      // pictures or behind them: its point is off the line.
      if (k > 0)
        points.emplace_back(static_cast<double>(gaps[k].pictures_before) * picture_seconds,
                            samples);
      if (k < j) samples += static_cast<double>(counts[k].frames) * frame_samples;
    }
    if (points.size() >= 2) {
      double mx = 0;
      double my = 0;
      for (const auto& [x, y] : points) {
        mx += x;
        my += y;
      }
      mx /= static_cast<double>(points.size());
      my /= static_cast<double>(points.size());
      for (const auto& [x, y] : points) {
        sxy += (x - mx) * (y - my);
        sxx += (x - mx) * (x - mx);
      }
      span += points.back().first - points.front().first;
    }
    i = j;
  }
  if (sxx <= 0 || !std::isfinite(sxy / sxx)) return std::nullopt;
  return SoundSlope{sxy / sxx, span};
}

// ---------------------------------------------------------------------------------------------
// AAC-LC, read with the band tables of one group of sampling-frequency indices.
struct AacCandidate {
  AacCandidate(unsigned g, const codecs::RawBlockParser& p) : group(g), parser(p) {}
  unsigned group = 0;
  codecs::RawBlockParser parser;
  std::optional<codecs::ChannelElements> layout;  // the channel elements of every frame
  bool band_replication = false;
  std::vector<GapCount> counts;
  std::size_t tiled = 0;
  std::uint64_t frames = 0;
  std::vector<std::uint16_t> frame_sizes;  // of the tiled gaps, in order, for the bit rates
};

constexpr std::size_t kMaxFrameSizesKept = 1 << 20;

// Frames of the candidate from the gap's first byte on, back to back, up to its end; the cut last
// gap may end inside a frame.
GapCount tile_gap(AacCandidate& c, ByteView bytes, bool cut_allowed) {
  GapCount count;
  std::size_t pos = 0;
  std::vector<std::uint16_t> sizes;
  while (pos < bytes.size()) {
    const std::size_t available = std::min(bytes.size() - pos, kMaxAacFrameBytes);
    const RawBlockMeasure m = c.parser.measure(bytes.data() + pos, available);
    // Only what the syntax decides is taken: a frame the parser leaves to a decoder ends the
    // tiling as bytes of no frame do.
    if (m.kind != RawBlockMeasure::Kind::kFrame) {
      // A frame that runs past the cut end of the data.
      if (cut_allowed && count.frames > 0 && bytes.size() - pos < kMaxAacFrameBytes) break;
      return count;
    }
    if (!c.layout) c.layout = m.elements;
    if (*c.layout != m.elements) return count;
    if (m.band_replication) c.band_replication = true;
    pos += m.size;
    ++count.frames;
    sizes.push_back(static_cast<std::uint16_t>(m.size));
  }
  count.tiled = count.frames > 0;
  if (count.tiled) {
    ++c.tiled;
    c.frames += count.frames;
    for (const std::uint16_t size : sizes)
      if (c.frame_sizes.size() < kMaxFrameSizesKept) c.frame_sizes.push_back(size);
  }
  return count;
}

// The bit rates of frames of these sizes at the rate: the mean, and the most in any second.
codecs::AacBitRates bit_rates(const std::vector<std::uint16_t>& sizes, std::uint32_t rate) {
  codecs::AacBitRates rates;
  if (sizes.empty()) return rates;
  std::uint64_t total = 0;
  for (const std::uint16_t s : sizes)
    total += s;
  const double seconds =
      static_cast<double>(sizes.size()) * codecs::kAacFrameSamples / static_cast<double>(rate);
  rates.average_bit_rate = static_cast<std::uint32_t>(std::lround(8.0 * total / seconds));
  const std::size_t window = std::max<std::size_t>(1, rate / codecs::kAacFrameSamples);
  if (sizes.size() <= window) {
    rates.max_bit_rate = rates.average_bit_rate;
    return rates;
  }
  std::uint64_t in_window = 0;
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    in_window += sizes[i];
    if (i >= window) in_window -= sizes[i - window];
    if (i + 1 >= window) most = std::max(most, in_window);
  }
  const double window_seconds =
      static_cast<double>(window) * codecs::kAacFrameSamples / static_cast<double>(rate);
  rates.max_bit_rate = static_cast<std::uint32_t>(std::lround(8.0 * most / window_seconds));
  return rates;
}

// The sampling-frequency index whose standard rate the measured one lies well within, when that
// index reads frames with the candidate's band tables.
std::optional<unsigned> snapped_index(double measured, unsigned group) {
  unsigned nearest = 0;
  for (unsigned i = 1; i < codecs::kAacSampleRates.size(); ++i)
    if (std::abs(measured - codecs::kAacSampleRates[i]) <
        std::abs(measured - codecs::kAacSampleRates[nearest]))
      nearest = i;
  const double standard = codecs::kAacSampleRates[nearest];
  if (std::abs(measured - standard) > kRateTolerance * standard) return std::nullopt;
  const codecs::BandTableGroup& tables = codecs::kBandTableGroups[group];
  if (nearest < tables.first_index || nearest > tables.last_index) return std::nullopt;
  return nearest;
}

std::size_t longest_tiled_run(const std::vector<GapCount>& counts) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const GapCount& count : counts) {
    run = count.tiled ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

LearnedSound not_shown(std::string coding) {
  LearnedSound sound;
  sound.finding = SoundFinding::kNotShown;
  sound.coding = std::move(coding);
  return sound;
}

// The gaps within the source, in file order, and how much of each is read.
struct GapPlan {
  std::vector<SoundGap> gaps;
  std::vector<bool> readable;  // within the bounds of one gap and of all
};

GapPlan plan_gaps(const ByteSource& source, const std::vector<SoundGap>& gaps) {
  GapPlan plan;
  const std::uint64_t size = source.size();
  std::uint64_t previous_end = 0;
  std::uint64_t budget = kReadBudget;
  for (const SoundGap& gap : gaps) {
    if (gap.range.begin >= gap.range.end || gap.range.begin >= size ||
        gap.range.begin < previous_end)
      continue;
    SoundGap kept = gap;
    kept.range.end = std::min(kept.range.end, size);
    previous_end = kept.range.end;
    const std::uint64_t length = kept.range.end - kept.range.begin;
    const bool readable = length <= kMaxGapBytes && length <= budget;
    if (readable) budget -= length;
    plan.gaps.push_back(kept);
    plan.readable.push_back(readable);
  }
  return plan;
}

// The search for AAC, gap by gap in file order.
class AacSearch {
 public:
  AacSearch() {
    for (unsigned g = 0; g < codecs::kBandTableGroups.size(); ++g)
      if (auto parser = codecs::RawBlockParser::any_layout(codecs::kBandTableGroups[g].first_index))
        candidates_.emplace_back(g, *parser);
  }
  // Whether it still reads gaps: not once no band tables are left.
  bool active() const { return !candidates_.empty(); }
  // The next gap: its bytes, or none when they are not read.
  void add(const ByteView* bytes, bool last) {
    for (AacCandidate& c : candidates_)
      c.counts.push_back(bytes ? tile_gap(c, *bytes, last) : GapCount{});
    if (!bytes || ++read_ != kProbeGaps) return;
    // Only the band tables that tiled the most gaps go on, and none when those are too few to be
    // sound: the rest of the gaps are not read.
    const std::size_t best = most_tiled();
    if (static_cast<double>(best) < kMinTiledShare * static_cast<double>(read_)) {
      candidates_.clear();
      return;
    }
    std::erase_if(candidates_, [&](const AacCandidate& c) { return c.tiled < best; });
  }
  // Once every gap is added.
  std::optional<LearnedSound> result(const GapPlan& plan, double picture_seconds) const;

 private:
  std::size_t most_tiled() const {
    std::size_t best = 0;
    for (const AacCandidate& c : candidates_)
      best = std::max(best, c.tiled);
    return best;
  }

  std::vector<AacCandidate> candidates_;
  std::size_t read_ = 0;
};

std::optional<LearnedSound> AacSearch::result(const GapPlan& plan, double picture_seconds) const {
  const std::size_t best = most_tiled();
  std::vector<const AacCandidate*> candidates;
  for (const AacCandidate& c : candidates_)
    if (c.tiled == best) candidates.push_back(&c);
  if (candidates.empty() || static_cast<double>(best) < kMinTiledShare * static_cast<double>(read_))
    return std::nullopt;
  const AacCandidate& first = *candidates.front();
  const std::size_t run = longest_tiled_run(first.counts);
  if (!(run >= kMinTiledGaps && first.frames >= kMinFrames) &&
      !(run >= kMinLongChunks && first.frames >= kMinFramesInLongChunks))
    return std::nullopt;

  // AAC is there. Its settings are shown only when its layout is a standard one read alike by
  // every candidate, it is plain AAC-LC, and one standard rate fits the measured one.
  const unsigned configuration = codecs::channel_configuration_of(*first.layout);
  if (configuration == 0) return not_shown("AAC");
  if (!(picture_seconds > 0) || !std::isfinite(picture_seconds)) return not_shown("AAC");
  std::optional<unsigned> index;
  const AacCandidate* chosen = nullptr;
  for (const AacCandidate* candidate : candidates) {
    const AacCandidate& c = *candidate;
    if (*c.layout != *first.layout || c.band_replication) return not_shown("AAC");
    const auto slope = sound_slope(plan.gaps, c.counts, picture_seconds, codecs::kAacFrameSamples);
    if (!slope || slope->span < kMinSpanSeconds) continue;
    const auto snapped = snapped_index(slope->slope, c.group);
    if (!snapped) continue;
    // Two band tables that fit two rates: neither is shown.
    if (index && *index != *snapped) return not_shown("AAC");
    index = snapped;
    chosen = &c;
  }
  if (!index) return not_shown("AAC");

  LearnedSound sound;
  sound.finding = SoundFinding::kShown;
  sound.coding = "AAC";
  sound.sample_rate = codecs::kAacSampleRates[*index];
  sound.channels = codecs::channels_of_configuration(configuration);
  sound.frame_duration = codecs::kAacFrameSamples;
  Bytes entry = codecs::aac_sample_entry(codecs::aac_lc_config(*index, configuration),
                                         sound.channels, sound.sample_rate,
                                         bit_rates(chosen->frame_sizes, sound.sample_rate));
  sound.sample_entry = Atom(FourCC("mp4a"), Bytes(entry.begin() + 8, entry.end()));
  return sound;
}

// ---------------------------------------------------------------------------------------------
// PCM: no syntax; the layout shows in the samples, the rate in the bytes against the pictures'
// time.

// Once the samples of the gaps read are in the evidence.
std::optional<LearnedSound> pcm_result(const codecs::PcmLayoutEvidence& evidence,
                                       std::size_t looked_at, const GapPlan& plan,
                                       double picture_seconds) {
  const codecs::PcmLayoutFinding found = evidence.finding();
  if (found.kind == codecs::PcmLayoutFinding::Kind::kNoSound || looked_at < kMinLongChunks)
    return std::nullopt;
  if (found.kind == codecs::PcmLayoutFinding::Kind::kAmbiguous) return not_shown("PCM");

  // Every chunk holds whole frames; the cut last one may end inside one.
  const codecs::PcmLayout& layout = found.layout;
  const unsigned frame = layout.frame_bytes();
  std::vector<GapCount> counts;
  std::size_t whole = 0;
  for (std::size_t i = 0; i < plan.gaps.size(); ++i) {
    const std::uint64_t length = plan.gaps[i].range.end - plan.gaps[i].range.begin;
    const bool last = i + 1 == plan.gaps.size();
    GapCount count;
    count.tiled = last || length % frame == 0;
    count.frames = length / frame;
    if (count.tiled) ++whole;
    counts.push_back(count);
  }
  if (static_cast<double>(whole) < kMinTiledShare * static_cast<double>(counts.size()) ||
      longest_tiled_run(counts) < kMinLongChunks)
    return not_shown("PCM");
  if (!(picture_seconds > 0) || !std::isfinite(picture_seconds)) return not_shown("PCM");
  const auto slope = sound_slope(plan.gaps, counts, picture_seconds, 1);
  if (!slope || slope->span < kMinSpanSeconds) return not_shown("PCM");
  const auto nearest =
      std::min_element(codecs::kPcmSampleRates.begin(), codecs::kPcmSampleRates.end(),
                       [&](std::uint32_t a, std::uint32_t b) {
                         return std::abs(slope->slope - a) < std::abs(slope->slope - b);
                       });
  const double standard = *nearest;
  // The sample entries written here hold the rate in 16 bits.
  if (std::abs(slope->slope - standard) > kRateTolerance * standard || *nearest > 0xFFFF)
    return not_shown("PCM");

  LearnedSound sound;
  sound.finding = SoundFinding::kShown;
  sound.coding = "PCM";
  sound.sample_rate = *nearest;
  sound.channels = layout.channels;
  sound.frame_duration = 1;
  const Bytes entry = codecs::pcm_sample_entry(layout, sound.sample_rate);
  sound.sample_entry =
      Atom(FourCC::from_bytes(entry.data() + 4), Bytes(entry.begin() + 8, entry.end()));
  return sound;
}

}  // namespace

LearnedSound learn_sound(const ByteSource& source, const std::vector<SoundGap>& gaps,
                         double picture_seconds, const CancelToken* cancel) {
  const GapPlan plan = plan_gaps(source, gaps);
  if (plan.gaps.empty()) return {};
  // One pass over the gaps, each read once: AAC tiles them whole while it may be there, and PCM
  // looks at the samples of the first of them.
  AacSearch aac;
  codecs::PcmLayoutEvidence pcm;
  std::size_t pcm_looked_at = 0;
  Bytes buffer;
  for (std::size_t i = 0; i < plan.gaps.size(); ++i) {
    if (cancel) cancel->throw_if_cancelled();
    const bool aac_reads = aac.active();
    const bool pcm_reads = !pcm.enough();
    if (!aac_reads && !pcm_reads) break;
    if (!plan.readable[i]) {
      if (aac_reads) aac.add(nullptr, false);
      continue;
    }
    const ByteRange& range = plan.gaps[i].range;
    std::uint64_t want = range.end - range.begin;
    if (!aac_reads) want = std::min(want, codecs::PcmLayoutEvidence::kMaxBytes);
    buffer.resize(static_cast<std::size_t>(want));
    buffer.resize(source.read_at(range.begin, buffer));
    const ByteView bytes(buffer);
    if (aac_reads) aac.add(&bytes, i + 1 == plan.gaps.size());
    if (pcm_reads) {
      pcm.add(bytes);
      ++pcm_looked_at;
    }
  }
  if (auto sound = aac.result(plan, picture_seconds)) return std::move(*sound);
  if (auto sound = pcm_result(pcm, pcm_looked_at, plan, picture_seconds)) return std::move(*sound);
  return {};
}

}  // namespace norvante::deep
