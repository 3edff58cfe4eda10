#include "isobmff/fragments.h"

#include <cstring>
#include <optional>

namespace norvante {

namespace {

// tfhd flags.
constexpr std::uint32_t kBaseDataOffset = 0x000001;
constexpr std::uint32_t kDescriptionIndex = 0x000002;
constexpr std::uint32_t kDefaultDuration = 0x000008;
constexpr std::uint32_t kDefaultSize = 0x000010;
constexpr std::uint32_t kDefaultFlags = 0x000020;
// trun flags.
constexpr std::uint32_t kDataOffset = 0x000001;
constexpr std::uint32_t kFirstSampleFlags = 0x000004;
constexpr std::uint32_t kSampleDuration = 0x000100;
constexpr std::uint32_t kSampleSize = 0x000200;
constexpr std::uint32_t kSampleFlags = 0x000400;
constexpr std::uint32_t kCompositionOffset = 0x000800;
// Sample flags: sample_is_non_sync_sample.
constexpr std::uint32_t kNonSync = 0x00010000;
constexpr std::size_t kBoxHeader = 8;

// Children a fragment header or a track fragment holds at most: a recorder writes an mfhd and a
// traf per track, and a traf holds a handful of tables and its runs. Bytes that read as more (a
// crafted chain of tiny boxes) are no fragment, and cost no more than this to reject.
constexpr std::size_t kMaxMoofChildren = 64;
constexpr std::size_t kMaxTrafChildren = 1024;

// The boxes inside a payload, as (type, body) pairs; stops at the first that does not fit. None
// when there are more than max_children.
std::optional<std::vector<std::pair<FourCC, ByteView>>> children_of(ByteView body,
                                                                    std::size_t max_children) {
  std::vector<std::pair<FourCC, ByteView>> boxes;
  std::size_t at = 0;
  while (body.size() - at >= kBoxHeader) {
    const std::uint32_t size = be::read_u32(body.data() + at);
    if (size < kBoxHeader || size > body.size() - at) break;
    if (boxes.size() == max_children) return std::nullopt;
    boxes.emplace_back(FourCC::from_bytes(body.data() + at + 4),
                       body.subspan(at + kBoxHeader, size - kBoxHeader));
    at += size;
  }
  return boxes;
}

// A cursor over a full box's fields that fails, rather than reads, past the end.
class Fields {
 public:
  explicit Fields(ByteView body) : body_(body) {}
  std::uint32_t u32() {
    if (body_.size() - at_ < 4 || at_ > body_.size()) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t v = be::read_u32(body_.data() + at_);
    at_ += 4;
    return v;
  }
  std::uint64_t u64() {
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  bool ok() const { return ok_; }
  std::size_t left() const { return ok_ && at_ <= body_.size() ? body_.size() - at_ : 0; }

 private:
  ByteView body_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

struct FragmentHeader {
  std::uint32_t track_id = 0;
  std::uint64_t base = 0;
  TrackExtends defaults;
};

std::optional<FragmentHeader> read_tfhd(ByteView body, std::uint64_t moof_offset,
                                        const std::vector<TrackExtends>& extends) {
  Fields f(body);
  const std::uint32_t version_flags = f.u32();
  const std::uint32_t flags = version_flags & 0xFFFFFF;
  FragmentHeader header;
  header.track_id = f.u32();
  for (const TrackExtends& trex : extends)
    if (trex.track_id == header.track_id) header.defaults = trex;
  header.defaults.track_id = header.track_id;
  // Without an explicit base the data lies relative to the moof (default-base-is-moof, and
  // what every writer of fragmented recordings does for the first traf).
  header.base = moof_offset;
  if (flags & kBaseDataOffset) header.base = f.u64();
  if (flags & kDescriptionIndex) header.defaults.description_index = f.u32();
  if (flags & kDefaultDuration) header.defaults.duration = f.u32();
  if (flags & kDefaultSize) header.defaults.size = f.u32();
  if (flags & kDefaultFlags) header.defaults.flags = f.u32();
  if (!f.ok()) return std::nullopt;
  return header;
}

// Appends the samples of one trun; next_offset is where data without an explicit offset goes.
bool read_trun(ByteView body, const FragmentHeader& header, std::uint64_t& next_offset,
               std::vector<FragmentSample>& samples) {
  Fields f(body);
  const std::uint32_t version_flags = f.u32();
  const unsigned version = version_flags >> 24;
  const std::uint32_t flags = version_flags & 0xFFFFFF;
  const std::uint32_t count = f.u32();
  std::uint64_t offset = next_offset;
  if (flags & kDataOffset) {
    const auto data_offset = static_cast<std::int32_t>(f.u32());
    offset = header.base + static_cast<std::uint64_t>(static_cast<std::int64_t>(data_offset));
  }
  std::uint32_t first_flags = header.defaults.flags;
  const bool has_first_flags = (flags & kFirstSampleFlags) != 0;
  if (has_first_flags) first_flags = f.u32();
  if (!f.ok()) return false;
  const std::size_t per_sample =
      4 * (((flags & kSampleDuration) != 0) + ((flags & kSampleSize) != 0) +
           ((flags & kSampleFlags) != 0) + ((flags & kCompositionOffset) != 0));
  // Only the entries that are there are read, and no more than a fragment holds.
  if (per_sample > 0 && count > f.left() / per_sample) return false;
  if (count > kMaxFragmentSamples || samples.size() + count > kMaxFragmentSamples) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    FragmentSample s;
    s.offset = offset;
    s.duration = (flags & kSampleDuration) ? f.u32() : header.defaults.duration;
    s.size = (flags & kSampleSize) ? f.u32() : header.defaults.size;
    std::uint32_t sample_flags = (flags & kSampleFlags) ? f.u32() : header.defaults.flags;
    if (i == 0 && has_first_flags) sample_flags = first_flags;
    const std::uint32_t composition = (flags & kCompositionOffset) ? f.u32() : 0;
    s.composition = version == 0 && composition > 0x7FFFFFFF
                        ? 0x7FFFFFFF
                        : static_cast<std::int32_t>(composition);
    s.sync = (sample_flags & kNonSync) == 0;
    if (!f.ok()) return false;
    offset += s.size;
    samples.push_back(s);
  }
  next_offset = offset;
  return true;
}

}  // namespace

std::vector<TrackExtends> read_track_extends(const Atom& moov) {
  std::vector<TrackExtends> extends;
  const Atom* mvex = moov.find_child("mvex");
  if (!mvex) return extends;
  for (const Atom& child : mvex->children) {
    if (child.type_code != FourCC("trex")) continue;
    Fields f(child.data.view());
    f.u32();  // version and flags
    TrackExtends trex;
    trex.track_id = f.u32();
    trex.description_index = f.u32();
    trex.duration = f.u32();
    trex.size = f.u32();
    trex.flags = f.u32();
    if (f.ok()) extends.push_back(trex);
  }
  return extends;
}

std::optional<std::vector<TrackFragment>> read_movie_fragment(
    ByteView moof, std::uint64_t moof_offset, const std::vector<TrackExtends>& defaults) {
  if (moof.size() < kBoxHeader || std::memcmp(moof.data() + 4, "moof", 4) != 0) return std::nullopt;
  const std::uint32_t size = be::read_u32(moof.data());
  if (size < kBoxHeader || size > moof.size()) return std::nullopt;
  std::vector<TrackFragment> fragments;
  std::size_t total = 0;
  const auto children = children_of(moof.subspan(kBoxHeader, size - kBoxHeader), kMaxMoofChildren);
  if (!children) return std::nullopt;
  for (const auto& [type, body] : *children) {
    if (type != FourCC("traf")) continue;
    TrackFragment fragment;
    std::optional<FragmentHeader> header;
    std::uint64_t next_offset = 0;
    const auto traf_children = children_of(body, kMaxTrafChildren);
    if (!traf_children) return std::nullopt;
    for (const auto& [child_type, child] : *traf_children) {
      if (child_type == FourCC("tfhd")) {
        header = read_tfhd(child, moof_offset, defaults);
        if (!header) return std::nullopt;
        fragment.track_id = header->track_id;
        next_offset = header->base;
      } else if (child_type == FourCC("tfdt") && header) {
        Fields f(child);
        const unsigned version = f.u32() >> 24;
        const std::uint64_t time = version == 1 ? f.u64() : f.u32();
        if (f.ok()) fragment.decode_time = time;
      } else if (child_type == FourCC("trun")) {
        if (!header || !read_trun(child, *header, next_offset, fragment.samples))
          return std::nullopt;
      }
    }
    if (!header) return std::nullopt;
    total += fragment.samples.size();
    if (total > kMaxFragmentSamples) return std::nullopt;
    fragments.push_back(std::move(fragment));
  }
  if (fragments.empty()) return std::nullopt;
  return fragments;
}

}  // namespace norvante
