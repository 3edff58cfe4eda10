#include "repair/frame_scan/scanner.h"

// The payload is walked through one window at a time, so memory holds a window and the sample
// list whatever the file's size. Both passes only look forward from their current position, at
// most 5 bytes (four length or start-code bytes and the header byte), so a window reloaded at the
// current position always holds what the next test needs; the one rule that looks beyond the
// bytes, the allowance for a unit ending past the payload, needs only the payload length, which is
// known up front.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "io/zeros.h"
#include "repair/errors.h"

namespace norvante {

namespace {

using codecs::kForbiddenZeroBit;
using codecs::kKeyframeUnit;
using codecs::kLengthPassUnit;
using codecs::kStartPassUnit;
using codecs::NalHeaderTable;

// The sample list, bounded: a payload crafted of minimal units would otherwise make a list that
// grows with the file without end.
class SampleList {
 public:
  SampleList(FrameSampleList& samples, std::size_t max_samples, std::uint64_t payload_end)
      : samples_(samples), max_samples_(max_samples), payload_end_(payload_end) {}
  void append(std::uint64_t offset, std::uint32_t size, bool keyframe) {
    if (samples_.size() >= max_samples_)
      throw RepairError(ErrorCode::kTooManyFrames, ErrorFigures::of_value(max_samples_));
    samples_.append(offset, size, keyframe);
    if (offset + size <= payload_end_) ++inside_;
  }
  bool empty() const { return samples_.empty(); }
  // The samples that end inside the payload.
  std::size_t inside() const { return inside_; }
  void clear() {
    samples_.keep_first(0);
    inside_ = 0;
  }

 private:
  FrameSampleList& samples_;
  std::size_t max_samples_;
  std::uint64_t payload_end_;
  std::size_t inside_ = 0;
};

// Length-prefix pass: a 4-byte length and the header byte are tested at each position.
constexpr std::uint64_t kLengthPassSpan = 5;
constexpr std::uint32_t kMinUnitLength = 4;
constexpr std::uint32_t kMaxUnitLength = 15 * 1024 * 1024;
// A unit may end this far beyond the payload: a recording cut off inside its last unit.
constexpr std::uint64_t kUnitOverrun = 64;

// Start-code pass: a start code begins at most at the sixth byte from the end, and a recorded
// start makes a sample only when the distance to the next start (or the end) lies in this range.
constexpr std::uint64_t kStartPassSpan = 6;
constexpr std::uint64_t kMinStartSample = 16;
constexpr std::uint64_t kMaxStartSample = 20 * 1024 * 1024;

// The window holds at least what one test of either pass reads from its position on.
constexpr std::size_t kMinWindow = 5;
// After a jump over a unit at least this large, the window read at the next length holds only
// kProbeLoadBytes: the lengths of large units lie far apart, and their bodies need no reading.
constexpr std::uint32_t kSparseUnitBytes = 32 * 1024;
constexpr std::size_t kProbeLoadBytes = 4096;
// A unit or start code whose first bytes are zero begins at most this many bytes before the first
// byte that is not: nothing begins further inside a run of zeros (or a hole, which reads as one).
constexpr std::uint64_t kZeroLead = 3;
// Runs of zeros at least this long that the length-prefix pass meets are noted, so that the
// start-code pass passes over them without reading them again; at most this many are noted.
constexpr std::uint64_t kNotedZeroRun = 64 * 1024;
constexpr std::size_t kMaxNotedZeroRuns = 1 << 16;

struct ZeroStretch {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// A stretch of the payload held in memory: the bytes from begin() to end(), payload positions.
class ScanWindow {
 public:
  ScanWindow(const ByteSource& source, std::uint64_t start, std::uint64_t length,
             std::size_t capacity, const CancelToken* cancel)
      : source_(source),
        start_(start),
        length_(length),
        cancel_(cancel),
        buffer_(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max(capacity, kMinWindow), length))) {}

  // Where a pass that has reached pos goes on: past a stretch of zeros noted at pos, and past a
  // hole of the source that begins there, up to the last kZeroLead bytes before what follows (or
  // the end of the payload).
  std::uint64_t past_zeros(std::uint64_t pos) {
    while (cursor_ < noted_.size() && noted_[cursor_].end <= pos + kZeroLead)
      ++cursor_;
    if (cursor_ < noted_.size() && noted_[cursor_].begin <= pos)
      pos = noted_[cursor_].end - kZeroLead;
    // Inside the stretch of data last asked about, no hole can begin before its end.
    if (start_ + pos >= data_from_ && start_ + pos < data_until_) return pos;
    const std::uint64_t data = source_.next_data(start_ + pos);
    if (data <= start_ + pos) {
      data_from_ = start_ + pos;
      data_until_ = source_.next_hole(start_ + pos);
      return pos;
    }
    const std::uint64_t data_pos = std::min(data - start_, length_);
    if (data_pos <= pos + kZeroLead) return pos;
    note_zeros(pos, data_pos);
    return data_pos - kZeroLead;
  }
  // Notes that the payload's bytes [begin, end) are zeros (while noting is on).
  void note_zeros(std::uint64_t begin, std::uint64_t end) {
    if (!noting_ || end - begin < kNotedZeroRun) return;
    if (!noted_.empty() && begin <= noted_.back().end) {
      noted_.back().end = std::max(noted_.back().end, end);
    } else if (noted_.size() < kMaxNotedZeroRuns) {
      noted_.push_back({begin, end});
    }
  }
  // The second pass begins: the noted stretches are looked up from the start, and no more noted.
  void rewind() {
    noting_ = false;
    cursor_ = 0;
  }

  // Fills the window with the payload from pos on, as much as fits, or at most at_most bytes. The
  // scan is cancelled here, once per window.
  void load(std::uint64_t pos, std::size_t at_most = SIZE_MAX) {
    if (cancel_) cancel_->throw_if_cancelled();
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(buffer_.size(), at_most), length_ - pos));
    source_.read_exact(start_ + pos, std::span(buffer_).first(want));
    begin_ = pos;
    size_ = want;
  }
  // The count bytes of the payload from pos on (fewer at its end): in the window when it holds
  // them, else read apart from it, so that the window stays as it is.
  ByteView bytes_at(std::uint64_t pos, std::size_t count) {
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - pos));
    if (holds(pos, count)) return ByteView(buffer_.data() + (pos - begin_), count);
    aside_.resize(count);
    source_.read_exact(start_ + pos, aside_);
    return aside_;
  }
  // Whether the window holds the count bytes from pos on.
  bool holds(std::uint64_t pos, std::uint64_t count) const {
    return pos >= begin_ && pos + count <= begin_ + size_;
  }

  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return begin_ + size_; }
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return buffer_.data(); }

 private:
  const ByteSource& source_;
  std::uint64_t start_;
  std::uint64_t length_;
  const CancelToken* cancel_;
  std::vector<ZeroStretch> noted_;  // in payload order, not overlapping
  bool noting_ = true;
  std::size_t cursor_ = 0;
  // The source's bytes [data_from_, data_until_) are known to be data.
  std::uint64_t data_from_ = 0;
  std::uint64_t data_until_ = 0;
  Bytes buffer_;
  Bytes aside_;  // bytes read apart from the window
  std::uint64_t begin_ = 0;
  std::size_t size_ = 0;
};

// Sixteen positions tested at once for what every hit of the length-prefix pass needs: a zero
// first length byte (no accepted length reaches 2^24), a length of 4 or more, and a header byte
// with the forbidden-zero bit clear. Written with the vector extension of GCC and Clang, which
// lowers to SSE2 on x86-64 and to plain integer code elsewhere.
using Lanes = std::uint8_t __attribute__((vector_size(16)));
constexpr std::size_t kLaneCount = sizeof(Lanes);

Lanes load_lanes(const std::uint8_t* p) {
  Lanes lanes;
  std::memcpy(&lanes, p, sizeof lanes);
  return lanes;
}

// Whether a lane comparison (all ones where it holds, zero elsewhere) holds anywhere.
template <typename LaneMask>
bool any_lane(LaneMask mask) {
  std::uint64_t halves[2];
  static_assert(sizeof halves == sizeof mask);
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bool all_lanes_zero(const std::uint8_t* p) {
  std::uint64_t halves[2];
  std::memcpy(halves, p, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Whether a unit may begin at one of the 16 positions from p; reads p[0] to p[19].
bool may_hold_unit(const std::uint8_t* p) {
  const Lanes first = load_lanes(p);
  const Lanes rest = load_lanes(p + 1) | load_lanes(p + 2) | (load_lanes(p + 3) & 0xFC);
  const Lanes header = load_lanes(p + 4);
  return any_lane((first == 0) & (rest != 0) & ((header & kForbiddenZeroBit) == 0));
}

// A unit the header byte admits is taken only when it is a unit of the stream: its header and, for
// a slice, its slice header against the parameter sets the stream is known to have (those of the
// reference, and those met on the way). Bytes whose lengths and header bytes happen to fit, units
// of another coding, and a chain thrown out of step by a lost byte fail here.
class UnitCheck {
 public:
  explicit UnitCheck(codecs::NalParser* parser)
      : parser_(parser && parser->usable() ? parser : nullptr) {}
  // The unit of unit_size bytes at the payload's position pos (its header byte).
  bool operator()(ScanWindow& window, std::uint64_t pos, std::uint64_t unit_size) {
    if (!parser_) return true;
    const ByteView head = window.bytes_at(pos, 1);
    if (head.empty()) return false;
    // Slices are judged by their headers; other units are judged whole.
    const std::uint64_t wanted =
        parser_->vcl_header(head[0]) ? kSliceCheckBytes : codecs::kMaxParameterSetBytes;
    const ByteView unit =
        window.bytes_at(pos, static_cast<std::size_t>(std::min(unit_size, wanted)));
    const auto found = parser_->inspect(unit.data(), unit.size(), unit_size);
    if (!found) return false;
    if (found->parameter_set && unit.size() == unit_size) parser_->learn(unit.data(), unit.size());
    return true;
  }

 private:
  // The header bytes and the slice header after them, with room to spare.
  static constexpr std::uint64_t kSliceCheckBytes = 2 + codecs::kSliceHeaderBytes + 32;
  codecs::NalParser* parser_;
};

// Every position p with p + 5 <= length is tested; a hit is a sample of the length and its unit
// and moves on past the unit, a miss by one byte. Only the last hit can end beyond the payload.
// A stream of length-prefixed units is followed from length to length: after a jump over a large
// unit, only a small window is read at the next length, so the bodies of large units are not read
// at all; the window grows again as soon as the pass has to test position after position.
void length_prefix_pass(ScanWindow& window, const NalHeaderTable& headers, UnitCheck& check,
                        std::uint64_t start, std::uint64_t length, SampleList& samples) {
  const std::uint64_t hit_limit = length + kUnitOverrun;
  std::uint64_t pos = 0;
  bool jumped = false;  // the last step was a jump over a unit of kSparseUnitBytes or more
  while (pos + kLengthPassSpan <= length) {
    if (!window.holds(pos, kLengthPassSpan)) {
      pos = window.past_zeros(pos);
      if (pos + kLengthPassSpan > length) break;
      window.load(pos, jumped ? kProbeLoadBytes : SIZE_MAX);
    }
    const std::uint8_t* const bytes = window.data();
    const std::uint64_t base = window.begin();
    // Positions below stop have their length and header byte in the window.
    const std::size_t stop = window.size() - (kLengthPassSpan - 1);
    std::size_t i = static_cast<std::size_t>(pos - base);
    while (i < stop) {
      std::size_t block_end = stop;
      jumped = false;
      if (i + kLaneCount <= stop) {
        if (!may_hold_unit(bytes + i)) {
          // Inside a run of zeros every length is 0: the run is passed over up to its last bytes,
          // where a length whose high bytes are zero may begin.
          if (all_lanes_zero(bytes + i)) {
            const std::size_t zeros = zero_run_length(bytes + i, window.size() - i);
            window.note_zeros(base + i, base + i + zeros);
            i += std::max<std::size_t>(kLaneCount, zeros - kZeroLead);
          } else {
            i += kLaneCount;
          }
          continue;
        }
        block_end = i + kLaneCount;
      }
      for (; i < block_end; ++i) {
        const std::uint8_t flags = headers[bytes[i + 4]];
        if (!(flags & kLengthPassUnit)) continue;
        const std::uint32_t unit = be::read_u32(bytes + i);
        if (unit < kMinUnitLength || unit > kMaxUnitLength || base + i + 4 + unit > hit_limit)
          continue;
        // The check may read apart from the window; bytes stays valid.
        if (!check(window, base + i + 4, unit)) continue;
        samples.append(start + base + i, 4 + unit, (flags & kKeyframeUnit) != 0);
        i += 4 + std::size_t{unit};
        jumped = unit >= kSparseUnitBytes;
        break;
      }
    }
    pos = base + i;
  }
}

// Recorded starts become samples as the next one is found: a start's sample reaches the next
// recorded start, the last one's the end of the payload.
class StartSampler {
 public:
  StartSampler(std::uint64_t start, std::uint64_t length, SampleList& samples)
      : payload_end_(start + length), samples_(samples) {}

  void record(std::uint64_t position, bool keyframe) {
    close_at(position);
    has_pending_ = true;
    pending_ = position;
    pending_keyframe_ = keyframe;
  }
  void finish() { close_at(payload_end_); }

 private:
  void close_at(std::uint64_t end) {
    if (!has_pending_) return;
    const std::uint64_t size = end - pending_;
    if (size >= kMinStartSample && size <= kMaxStartSample)
      samples_.append(pending_, static_cast<std::uint32_t>(size), pending_keyframe_);
    has_pending_ = false;
  }

  std::uint64_t payload_end_;
  SampleList& samples_;
  bool has_pending_ = false;
  std::uint64_t pending_ = 0;
  bool pending_keyframe_ = false;
};

// The first j from from on, below end, where the bytes j - 2 to j are 00 00 01; end when there is
// none. Reads from bytes[from - 2] to bytes[end - 1].
std::size_t find_zero_zero_one(const std::uint8_t* bytes, std::size_t from, std::size_t end) {
  std::size_t j = from;
  while (j + kLaneCount <= end) {
    // No 01 lies inside a run of zeros.
    if (all_lanes_zero(bytes + j)) {
      j += zero_run_length(bytes + j, end - j);
      continue;
    }
    const auto found = (load_lanes(bytes + j - 2) == 0) & (load_lanes(bytes + j - 1) == 0) &
                       (load_lanes(bytes + j) == 1);
    if (any_lane(found)) break;
    j += kLaneCount;
  }
  for (; j < end; ++j)
    if (bytes[j] == 1 && bytes[j - 1] == 0 && bytes[j - 2] == 0) return j;
  return end;
}

// Every position p with p + 6 <= length is tested for 00 00 01 and then for 00 00 00 01. Both
// codes end in the bytes 00 00 01, so the search is for those three bytes: the first 00 00 01 at q
// at or after p makes the first start code q - 1 (four bytes) when that byte is a zero at or after
// p, else q (three bytes). Either way the header byte follows the 01 and the pass goes on after it.
void start_code_pass(ScanWindow& window, const NalHeaderTable& headers, UnitCheck& check,
                     std::uint64_t start, std::uint64_t length, SampleList& samples) {
  StartSampler sampler(start, length, samples);
  if (length < kStartPassSpan) return;
  const std::uint64_t last = length - kStartPassSpan;
  std::uint64_t pos = 0;
  while (pos <= last) {
    if (!window.holds(pos, kMinWindow)) {
      pos = window.past_zeros(pos);
      if (pos > last) break;
      window.load(pos);
    }
    const std::uint8_t* bytes = window.data();
    const std::uint64_t base = window.begin();
    const auto first = static_cast<std::size_t>(pos - base);
    // The 01 of a start code at pos or later lies at first + 2 or later; its header byte must lie
    // in the window too.
    const std::size_t end = window.size() - 1;
    std::size_t from = first + 2;
    bool past_last = false;
    while (from < end) {
      const std::size_t j = find_zero_zero_one(bytes, from, end);
      if (j == end) break;
      std::size_t code = j - 2;
      if (code > pos - base && bytes[code - 1] == 0) --code;
      if (base + code > last) {
        past_last = true;
        break;
      }
      const std::uint8_t flags = headers[bytes[j + 1]];
      // A slice's unit runs to the next start code at most; its header is what the check reads.
      if ((flags & kStartPassUnit) &&
          check(window, base + j + 1, std::min(length - (base + j + 1), kMaxStartSample)))
        sampler.record(start + base + code, (flags & kKeyframeUnit) != 0);
      pos = base + j + 2;
      from = j + 4;
    }
    if (past_last || window.end() == length) break;
    // No start code has its 01 before end; one whose 01 is at end or later begins at end - 3 at
    // the earliest.
    pos = std::max(pos, base + end - 3);
  }
  sampler.finish();
}

}  // namespace

FrameSampleList scan_frame_samples(const ByteSource& source, std::uint64_t start,
                                   std::uint64_t length, const NalHeaderTable& headers,
                                   int track_id, std::size_t window_size, std::size_t max_samples,
                                   const CancelToken* cancel, codecs::NalParser* units) {
  FrameSampleList samples(track_id);
  if (length < kLengthPassSpan) return samples;
  ScanWindow window(source, start, length, window_size, cancel);
  SampleList list(samples, max_samples, start + length);
  UnitCheck check(units);
  length_prefix_pass(window, headers, check, start, length, list);
  // Units found only where one is cut off by the end of the payload are no stream of
  // length-prefixed units: the stream may be one of start codes whose last bytes read as a length.
  if (!list.empty() && list.inside() == 0) list.clear();
  if (list.empty()) {
    window.rewind();
    start_code_pass(window, headers, check, start, length, list);
  }
  return samples;
}

}  // namespace norvante
