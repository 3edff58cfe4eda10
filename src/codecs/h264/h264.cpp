/*
 * Reads H.264 parameter sets and slice headers, judges whether bytes are a plausible unit, and
 * works out picture order. parse_avcc turns an 'avcC' body into a VideoFormat; H264Parser learns
 * that format's parameter sets, then inspect judges one unit at a time, following a slice's PPS id
 * to its PPS and on to the SPS. picture_order carries state from one call to the next, so it has
 * to be called once for each picture, in decoding order. read_avc_stream_info is a separate SPS
 * reader that goes on to size and timing, and make_avcc uses it to build an 'avcC' body.
 */
#include "codecs/h264/h264.h"

#include <algorithm>

#include "codecs/bit_reader.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

constexpr std::uint32_t kMaxSpsId = 31;
constexpr std::uint32_t kMaxPpsId = 255;
constexpr std::uint32_t kMaxIdrPicId = 65535;

// NAL unit types (ITU-T H.264 table 7-1).
constexpr unsigned kNonIdrSlice = 1;
constexpr unsigned kIdrSlice = 5;
constexpr unsigned kSei = 6;
constexpr unsigned kSps = 7;
constexpr unsigned kPps = 8;
constexpr unsigned kAccessUnitDelimiter = 9;
constexpr unsigned kEndOfSequence = 10;
constexpr unsigned kEndOfStream = 11;
constexpr unsigned kFillerData = 12;

// The profiles whose SPS holds chroma format, bit depths and scaling lists right after its id. A
// wrong answer here makes every later field start at the wrong bit.
bool is_high_profile(std::uint32_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// The deltas must be decoded, not just counted, because a next of 0 ends the coded part and the
// remaining entries take no bits. A first delta of -8 gives (8 - 8 + 256) % 256 = 0, so that list
// is a single code long.
void skip_scaling_list(BitReader& r, int size) {
  std::int32_t last = 8;
  std::int32_t next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      const std::int32_t delta = r.se();
      if (delta < -128 || delta > 127) {
        r.fail();
        return;
      }
      // Adding 256 keeps the dividend from going negative: last 8 with delta -20 gives 244.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// The index is the whole header byte, so a scan needs one lookup to learn what a unit may be. 0x65
// (type 5) gets all three flags, 0x67 (type 7) just the length one.
constexpr NalHeaderTable make_header_table() {
  NalHeaderTable table{};
  for (unsigned h = 0; h < table.size(); ++h) {
    const unsigned type = h & 0x1F;
    // Slices, SEI, parameter sets and the delimiter are taken after a length; only slices make
    // samples after a start code.
    const bool accepted =
        type == kNonIdrSlice || (type >= kIdrSlice && type <= kAccessUnitDelimiter);
    const bool recorded = type == kNonIdrSlice || type == kIdrSlice;
    std::uint8_t flags = 0;
    if (accepted && (h & kForbiddenZeroBit) == 0) flags |= kLengthPassUnit;
    if (recorded) flags |= kStartPassUnit;
    if (type == kIdrSlice) flags |= kKeyframeUnit;
    table[h] = flags;
  }
  return table;
}

constexpr NalHeaderTable kHeaderTable = make_header_table();

// A unit header as a stored sample may hold it: the forbidden bit clear, a type the standard
// defines or leaves unspecified (reserved types 16 to 18, 22 and 23, and type 0, do not occur),
// and nal_ref_idc as the standard requires of the types that fix it.
bool stored_header_valid(const std::uint8_t* header) {
  const std::uint8_t h = header[0];
  // Returning here first means that the shift by 5 below leaves nal_ref_idc alone: 0x67 gives 3.
  if (h & kForbiddenZeroBit) return false;
  const unsigned type = h & 0x1F;
  const bool reference = (h >> 5) != 0;
  switch (type) {
    case 0:
    case 16:
    case 17:
    case 18:
    case 22:
    case 23:
      return false;
    case kIdrSlice:
    case kSps:
    case kPps:
    case 13:  // sequence parameter set extension
    case 15:  // subset sequence parameter set
      return reference;
    case kSei:
    case kAccessUnitDelimiter:
    case kEndOfSequence:
    case kEndOfStream:
    case kFillerData:
      return !reference;
    // Types 1 to 4, 14, 19 to 21 and 24 to 31 pass with any nal_ref_idc.
    default:
      return true;
  }
}

class H264Codec final : public VideoCodec {
 public:
  std::string_view name() const override { return "H.264"; }
  // None when the entry is too short to reach its child boxes, has no 'avcC', or holds one that
  // parse_avcc refuses.
  std::optional<VideoFormat> read_format(ByteView entry) const override {
    if (entry.size() < kVisualEntryChildren) return std::nullopt;
    const auto avcc = sample_entry_child(entry, kVisualEntryChildren, "avcC");
    return avcc ? parse_avcc(*avcc) : std::nullopt;
  }
  std::unique_ptr<NalParser> make_parser(const VideoFormat& format) const override {
    return std::make_unique<H264Parser>(format);
  }
  const NalHeaderTable& scan_headers() const override { return kHeaderTable; }
  SampleStructure check_sample(const VideoFormat& format, ProbeReader& probe, std::uint64_t pos,
                               std::uint64_t size) const override {
    return nal_chain_intact(probe, pos, size, format.nal_length_size, 1, stored_header_valid)
               ? SampleStructure::kIntact
               : SampleStructure::kBroken;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
std::optional<AvcSps> parse_avc_sps(ByteView nal) {
  // Reads no further than frame_mbs_only, the last field that slice headers and picture order
  // depend on. Cropping, VUI and trailing bits are not looked at, so unlike read_avc_stream_info
  // this accepts a set that is damaged after that point.
  if (nal.size() < 4 || (nal[0] & 0x1F) != kSps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  // Escape bytes have to go before any field is read, since each one left in would shift all the
  // bits after it.
  const Bytes rbsp = unescape_rbsp(nal.data() + 1, nal.size() - 1, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  AvcSps sps;
  const std::uint32_t profile = r.bits(8);
  r.skip(16);  // constraint flags, level
  sps.id = r.ue();
  if (!r.ok() || sps.id > kMaxSpsId) return std::nullopt;
  if (is_high_profile(profile)) {
    const std::uint32_t chroma_format = r.ue();
    if (chroma_format > 3) return std::nullopt;
    if (chroma_format == 3) sps.separate_colour_plane = r.flag();
    // The second depth is read only when the first is in range; otherwise the function returns, so
    // the reader's place no longer matters.
    if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths
    r.skip(1);                                          // qpprime_y_zero_transform_bypass
    if (r.flag()) {
      // The first six lists are 4x4 with 16 entries, the others 8x8 with 64. 4:4:4 has six of the
      // latter instead of two.
      const int lists = chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.ok(); ++i)
        if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  // The stream codes this width less 4. The sum is both the number of bits inspect_slice reads for
  // frame_num and the shift that gives picture_order its wrap-around value.
  const std::uint32_t frame_num_bits = r.ue() + 4;
  if (frame_num_bits > kMaxLog2FieldBits) return std::nullopt;
  sps.log2_max_frame_num = frame_num_bits;
  sps.poc_type = r.ue();
  if (sps.poc_type > 2) return std::nullopt;
  // Type 0 sends the low bits of the count in each slice, type 1 builds it from the offsets read
  // here, and type 2 derives it from frame_num, so it has no fields to read.
  if (sps.poc_type == 0) {
    sps.log2_max_poc_lsb = r.ue() + 4;
    if (sps.log2_max_poc_lsb > kMaxLog2FieldBits) return std::nullopt;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = r.flag();
    sps.offset_for_non_ref_pic = r.se();
    sps.offset_for_top_to_bottom_field = r.se();
    const std::uint32_t cycle = r.ue();
    // Limits offset_for_ref_frame to 255 entries, whatever the stream claims.
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i)
      sps.offset_for_ref_frame.push_back(r.se());
  }
  r.ue();     // max_num_ref_frames
  r.skip(1);  // gaps_in_frame_num_value_allowed
  const std::uint32_t width_mbs = r.ue() + 1;
  const std::uint32_t height_units = r.ue() + 1;
  sps.frame_mbs_only = r.flag();
  if (!r.ok() || width_mbs > kMaxPictureUnits || height_units > kMaxPictureUnits)
    return std::nullopt;
  // Without frame_mbs_only a height unit covers two macroblock rows of the frame, hence the
  // doubling: 120 by 34 units make 120 * 34 * 2 = 8160. The product is taken in 64 bits so that
  // the test below sees it before it is narrowed.
  const std::uint64_t mbs =
      std::uint64_t{width_mbs} * height_units * (sps.frame_mbs_only ? 1u : 2u);
  if (mbs > kMax32) return std::nullopt;
  sps.pic_size_in_mbs = static_cast<std::uint32_t>(mbs);
  return sps;
}

// Only the first four fields are read, so the small slice header buffer will do for a longer PPS
// too. Whether the SPS it names is known is left to the caller.
std::optional<AvcPps> parse_avc_pps(ByteView nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != kPps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal.data(), nal.size(), 1, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  AvcPps pps;
  pps.id = r.ue();
  pps.sps_id = r.ue();
  r.skip(1);  // entropy_coding_mode
  pps.bottom_field_pic_order_in_frame_present = r.flag();
  if (!r.ok() || pps.id > kMaxPpsId || pps.sps_id > kMaxSpsId) return std::nullopt;
  return pps;
}

namespace {

// The rest of a picture parameter set after its first four fields, with this many 8x8 scaling
// lists where its scaling matrix has them: every field within its range, and the trailing bits
// right after the last.
bool pps_rest_well_formed(BitReader r, unsigned lists_8x8) {
  const std::uint32_t slice_groups = r.ue() + 1;
  // Slice groups belong to profiles no camera writes.
  if (!r.ok() || slice_groups != 1) return false;
  if (r.ue() > 31 || r.ue() > 31) return false;  // reference indices
  r.skip(1);                                     // weighted prediction
  if (r.bits(2) > 2) return false;               // weighted bi-prediction
  const std::int32_t qp = r.se();
  const std::int32_t qs = r.se();
  const std::int32_t chroma_offset = r.se();
  // The lower bound for qp reaches 36 below that of qs because the standard widens it by 6 for
  // each bit of luma depth above 8, and 6 * 6 = 36 at 14 bits. The depth is in the SPS, which is
  // not at hand here, so the widest range is allowed.
  if (qp < -26 - 36 || qp > 25 || qs < -26 || qs > 25 || chroma_offset < -12 || chroma_offset > 12)
    return false;
  r.skip(3);  // deblocking control, constrained intra, redundant picture count
  if (!r.ok()) return false;
  // A PPS may end here. If it goes on, the 8x8 transform flag, the scaling matrix flag and the
  // second chroma offset must all follow.
  if (r.at_trailing_bits()) return true;
  const bool transform_8x8 = r.flag();
  if (r.flag()) {  // a scaling matrix
    const unsigned lists = 6 + (transform_8x8 ? lists_8x8 : 0);
    for (unsigned i = 0; i < lists; ++i)
      if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
  }
  const std::int32_t second_offset = r.se();
  if (!r.ok() || second_offset < -12 || second_offset > 12) return false;
  return r.at_trailing_bits();
}

}  // namespace

bool avc_pps_well_formed(ByteView nal) {
  if (nal.size() < 2 || !parse_avc_pps(nal)) return false;
  const Bytes rbsp = unescape_rbsp(nal.data() + 1, nal.size() - 1, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  r.ue();
  r.ue();
  // Past entropy_coding_mode and the bottom field flag, to the slice group count where
  // pps_rest_well_formed begins. The two ids before them were range-checked by parse_avc_pps.
  r.skip(2);
  // 4:4:4 has six 8x8 lists, other chroma formats two.
  return pps_rest_well_formed(r, 2) || pps_rest_well_formed(r, 6);
}

std::optional<VideoFormat> parse_avcc(ByteView p) {
  if (p.size() < 7 || p[0] != 1) return std::nullopt;
  VideoFormat format;
  format.codec = &h264_codec();
  // The size is coded less one in the low two bits: 0xFF gives 4. 0xFE would give 3, a size the
  // format does not allow.
  format.nal_length_size = (p[4] & 3u) + 1;
  if (format.nal_length_size == 3) return std::nullopt;
  std::size_t at = 5;
  for (int group = 0; group < 2; ++group) {
    if (at >= p.size()) return std::nullopt;
    // The SPS count shares its byte with three reserved bits, so 0xE1 means one set, while the PPS
    // count has the whole byte. The second round reads its count wherever the first left at, and
    // bytes after the PPS group are ignored.
    const unsigned count = group == 0 ? (p[at] & 0x1Fu) : p[at];  // SPS, then PPS
    ++at;
    if (!read_length_prefixed_sets(p, at, count, format.parameter_sets)) return std::nullopt;
  }
  return format;
}

// ---------------------------------------------------------------------------------------------
namespace {

// Bounds of fields whose range the standard fixes.
constexpr std::uint32_t kMaxCpbCount = 32;
constexpr std::uint32_t kMaxChromaFormat = 3;
constexpr std::uint32_t kMaxBitDepthMinus8 = 6;
constexpr std::uint8_t kExtendedSar = 255;

// HRD parameters: only read past.
void skip_hrd(BitReader& r) {
  const std::uint32_t cpb_count = r.ue() + 1;
  if (!r.ok() || cpb_count > kMaxCpbCount) {
    r.fail();
    return;
  }
  r.skip(8);  // bit rate and buffer size scales
  for (std::uint32_t i = 0; i < cpb_count && r.ok(); ++i) {
    r.ue();
    r.ue();
    r.skip(1);
  }
  r.skip(20);  // four delay and offset lengths
}

// The VUI: only its timing is kept.
void read_vui(BitReader& r, AvcStreamInfo& info) {
  // The 8-bit code is read only if the flag is set, and just the value 255 is followed by an
  // explicit 16-bit width and height.
  if (r.flag() && r.bits(8) == kExtendedSar) r.skip(32);  // aspect ratio
  if (r.flag()) r.skip(1);                                // overscan
  if (r.flag()) {                                         // video signal type
    r.skip(4);
    if (r.flag()) r.skip(24);  // colour description
  }
  if (r.flag()) {  // chroma sample location
    r.ue();
    r.ue();
  }
  if (r.flag()) {  // timing
    const std::uint32_t units_in_tick = r.bits(32);
    const std::uint32_t time_scale = r.bits(32);
    // fixed_frame_rate_flag is not required: encoders that may vary the rate (x264 among them)
    // clear it and still state the nominal rate here, and decoders (ffmpeg's) take the rate from
    // the timing either way.
    r.skip(1);
    // A tick is the time of one field, so a frame lasts two: time_scale 50 with one unit in a tick
    // is 50 / 2 = 25 frames a second. Doubling in 64 bits keeps a large units_in_tick from
    // wrapping.
    if (r.ok()) info.timing = reduced_timing(time_scale, 2 * std::uint64_t{units_in_tick});
  }
  const bool nal_hrd = r.flag();
  if (nal_hrd) skip_hrd(r);
  const bool vcl_hrd = r.flag();
  if (vcl_hrd) skip_hrd(r);
  if (nal_hrd || vcl_hrd) r.skip(1);  // low delay
  r.skip(1);                          // picture structure present
  if (r.flag()) {                     // bitstream restriction
    r.skip(1);
    for (int i = 0; i < 6; ++i)
      r.ue();
  }
}

}  // namespace

// Judges an SPS by its first four bytes alone: header, profile, constraint flags, whose last two
// bits are reserved as 0, and level. 0x67 0x64 0x00 0x28 passes, being profile 100 at level 40.
bool avc_sps_front_plausible(const std::uint8_t* nal, std::size_t available) {
  if (available < 4 || (nal[0] & kForbiddenZeroBit) || (nal[0] & 0x1F) != kSps ||
      (nal[0] >> 5) == 0 || (nal[2] & 0x03) != 0)
    return false;
  const std::uint8_t profile = nal[1];
  const bool known_profile =
      profile == 66 || profile == 77 || profile == 88 || is_high_profile(profile);
  switch (nal[3]) {  // level_idc: 9 is level 1b
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 20:
    case 21:
    case 22:
    case 30:
    case 31:
    case 32:
    case 40:
    case 41:
    case 42:
    case 50:
    case 51:
    case 52:
    case 60:
    case 61:
    case 62:
      return known_profile;
    default:
      return false;
  }
}

// Stricter than parse_avc_sps: nal_ref_idc must not be 0, and every field up to the trailing bits
// must read cleanly, so a set that is cut short or misread on the way gives none.
std::optional<AvcStreamInfo> read_avc_stream_info(ByteView nal) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != kSps || (nal[0] >> 5) == 0 ||
      nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  const Bytes rbsp = unescape_rbsp(nal.data() + 1, nal.size() - 1, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  AvcStreamInfo info;
  info.profile = static_cast<std::uint8_t>(r.bits(8));
  info.compatibility = static_cast<std::uint8_t>(r.bits(8));
  info.level = static_cast<std::uint8_t>(r.bits(8));
  info.sps_id = r.ue();
  if (!r.ok() || info.sps_id > kMaxSpsId) return std::nullopt;
  bool separate_colour_plane = false;
  if (is_high_profile(info.profile)) {
    info.chroma_format = r.ue();
    if (info.chroma_format > kMaxChromaFormat) return std::nullopt;
    if (info.chroma_format == 3) separate_colour_plane = r.flag();
    const std::uint32_t luma = r.ue();
    const std::uint32_t chroma = r.ue();
    if (luma > kMaxBitDepthMinus8 || chroma > kMaxBitDepthMinus8) return std::nullopt;
    info.bit_depth_luma = luma + 8;
    info.bit_depth_chroma = chroma + 8;
    r.skip(1);  // qpprime_y_zero_transform_bypass
    if (r.flag()) {
      const int lists = info.chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.ok(); ++i)
        if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  if (r.ue() + 4 > kMaxLog2FieldBits) return std::nullopt;  // frame_num bits
  const std::uint32_t poc_type = r.ue();
  if (poc_type > 2) return std::nullopt;
  if (poc_type == 0) {
    if (r.ue() + 4 > kMaxLog2FieldBits) return std::nullopt;
  } else if (poc_type == 1) {
    r.skip(1);
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i)
      r.se();
  }
  r.ue();     // max_num_ref_frames
  r.skip(1);  // gaps_in_frame_num_value_allowed
  const std::uint32_t width_mbs = r.ue() + 1;
  const std::uint32_t height_units = r.ue() + 1;
  const bool frame_mbs_only = r.flag();
  if (!frame_mbs_only) r.skip(1);  // mb_adaptive_frame_field
  r.skip(1);                       // direct_8x8_inference
  if (!r.ok() || width_mbs > kMaxPictureUnits || height_units > kMaxPictureUnits)
    return std::nullopt;
  std::uint64_t width = std::uint64_t{width_mbs} * 16;
  std::uint64_t height = std::uint64_t{height_units} * 16 * (frame_mbs_only ? 1 : 2);
  if (r.flag()) {  // cropping, in chroma samples (luma ones without chroma)
    const bool chroma = info.chroma_format != 0 && !separate_colour_plane;
    const std::uint64_t unit_x = chroma && info.chroma_format < 3 ? 2 : 1;
    // Example in 4:2:0: 68 height units give 1088 rows, and a bottom crop of 4 takes off 4 * 2 =
    // 8, leaving 1080. With field coding 34 units give the same 1088, and the unit doubles to 4,
    // so a crop of 2 does it.
    const std::uint64_t unit_y =
        (chroma && info.chroma_format == 1 ? 2 : 1) * (frame_mbs_only ? 1 : 2);
    const std::uint64_t left = r.ue();
    const std::uint64_t right = r.ue();
    const std::uint64_t top = r.ue();
    const std::uint64_t bottom = r.ue();
    const std::uint64_t crop_x = (left + right) * unit_x;
    const std::uint64_t crop_y = (top + bottom) * unit_y;
    // The sums are 64-bit, so large codes cannot wrap to a small crop. Equality is refused as
    // well, so at least one row and one column remain and the subtractions stay above 0.
    if (!r.ok() || crop_x >= width || crop_y >= height) return std::nullopt;
    width -= crop_x;
    height -= crop_y;
  }
  if (r.flag()) read_vui(r, info);
  if (!r.ok() || !r.at_trailing_bits()) return std::nullopt;
  info.width = static_cast<std::uint32_t>(width);
  info.height = static_cast<std::uint32_t>(height);
  return info;
}

// Profile, compatibility, level and the High extension come from the first SPS; the other sets are
// copied without being parsed. An empty pps list is allowed and written as a count of 0.
std::optional<Bytes> make_avcc(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps,
                               unsigned length_size) {
  constexpr std::size_t kMaxSets = 31;  // the SPS count has five bits
  if (sps.empty() || sps.size() > kMaxSets || pps.size() > 255 ||
      (length_size != 1 && length_size != 2 && length_size != 4))
    return std::nullopt;
  const auto info = read_avc_stream_info(sps.front());
  if (!info) return std::nullopt;
  // The reserved bits around the two small fields are ones: a length size of 4 is written as 0xFC
  // | 3 = 0xFF, and one SPS as 0xE0 | 1 = 0xE1. parse_avcc masks them off again.
  Bytes out = {1,
               info->profile,
               info->compatibility,
               info->level,
               static_cast<std::uint8_t>(0xFC | (length_size - 1)),
               static_cast<std::uint8_t>(0xE0 | sps.size())};
  // False when a set is too long for its two-byte length. Sets before it are already in out by
  // then, so both callers must give up the whole record.
  const auto append_sets = [&](const std::vector<Bytes>& sets) {
    for (const Bytes& set : sets) {
      if (set.size() > 0xFFFF) return false;
      be::append_u16(out, static_cast<std::uint16_t>(set.size()));
      out.insert(out.end(), set.begin(), set.end());
    }
    return true;
  };
  if (!append_sets(sps)) return std::nullopt;
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  if (!append_sets(pps)) return std::nullopt;
  // The High profiles' extension: chroma format, bit depths and no SPS extensions.
  if (info->profile == 100 || info->profile == 110 || info->profile == 122 ||
      info->profile == 244) {
    out.push_back(static_cast<std::uint8_t>(0xFC | info->chroma_format));
    // read_avc_stream_info allows depths up to 14, so the difference is at most 6 and fits the
    // three bits below the reserved ones.
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info->bit_depth_luma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info->bit_depth_chroma - 8)));
    out.push_back(0);
  }
  return out;
}

namespace h264 {
// None both when the SPS cannot be read and when it states no timing; a caller cannot tell the two
// apart.
std::optional<StreamTiming> sps_timing(ByteView sps_unit) {
  const auto info = read_avc_stream_info(sps_unit);
  return info ? info->timing : std::nullopt;
}
}  // namespace h264

// ---------------------------------------------------------------------------------------------
H264Parser::H264Parser(const VideoFormat& format) : length_size_(format.nal_length_size) {
  for (const Bytes& nal : format.parameter_sets)
    learn(nal.data(), nal.size());
}

// A PPS counts only together with the SPS it names, since inspect_slice needs both.
bool H264Parser::usable() const {
  return std::any_of(pps_.begin(), pps_.end(),
                     [&](const auto& pps) { return pps && sps_[pps->sps_id].has_value(); });
}

bool H264Parser::vcl_header(std::uint8_t first_header_byte) const {
  const unsigned type = first_header_byte & 0x1F;
  return type == kNonIdrSlice || type == kIdrSlice;
}

// A later set with the same id replaces the earlier one, while one that does not parse leaves it
// in place. Sets may come in either order, because the link from PPS to SPS is followed only on
// use.
void H264Parser::learn(const std::uint8_t* nal, std::size_t size) {
  if (size == 0) return;
  const ByteView view(nal, size);
  const unsigned type = nal[0] & 0x1F;
  if (type == kSps) {
    if (auto sps = parse_avc_sps(view)) sps_[sps->id] = *sps;
  } else if (type == kPps) {
    if (auto pps = parse_avc_pps(view)) pps_[pps->id] = *pps;
  }
}

// Narrower than stored_header_valid: types 2 to 4 and everything above 12 are refused here.
bool H264Parser::plausible_header(const std::uint8_t* nal, std::size_t available) const {
  if (available < 1 || (nal[0] & kForbiddenZeroBit)) return false;
  const unsigned type = nal[0] & 0x1F;
  const unsigned ref_idc = nal[0] >> 5;
  switch (type) {
    case kNonIdrSlice:
      return true;
    case kIdrSlice:
    case kSps:
    case kPps:
      return ref_idc != 0;
    case kSei:
    case kAccessUnitDelimiter:
    case kEndOfSequence:
    case kEndOfStream:
    case kFillerData:
      return ref_idc == 0;
    default:
      return false;
  }
}

std::optional<NalUnit> H264Parser::inspect(const std::uint8_t* nal, std::size_t available,
                                           std::uint64_t nal_size) const {
  // nal_size counts the header byte too. Clipping to it keeps the checks from running into the
  // unit that follows, and makes the two equal exactly when the whole unit is at hand.
  available = static_cast<std::size_t>(std::min<std::uint64_t>(available, nal_size));
  if (!plausible_header(nal, available)) return std::nullopt;
  NalUnit unit;
  unit.type = nal[0] & 0x1F;
  unit.reference = (nal[0] >> 5) != 0;
  const bool whole = available == nal_size;
  switch (unit.type) {
    case kAccessUnitDelimiter:  // primary_pic_type and the trailing bits
      // Three bits of picture type, then a one and four zeros: 0x10, 0x30 and 0xF0 pass, 0x00 does
      // not.
      if (nal_size != 2 || available < 2 || (nal[1] & 0x1F) != 0x10) return std::nullopt;
      unit.starts_access_unit = true;
      unit.access_unit_delimiter = true;
      return unit;
    case kEndOfSequence:
    case kEndOfStream:
      if (nal_size != 1) return std::nullopt;
      return unit;
    case kFillerData:
      if (!whole || !valid_filler(nal + 1, available - 1)) return std::nullopt;
      return unit;
    case kSei: {
      // Its check runs to the end of the payload, so a part is not enough; the size limit comes
      // before the copy that unescaping makes.
      if (!whole || nal_size > kMaxParameterSetBytes) return std::nullopt;
      const Bytes rbsp = unescape_rbsp(nal + 1, available - 1, available);
      if (!valid_sei_rbsp(rbsp.data(), rbsp.size())) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    }
    case kSps:
      if (!whole || !parse_avc_sps(ByteView(nal, available))) return std::nullopt;
      unit.starts_access_unit = true;
      unit.parameter_set = true;
      return unit;
    case kPps: {
      if (!whole) return std::nullopt;
      const auto pps = parse_avc_pps(ByteView(nal, available));
      // The SPS must have been learned already. inspect is const, so accepting an SPS does not
      // make it known; the caller has to pass it to learn first.
      if (!pps || !sps_[pps->sps_id] || !avc_pps_well_formed(ByteView(nal, available)))
        return std::nullopt;
      unit.starts_access_unit = true;
      unit.parameter_set = true;
      return unit;
    }
    default:
      // Only types 1 and 5 get here, as plausible_header has refused the others that have no case.
      // A slice may be given in part.
      return inspect_slice(unit, nal, available);
  }
}

// A slice (types 1 and 5): its header against the parameter sets.
std::optional<NalUnit> H264Parser::inspect_slice(NalUnit unit, const std::uint8_t* nal,
                                                 std::size_t available) const {
  // The start of the slice is enough. If a needed field lies beyond the bytes given, the reader
  // fails and the answer is none.
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal, available, 1, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  unit.vcl = true;
  unit.keyframe = unit.type == kIdrSlice;
  const std::uint32_t first_mb = r.ue();
  const std::uint32_t slice_type = r.ue();
  unit.pps_id = r.ue();
  if (!r.ok() || slice_type > 9 || unit.pps_id > kMaxPpsId) return std::nullopt;
  // Types 5 to 9 repeat 0 to 4, so 7 counts as 2. An IDR picture may hold only I (2) and SI (4)
  // slices.
  if (unit.keyframe && slice_type % 5 != 2 && slice_type % 5 != 4) return std::nullopt;
  const auto& pps = pps_[unit.pps_id];
  // Everything below needs the SPS: whether a field is present, and how wide frame_num and poc_lsb
  // are, is stated there and not in the slice.
  if (!pps || !sps_[pps->sps_id]) return std::nullopt;
  const AvcSps& sps = *sps_[pps->sps_id];
  if (first_mb >= sps.pic_size_in_mbs) return std::nullopt;
  unit.first_in_picture = first_mb == 0;
  if (sps.separate_colour_plane && r.bits(2) > 2) return std::nullopt;
  unit.frame_num = r.bits(sps.log2_max_frame_num);
  if (unit.keyframe && unit.frame_num != 0) return std::nullopt;
  if (!sps.frame_mbs_only) {
    unit.field_pic = r.flag();
    if (unit.field_pic) unit.bottom_field = r.flag();
  }
  // The order of the operands matters: idr_pic_id exists only in IDR slices, and reading it in
  // others would use up bits of the next field.
  if (unit.keyframe && r.ue() > kMaxIdrPicId) return std::nullopt;
  if (sps.poc_type == 0) {
    unit.poc_lsb = r.bits(sps.log2_max_poc_lsb);
    // Present for whole frames only; a field picture keeps the default offset.
    if (pps->bottom_field_pic_order_in_frame_present && !unit.field_pic)
      unit.delta_poc_bottom = r.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    unit.delta_poc[0] = r.se();
    if (pps->bottom_field_pic_order_in_frame_present && !unit.field_pic) unit.delta_poc[1] = r.se();
  }
  if (!r.ok()) return std::nullopt;
  return unit;
}

// Picture order counts (ITU-T H.264 section 8.2.1). A new period begins at every IDR picture,
// where the count starts again from 0.
PictureOrder H264Parser::picture_order(const NalUnit& unit) {
  PictureOrder order;
  const auto& pps = pps_[unit.pps_id];
  // Used when the unit's parameter sets are not known, so that an empty optional is not
  // dereferenced.
  const AvcSps fallback;
  const AvcSps& sps = pps && sps_[pps->sps_id] ? *sps_[pps->sps_id] : fallback;
  const bool idr = unit.type == kIdrSlice;
  if (idr) ++period_;
  const std::int64_t max_frame_num = std::int64_t{1} << sps.log2_max_frame_num;
  std::int64_t frame_num_offset = 0;
  // A frame_num below the previous one means that it wrapped. With 4 bits, 15 followed by 0 adds
  // 16 to the offset, so offset plus frame_num goes on from 15 to 16.
  if (!idr) {
    frame_num_offset = prev_frame_num_offset_;
    if (prev_frame_num_ > unit.frame_num) frame_num_offset += max_frame_num;
  }
  std::int64_t poc = 0;
  if (sps.poc_type == 0) {
    const std::int64_t max_lsb = std::int64_t{1} << sps.log2_max_poc_lsb;
    if (idr) {
      prev_msb_ = 0;
      prev_lsb_ = 0;
    }
    const std::int64_t lsb = unit.poc_lsb;
    // The low bits wrap too, and the shorter way round decides the direction. With max_lsb 16,
    // going from 14 to 2 is a drop of 12, at least 8, so the high part rises by 16 and top is 18;
    // going back from 2 to 14 lowers it again.
    std::int64_t msb = prev_msb_;
    if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
      msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
      msb = prev_msb_ - max_lsb;
    }
    const std::int64_t top = msb + lsb;
    const std::int64_t bottom = top + unit.delta_poc_bottom;
    poc = unit.field_pic ? top : std::min(top, bottom);
    // Only reference pictures move the base for the next count, so one that is dropped or not
    // referenced cannot upset those after it.
    if (unit.reference) {
      prev_msb_ = msb;
      prev_lsb_ = lsb;
    }
  } else if (sps.poc_type == 1) {
    const std::int64_t cycle = static_cast<std::int64_t>(sps.offset_for_ref_frame.size());
    // An empty cycle forces 0 here, which also keeps the divisions by cycle below from being
    // reached.
    std::int64_t abs_frame_num = cycle != 0 ? frame_num_offset + unit.frame_num : 0;
    if (!unit.reference && abs_frame_num > 0) --abs_frame_num;
    std::int64_t expected = 0;
    if (abs_frame_num > 0) {
      std::int64_t per_cycle = 0;
      for (std::int32_t offset : sps.offset_for_ref_frame)
        per_cycle += offset;
      // With offsets 2 and 4 and abs_frame_num 5, two full cycles give 2 * 6 = 12 and the first
      // entry of the third adds 2, so expected is 14.
      const std::int64_t cycles = (abs_frame_num - 1) / cycle;
      const std::int64_t in_cycle = (abs_frame_num - 1) % cycle;
      expected = cycles * per_cycle;
      for (std::int64_t i = 0; i <= in_cycle; ++i)
        expected += sps.offset_for_ref_frame[static_cast<std::size_t>(i)];
    }
    if (!unit.reference) expected += sps.offset_for_non_ref_pic;
    const std::int64_t top = expected + unit.delta_poc[0];
    const std::int64_t bottom = top + sps.offset_for_top_to_bottom_field + unit.delta_poc[1];
    poc = unit.field_pic ? top : std::min(top, bottom);
  } else {
    // Decoding order is output order here. At offset 0, frame_num 3 gives 6 for a reference
    // picture and 5 for another, which places the latter just before the reference picture with
    // the same number.
    poc = idr ? 0 : 2 * (frame_num_offset + unit.frame_num) - (unit.reference ? 0 : 1);
  }
  prev_frame_num_ = unit.frame_num;
  prev_frame_num_offset_ = frame_num_offset;
  order.period = period_;
  order.count = poc;
  return order;
}

const VideoCodec& h264_codec() {
  // Built on the first call and kept until the program ends, so the pointer that parse_avcc stores
  // in a format stays valid.
  static const H264Codec codec;
  return codec;
}

}  // namespace norvante::codecs
