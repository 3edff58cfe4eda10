#include "repair/walk/recognizers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "io/zeros.h"

namespace norvante::deep {

namespace {

using codecs::NalUnit;
using codecs::PictureOrder;

// No NAL unit of a recording is larger: a bound for lengths read from the data.
constexpr std::uint64_t kMaxNalUnitBytes = 64ull * 1024 * 1024;
// A unit whole in the data is taken up to this many times the reference's largest video sample;
// one cut short by the end of the data up to kCutSampleFactor times. A length field beyond that
// is sound or other data read as a unit, not a picture of the recording.
constexpr std::uint64_t kWholeSampleFactor = 8;
constexpr std::uint64_t kCutSampleFactor = 4;
// A window refilled after a jump reads this much; one the walk reads on through, twice as much as
// the time before, up to the window's size.
constexpr std::size_t kFirstRefill = 4 * 1024;
// Bytes of a slice read for its header.
constexpr std::size_t kSliceProbeBytes = 128;
// Non-VCL units are validated whole up to this size (parameter sets, SEI, delimiters).
constexpr std::size_t kWholeUnitBytes = 64 * 1024;
// A PCM run is never longer than this, whatever the reference's chunks say (muxers keep chunks
// far smaller); it also bounds the scan for the video after a run.
constexpr std::uint64_t kMaxPcmRunBytes = 4ull * 1024 * 1024;
// Without a reference pattern, a PCM run between two video chunks is at most this long.
constexpr std::uint64_t kDefaultPcmRunBytes = 256 * 1024;
// PCM chunk sizes tried before the scan for the next video: the most frequent of the reference.
constexpr std::size_t kPcmSizesTried = 8;
// Zero bytes in a row that end a PCM run no video vouches for, or media the walk steps over: sound
// of a microphone never holds so many, a lost stretch or the zeros after a recording's end does.
constexpr std::uint64_t kPcmZeroRun = 64;

// ---------------------------------------------------------------------------------------------
class NalUnitRecognizer final : public VideoRecognizer {
 public:
  NalUnitRecognizer(MediaWindow& window, std::unique_ptr<codecs::NalParser> parser,
                    const UnitBounds& bounds, bool needs_sets)
      : window_(window), parser_(std::move(parser)), bounds_(bounds), needs_sets_(needs_sets) {}

  bool usable() const override { return !needs_sets_ || parser_->usable(); }

  VideoUnit unit_at(std::uint64_t pos) override {
    if (pos == cached_pos_ && window_.generation() == cached_generation_) return cached_;
    cached_pos_ = pos;
    cached_generation_ = window_.generation();
    cached_ = measure(pos);
    return cached_;
  }

  bool header_at(std::uint64_t pos) override { return claimed_size_at(pos).has_value(); }

  std::optional<std::uint64_t> claimed_size_at(std::uint64_t pos) override {
    const unsigned length_size = parser_->length_size();
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, length_size + 2, got);
    if (got < length_size + 1) return std::nullopt;
    const std::uint64_t length = be::read_uint(p, length_size);
    if (length == 0 || length > bounds_.whole ||
        !parser_->plausible_header(p + length_size, got - length_size))
      return std::nullopt;
    return length_size + length;
  }

  void taken(std::uint64_t pos, const VideoUnit& unit) override {
    if (unit.nal.parameter_set) {
      const unsigned length_size = parser_->length_size();
      std::size_t got = 0;
      const std::uint8_t* p = window_.at(pos, static_cast<std::size_t>(unit.found.size), got);
      if (got == unit.found.size) parser_->learn(p + length_size, got - length_size);
      cached_pos_ = UINT64_MAX;  // what the parser knows changed
    }
    if (unit.nal.ends_sequence) parser_->note_end_of_sequence();
  }

  PictureOrder picture_order(const NalUnit& first) override {
    return parser_->picture_order(first);
  }

 private:
  VideoUnit measure(std::uint64_t pos) {
    VideoUnit unit;
    const unsigned length_size = parser_->length_size();
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, length_size + kSliceProbeBytes, got);
    if (got < length_size + 1) return unit;
    const std::uint64_t length = be::read_uint(p, length_size);
    if (length == 0 || length > bounds_.whole) return unit;
    if (!parser_->plausible_header(p + length_size, got - length_size)) return unit;
    const std::uint64_t total = length_size + length;
    const bool cut = total > window_.available(pos);
    if (cut && length > bounds_.cut) return unit;
    const bool vcl = parser_->vcl_header(p[length_size]);
    if (!vcl && total <= kWholeUnitBytes) p = window_.at(pos, static_cast<std::size_t>(total), got);
    const auto nal = parser_->inspect(p + length_size, got - length_size, length);
    if (!nal) return unit;
    unit.nal = *nal;
    unit.found.size = total;
    unit.found.kind = cut ? Recognition::Kind::kNeedsMore : Recognition::Kind::kHit;
    return unit;
  }

  MediaWindow& window_;
  std::unique_ptr<codecs::NalParser> parser_;
  UnitBounds bounds_;
  bool needs_sets_;
  std::uint64_t cached_pos_ = UINT64_MAX;
  std::uint64_t cached_generation_ = 0;
  VideoUnit cached_;
};

// ---------------------------------------------------------------------------------------------
class PictureRecognizer final : public VideoRecognizer {
 public:
  PictureRecognizer(MediaWindow& window, std::unique_ptr<codecs::PictureReader> reader,
                    const UnitBounds& bounds)
      : window_(window), reader_(std::move(reader)), bounds_(bounds) {}

  VideoUnit unit_at(std::uint64_t pos) override {
    VideoUnit unit;
    if (!header_at(pos)) return unit;
    const codecs::PictureBytes bytes = [&](std::uint64_t offset, std::size_t want) {
      std::size_t have = 0;
      const std::uint8_t* at = window_.at(pos + offset, want, have);
      return ByteView(at, have);
    };
    const std::uint64_t available = window_.available(pos);
    const codecs::PictureProbe probe = reader_->measure(bytes, available);
    if (probe.kind == codecs::PictureProbe::Kind::kNone || probe.size == 0) return unit;
    const bool whole = probe.kind == codecs::PictureProbe::Kind::kWhole && probe.size <= available;
    if (probe.size > (whole ? bounds_.whole : bounds_.cut)) return unit;
    unit.found.size = probe.size;
    unit.found.kind = whole ? Recognition::Kind::kHit : Recognition::Kind::kNeedsMore;
    unit.nal.vcl = true;
    unit.nal.first_in_picture = true;
    unit.nal.keyframe = true;
    return unit;
  }

  bool header_at(std::uint64_t pos) override {
    std::size_t got = 0;
    const std::uint8_t* p = window_.at(pos, reader_->header_bytes(), got);
    return reader_->plausible_start(p, got);
  }

  bool self_delimited() const override { return true; }

  // Played in decoding order.
  PictureOrder picture_order(const NalUnit&) override { return {0, pictures_++}; }

 private:
  MediaWindow& window_;
  std::unique_ptr<codecs::PictureReader> reader_;
  UnitBounds bounds_;
  std::int64_t pictures_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
std::uint64_t MediaWindow::zero_run_within(std::uint64_t from, std::uint64_t limit,
                                           std::uint64_t min_run) {
  const std::uint64_t stop = std::min(limit, end_);
  std::uint64_t at = from;
  while (at < stop) {
    if (next_data(at) > at) return at;  // a hole
    std::size_t got = 0;
    const std::uint8_t* p = this->at(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(stop - at, kWindowSize)), got);
    if (got == 0) break;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(p, 0, got));
    if (!zero) {
      at += got;
      continue;
    }
    at += static_cast<std::uint64_t>(zero - p);
    const std::uint64_t zeros = zeros_at(at, at + min_run);
    if (zeros >= min_run || at + zeros == end_) return at;
    at += zeros;
  }
  return std::min(at, stop) == end_ ? end_ : limit;
}

const std::uint8_t* MediaWindow::at(std::uint64_t pos, std::size_t want, std::size_t& got) {
  want = std::min(want, kWindowSize);
  const std::uint64_t present = available(pos);
  const auto needed = static_cast<std::size_t>(std::min<std::uint64_t>(want, present));
  if (!source_) {
    got = needed;
    return memory_.data() + std::min<std::uint64_t>(pos, memory_.size());
  }
  Slot* slot = nullptr;
  for (Slot& candidate : slots_)
    if (pos >= candidate.start && pos - candidate.start + needed <= candidate.length) {
      slot = &candidate;
      break;
    }
  if (!slot) slot = &refill(pos, needed, present);
  slot->used = ++clock_;
  const auto offset = static_cast<std::size_t>(pos - slot->start);
  got = std::min(needed, slot->length > offset ? slot->length - offset : 0);
  return slot->buffer.data() + offset;
}

MediaWindow::Slot& MediaWindow::refill(std::uint64_t pos, std::size_t needed,
                                       std::uint64_t present) {
  Slot* slot = nullptr;
  for (Slot& candidate : slots_)
    if (candidate.length > 0 && pos >= candidate.start &&
        pos - candidate.start <= candidate.length + candidate.read_size) {
      slot = &candidate;
      break;
    }
  const bool continues = slot != nullptr;
  if (!slot) slot = slots_[0].used <= slots_[1].used ? &slots_[0] : &slots_[1];
  if (slot->buffer.empty()) slot->buffer.resize(kWindowSize);
  slot->read_size =
      continues ? std::min(kWindowSize, std::max(kFirstRefill, slot->read_size * 2)) : kFirstRefill;
  const auto target =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(needed, slot->read_size), present));
  std::size_t kept = 0;
  if (continues && pos < slot->start + slot->length) {
    kept = static_cast<std::size_t>(slot->start + slot->length - pos);
    std::memmove(slot->buffer.data(), slot->buffer.data() + (pos - slot->start), kept);
  }
  slot->start = pos;
  slot->length = kept;
  if (target > kept)
    slot->length +=
        source_->read_at(pos + kept, std::span(slot->buffer).subspan(kept, target - kept));
  return *slot;
}

std::uint64_t MediaWindow::zeros_at(std::uint64_t pos, std::uint64_t limit) {
  limit = std::min(limit, end_);
  std::uint64_t at = pos;
  while (at < limit) {
    const std::uint64_t data = next_data(at);
    if (data > at) {  // a hole: zeros without reading them
      at = std::min(limit, data);
      continue;
    }
    std::size_t got = 0;
    const std::uint8_t* p = this->at(
        at, static_cast<std::size_t>(std::min<std::uint64_t>(limit - at, kWindowSize)), got);
    if (got == 0) break;
    const std::size_t zeros = zero_run_length(p, got);
    at += zeros;
    if (zeros < got) break;
  }
  return at - pos;
}

UnitBounds video_unit_bounds(std::uint32_t largest_sample) {
  if (largest_sample == 0) return {kMaxNalUnitBytes, kMaxNalUnitBytes};
  return {std::min(kMaxNalUnitBytes, std::uint64_t{largest_sample} * kWholeSampleFactor),
          std::min(kMaxNalUnitBytes, std::uint64_t{largest_sample} * kCutSampleFactor)};
}

std::unique_ptr<VideoRecognizer> make_video_recognizer(MediaWindow& window,
                                                       const codecs::VideoFormat& format,
                                                       const UnitBounds& bounds) {
  if (!format.codec) return nullptr;
  if (format.codec->framing() == codecs::VideoFraming::kPictures) {
    auto reader = format.codec->make_picture_reader(format);
    if (!reader) return nullptr;
    return std::make_unique<PictureRecognizer>(window, std::move(reader), bounds);
  }
  auto parser = format.codec->make_parser(format);
  if (!parser) return nullptr;
  // A record without parameter sets (avc3, hev1) leaves them to the stream, where they are
  // learned as they come; one whose sets cannot serve means a stream this walk cannot read.
  const bool needs_sets = !format.parameter_sets.empty();
  return std::make_unique<NalUnitRecognizer>(window, std::move(parser), bounds, needs_sets);
}

// ---------------------------------------------------------------------------------------------
Recognition SoundFrameRecognizer::frame_at(std::uint64_t pos, bool strict) {
  std::size_t got = 0;
  const std::uint8_t* p = window_.at(pos, reader_->max_frame_bytes(), got);
  const std::uint32_t size = reader_->frame_size(p, got, strict);
  if (size == 0) return {};
  // A reader may measure a frame from its header alone: one that runs past the data is cut.
  if (size > window_.available(pos)) return {Recognition::Kind::kNeedsMore, size};
  return {Recognition::Kind::kHit, size};
}

// ---------------------------------------------------------------------------------------------
PcmRecognizer::PcmRecognizer(MediaWindow& window, Landmarks& landmarks,
                             const codecs::SoundFormat& format, bool next_is_pcm)
    : window_(window),
      landmarks_(landmarks),
      format_(format),
      frame_(format.bytes_per_frame),
      next_is_pcm_(next_is_pcm) {
  // The reference's chunk sizes that are whole frames, most frequent first.
  std::map<std::uint64_t, std::uint64_t> counts;
  for (std::uint64_t size : format.chunk_bytes)
    if (size > 0 && size % frame_ == 0 && size <= kMaxPcmRunBytes) ++counts[size];
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_count(counts.begin(), counts.end());
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < by_count.size() && i < kPcmSizesTried; ++i)
    sizes_.push_back(by_count[i].first);
  for (const auto& [size, count] : counts)
    max_run_ = std::max(max_run_, size);
  if (sizes_.empty()) max_run_ = kDefaultPcmRunBytes - kDefaultPcmRunBytes % frame_;
  // A reference with chunks of its own is never second-guessed.
  learning_sizes_ = format.chunk_bytes.empty();
}

void PcmRecognizer::taken() {
  ++chunks_;
  if (!learning_sizes_ || last_run_ == 0) return;
  ++learned_[last_run_];
  std::vector<std::pair<std::uint64_t, std::uint64_t>> by_count(learned_.begin(), learned_.end());
  std::stable_sort(by_count.begin(), by_count.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  sizes_.clear();
  for (std::size_t i = 0; i < by_count.size() && i < kPcmSizesTried; ++i)
    sizes_.push_back(by_count[i].first);
}

Recognition PcmRecognizer::recognize(std::uint64_t pos) {
  last_run_ = 0;
  const std::uint64_t run = run_at(pos);
  if (run == 0) return {};
  return {Recognition::Kind::kHit, run};
}

std::uint64_t PcmRecognizer::before_zeros(std::uint64_t pos, std::uint64_t limit) {
  const std::uint64_t end = std::min(limit, window_.end());
  const std::uint64_t zeros = std::min(end, window_.zero_run_within(pos, end, kPcmZeroRun));
  return (zeros - pos) / frame_ * frame_;
}

// The length of the PCM run at pos: a chunk size of the reference after which video begins (the
// one the reference has at this place tried first), else the whole frames up to the next video
// within the longest chunk, else the whole frames up to the end of the data. A run no video
// follows ends before zeros or a hole.
std::uint64_t PcmRecognizer::run_at(std::uint64_t pos) {
  const std::uint64_t end = window_.end();
  if (pos >= end) return 0;
  const auto& pattern = format_.chunk_bytes;
  std::vector<std::uint64_t> tried;
  if (!pattern.empty()) {
    const std::uint64_t predicted = pattern[chunks_ % pattern.size()];
    if (predicted > 0 && predicted % frame_ == 0 && predicted <= kMaxPcmRunBytes)
      tried.push_back(predicted);
  }
  for (std::uint64_t size : sizes_)
    if (std::find(tried.begin(), tried.end(), size) == tried.end()) tried.push_back(size);
  for (std::uint64_t size : tried) {
    if (size > end - pos) continue;
    if (pos + size == end) {
      if (before_zeros(pos, end) == size) return size;
      continue;
    }
    if (landmarks_.run_may_end_at(pos + size)) return last_run_ = size;
  }
  // At a size the reference has, a picture that begins there is enough, whatever follows it
  // (damage right after it must not move the end of the run into the sound).
  for (std::uint64_t size : tried)
    if (size < end - pos && landmarks_.picture_begins_at(pos + size)) return last_run_ = size;
  // With several PCM tracks, a run may also end where the next track's run begins, which nothing
  // in the bytes marks: the reference's size is taken as it is.
  if (next_is_pcm_ && !tried.empty() && tried[0] <= end - pos) return tried[0];
  const std::uint64_t limit = std::min(end, pos + max_run_);
  // The media data, and with it the sound, ends where a movie box begins. Sound samples can look
  // like the start of a unit, so video found here must be followed by media that checks out in
  // full, not only by the first bytes of a unit.
  // Without the reference's chunk sizes (settings learned from the damaged file, whose tables
  // are lost) a picture that begins a unit media follows ends the run, as a picture at a size of
  // the reference's does above; the sizes of such runs are tried first from then on.
  for (std::uint64_t q = pos + frame_; q < limit; q += frame_) {
    if (!landmarks_.run_may_end_at(q)) continue;
    if (landmarks_.movie_box_at(q)) return q - pos;
    if (landmarks_.confirmed_video_at(q) || (learning_sizes_ && landmarks_.picture_begins_at(q)))
      return last_run_ = q - pos;
  }
  // The muxer's last chunk of sound can be longer than any before it: near the end, a run with no
  // video after it goes up to the end, or to the zeros or hole where the recording stopped.
  if (end - pos > kMaxLastRunBytes) return 0;
  for (std::uint64_t q = limit; q < end; q += frame_) {
    if (landmarks_.movie_box_at(q)) return before_zeros(pos, q);
    if (landmarks_.video_starts_at(q)) return 0;
  }
  return before_zeros(pos, end);
}

// ---------------------------------------------------------------------------------------------
Recognition UndelimitedRecognizer::recognize(std::uint64_t pos) {
  const auto next = picture_within(pos + 1, true);
  if (!next) return {};
  return {Recognition::Kind::kHit, *next - pos};
}

bool UndelimitedRecognizer::ends_within(std::uint64_t from) {
  const std::uint64_t limit = std::min(window_.end(), from + bound_);
  // Zeros right at from are no sound stepped over: a length read inside sound ends among them.
  const std::uint64_t zeros = window_.zero_run_within(from, limit, kPcmZeroRun);
  return (zeros > from && zeros < limit) || limit == window_.end();
}

std::optional<std::uint64_t> UndelimitedRecognizer::picture_within(std::uint64_t from,
                                                                   bool verified) {
  const std::size_t kind = verified ? 1 : 0;
  if (from == last_from_[kind]) return last_found_[kind];
  std::optional<std::uint64_t> found;
  const std::uint64_t limit = std::min(window_.end(), from + bound_);
  for (std::uint64_t q = from; q < limit; ++q) {
    if (!video_.header_at(q)) continue;
    const VideoUnit unit = video_.unit_at(q);
    // Unverified, a picture cut off by the end of the data counts too.
    if (!(verified ? unit.found.hit() : unit.found.begins()) || !unit.begins_picture()) continue;
    // Packet bytes can look like a unit's start: the unit must end where media goes on, and one
    // that opens an access unit where a unit follows.
    if (verified) {
      const std::uint64_t next = q + unit.found.size;
      if (unit.needs_unit_after() ? !video_.header_at(next) : !landmarks_.media_follows(next))
        continue;
    }
    found = q;
    break;
  }
  last_from_[kind] = from;
  last_found_[kind] = found;
  return found;
}

// ---------------------------------------------------------------------------------------------
namespace {

// A key-length-value item's header: a 4-character key, a type, a size and a 2-byte repeat count.
constexpr std::size_t kItemHeader = 8;
// Boxes that may follow a timed-text sample's text inside the sample, and how many are looked for.
constexpr std::size_t kMaxTextModifiers = 8;
constexpr std::array<const char*, 9> kTextModifiers = {"styl", "hlit", "hclr", "krok", "dlay",
                                                       "href", "tbox", "blnk", "twrp"};

// Whether the four bytes are a key of key-length-value telemetry: capitals, digits, lower-case
// letters or spaces, beginning with a capital.
bool item_key(const std::uint8_t* p) {
  if (p[0] < 'A' || p[0] > 'Z') return false;
  for (int i = 1; i < 4; ++i) {
    const std::uint8_t c = p[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' '))
      return false;
  }
  return true;
}

// Whether the byte is an item type: 0 for items nested inside, else one of the value types.
bool item_type(std::uint8_t t) {
  static constexpr char kTypes[] = "bBcdfFGhHjJlLqQsSUL?";
  return t == 0 || (t != 0 && std::strchr(kTypes, t) != nullptr);
}

// The bytes an item takes whose header is at p: the header and its payload padded to 4.
std::uint64_t item_bytes(const std::uint8_t* p) {
  const std::uint64_t payload = std::uint64_t{p[5]} * be::read_u16(p + 6);
  return kItemHeader + (payload + 3) / 4 * 4;
}

// The size of a sample at pos by the format's structure, at most bound; 0 for none.
std::uint64_t data_sample_size(MediaWindow& window, std::uint64_t pos, const DataFormat& format,
                               std::uint64_t bound) {
  std::size_t got = 0;
  switch (format.framing) {
    case DataFormat::Framing::kNone:
      return 0;
    case DataFormat::Framing::kConstantSize:
      return format.sample_size <= bound ? format.sample_size : 0;
    case DataFormat::Framing::kLengthPrefixed: {
      const std::uint8_t* p = window.at(pos, 2, got);
      if (got < 2) return 0;
      std::uint64_t size = 2 + be::read_u16(p);
      // The text may be followed by boxes that style it.
      for (std::size_t box = 0; box < kMaxTextModifiers && size <= bound; ++box) {
        p = window.at(pos + size, 8, got);
        if (got < 8) break;
        const std::uint32_t box_size = be::read_u32(p);
        const bool modifier =
            std::any_of(kTextModifiers.begin(), kTextModifiers.end(),
                        [&](const char* t) { return std::memcmp(p + 4, t, 4) == 0; });
        if (!modifier || box_size < 8) break;
        size += box_size;
      }
      return size <= bound ? size : 0;
    }
    case DataFormat::Framing::kKeyLengthValue: {
      // One item holding others, tiled exactly by the items inside it.
      const std::uint8_t* p = window.at(pos, kItemHeader, got);
      if (got < kItemHeader || !item_key(p) || p[4] != 0) return 0;
      const std::uint64_t size = item_bytes(p);
      if (size > bound || size > window.available(pos)) return 0;
      std::uint64_t inner = pos + kItemHeader;
      for (std::uint64_t items = 0; inner < pos + size; ++items) {
        if (items >= size / kItemHeader) return 0;
        p = window.at(inner, kItemHeader, got);
        if (got < kItemHeader || !item_key(p) || !item_type(p[4])) return 0;
        inner += item_bytes(p);
      }
      return inner == pos + size ? size : 0;
    }
  }
  return 0;
}

}  // namespace

Recognition data_sample_at(MediaWindow& window, std::uint64_t pos, const DataFormat& format,
                           std::uint64_t bound) {
  const std::uint64_t size = data_sample_size(window, pos, format, bound);
  if (size == 0 || size > window.available(pos)) return {};
  return {Recognition::Kind::kHit, size};
}

}  // namespace norvante::deep
