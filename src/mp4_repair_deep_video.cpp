// Deep repair, video side: bits of H.264 / H.265 payloads, parameter sets, the avcC and hvcC
// records, and the checks that tell a real NAL unit of the recording from other bytes
// (ITU-T H.264 section 7.3, ITU-T H.265 section 7.3).
#include <algorithm>
#include <array>

#include "mp4_repair_deep.h"

namespace norvante::deep {

namespace {

// Leading zero bits beyond this make an Exp-Golomb code no 32-bit value can have.
constexpr unsigned kMaxExpGolombPrefix = 31;
// Parameter set identifiers of each standard.
constexpr std::uint32_t kAvcMaxSpsId = 31;
// The four identifier limits match the sizes of VideoParser's tables (32, 256, 16 and 64 slots).
// The parsers refuse anything larger, so a stored id can index those arrays without another check.
// Change a limit and its array together.
constexpr std::uint32_t kAvcMaxPpsId = 255;
constexpr std::uint32_t kHevcMaxSpsId = 15;
constexpr std::uint32_t kHevcMaxPpsId = 63;
// Bounds of the fields that size a picture, far above any level's limit.
constexpr std::uint32_t kMaxPictureUnits = 1u << 16;
constexpr std::uint32_t kMaxLog2FieldBits = 16;  // log2 of frame_num / POC lsb ranges
constexpr std::uint32_t kMaxIdrPicId = 65535;
// Bytes of a slice header read for validation; far more than the fields read need.
constexpr std::size_t kSliceHeaderBytes = 96;
// Parameter sets and SEI are validated whole; larger ones are not units of a recording.
constexpr std::size_t kMaxParameterSetBytes = 64 * 1024;

// Profiles listed here carry extra SPS fields (chroma format, bit depths, scaling lists) between
// the id and the frame number width. A profile missing from the list would have those bits read as
// the later fields, giving wrong field widths and picture sizes.
bool is_avc_high_profile(std::uint32_t profile) {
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

// The list's values are not kept; they are decoded because the number of codes present depends on
// them. Once next becomes 0 the remaining entries repeat last and have no bits in the stream, so
// the loop runs on without reading. Reading size deltas regardless would lose the position of
// every field that follows.
void skip_avc_scaling_list(BitReader& r, int size) {
  std::int32_t last = 8;
  std::int32_t next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      const std::int32_t delta = r.se();
      if (delta < -128 || delta > 127) {
        // No buffer holds this many bits, so the skip must fail, and the caller sees the bad delta
        // through ok().
        r.skip(~std::uint64_t{0});  // marks failure
        return;
      }
      // The added 256 keeps the sum positive before the remainder: last is at least 1 and delta at
      // least -128. For example, last 8 with delta -8 gives 256 % 256 = 0, which ends the coded
      // part of the list.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// The number of bits that can hold any number below value: 1 gives 0, 8 gives 3, 510 gives 9. The
// shift is done in 64 bits so that the loop also ends for values above 2^31.
unsigned ceil_log2(std::uint32_t value) {
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < value)
    ++bits;
  return bits;
}

// The RBSP of a NAL unit after its header of header_size bytes, bounded to max_out bytes.
std::size_t rbsp_of(const std::uint8_t* nal, std::size_t size, std::size_t header_size,
                    std::uint8_t* out, std::size_t max_out) {
  // A unit that is only a header gives no payload. The test also keeps the subtraction below from
  // wrapping.
  if (size <= header_size) return 0;
  return unescape_rbsp_into(nal + header_size, size - header_size, out, max_out);
}

// A complete SEI payload: messages of type and size coded in 0xFF steps, each inside the payload,
// ending with the trailing bits.
bool valid_sei_rbsp(const std::uint8_t* p, std::size_t size) {
  std::size_t i = 0;
  if (size == 0) return false;
  while (true) {
    // SEI messages are whole bytes long, so the trailing bits can only be one byte, 0x80. For 05
    // 02 AA BB 80 the loop reads type 5 and length 2, steps over two bytes and lands here on the
    // last byte.
    if (i + 1 == size) return p[i] == 0x80;
    if (i >= size) return false;
    // Each 0xFF adds 255 and the first other byte ends the number, so FF 05 means 260. The length
    // below is coded the same way.
    std::uint64_t type = 0;
    while (i < size && p[i] == 0xFF) {
      type += 255;
      ++i;
    }
    if (i >= size) return false;
    type += p[i++];
    std::uint64_t length = 0;
    while (i < size && p[i] == 0xFF) {
      length += 255;
      ++i;
    }
    if (i >= size) return false;
    length += p[i++];
    // Comparing with what is left, rather than adding length to i, cannot overflow. A message that
    // reaches exactly to the end passes here but fails on the next round, because no byte remains
    // for the trailing bits.
    if (length > size - i) return false;
    i += static_cast<std::size_t>(length);
    (void)type;
  }
}

// Filler is a run of 0xFF bytes, possibly empty, closed by the 0x80 trailing byte. It holds no 00
// 00 pair that would need escaping, so callers pass the stored bytes directly.
bool valid_filler(const std::uint8_t* p, std::size_t size) {
  if (size == 0 || p[size - 1] != 0x80) return false;
  return std::all_of(p, p + size - 1, [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
std::uint32_t BitReader::bits(unsigned count) {
  if (count == 0) return 0;
  // pos_ never goes past size_ * 8, so the subtraction cannot wrap. A failed read leaves pos_
  // where it is and clears ok_, after which every further read fails too. That is why the parsers
  // can read several fields and test ok() once.
  if (!ok_ || count > 32 || size_ * 8 - pos_ < count) {
    ok_ = false;
    return 0;
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t byte = data_[pos_ >> 3];
    // The low three bits of pos_ select the bit within the byte, counted from the top: position 0
    // shifts by 7, position 7 by 0.
    value = (value << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
    ++pos_;
  }
  return value;
}

// Counts the zeros before the first one bit, then reads that many more bits. 00101 has two zeros
// and the suffix 01, so the value is (4 - 1) + 1 = 4. A single 1 bit is the value 0.
std::uint32_t BitReader::ue() {
  unsigned zeros = 0;
  while (ok_ && bits(1) == 0) {
    // bits() also returns 0 at the end of the data. Without this test, running out of data would
    // be counted as one more leading zero.
    if (!ok_) return 0;
    if (++zeros > kMaxExpGolombPrefix) {
      ok_ = false;
      return 0;
    }
  }
  if (!ok_) return 0;
  if (zeros == 0) return 0;
  const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
  if (value > 0xFFFFFFFEu) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Maps codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. ue() returns at most 0xFFFFFFFE, so both branches
// stay within 32 signed bits.
std::int32_t BitReader::se() {
  const std::uint32_t code = ue();
  if (code & 1u) return static_cast<std::int32_t>((code >> 1) + 1);
  return -static_cast<std::int32_t>(code >> 1);
}

void BitReader::skip(std::uint64_t count) {
  if (!ok_ || size_ * 8 - pos_ < count) {
    ok_ = false;
    return;
  }
  pos_ += count;
}

bool BitReader::at_trailing_bits() const {
  if (!ok_ || pos_ >= size_ * 8) return false;
  // Works on a copy, so the check does not move this reader's position.
  BitReader rest = *this;
  if (rest.bits(1) != 1) return false;
  while (rest.pos_ < rest.size_ * 8)
    if (rest.bits(1) != 0) return false;
  return true;
}

std::size_t unescape_rbsp_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                               std::size_t max_out) {
  std::size_t n = 0;
  unsigned zeros = 0;
  for (std::size_t i = 0; i < size && n < max_out; ++i) {
    const std::uint8_t byte = data[i];
    // Only a 3 directly after two or more zeros is dropped, and the count starts over: 00 00 03 01
    // becomes 00 00 01, while 00 03 stays as it is. The count follows the input bytes, so it must
    // run from the start of the payload; starting in the middle could miss an escape.
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out[n++] = byte;
  }
  return n;
}

Bytes unescape_rbsp(const std::uint8_t* data, std::size_t size, std::size_t max_out) {
  // Unescaping only shortens the data, so min(size, max_out) is enough room. The resize then cuts
  // the buffer to what was written.
  Bytes out(std::min(size, max_out));
  out.resize(unescape_rbsp_into(data, size, out.data(), out.size()));
  return out;
}

// ---------------------------------------------------------------------------------------------
std::optional<AvcSps> parse_avc_sps(ByteView nal) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7 || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  // The SPS is unescaped in full rather than through a small fixed window, because scaling lists
  // and reference offsets can push the fields needed here far into it.
  const Bytes rbsp = unescape_rbsp(nal.data() + 1, nal.size() - 1, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  AvcSps sps;
  const std::uint32_t profile = r.bits(8);
  r.skip(16);  // constraint flags, level
  sps.id = r.ue();
  if (!r.ok() || sps.id > kAvcMaxSpsId) return std::nullopt;
  if (is_avc_high_profile(profile)) {
    const std::uint32_t chroma_format = r.ue();
    if (chroma_format > 3) return std::nullopt;
    if (chroma_format == 3) sps.separate_colour_plane = r.flag();
    if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths
    r.skip(1);                                          // qpprime_y_zero_transform_bypass
    if (r.flag()) {
      // 4:4:4 video has scaling lists for all three colour components at 8x8, so 12 instead of 8.
      // The first six lists have 16 entries (4x4 blocks), the rest 64 (8x8).
      const int lists = chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists && r.ok(); ++i)
        if (r.flag()) skip_avc_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  const std::uint32_t frame_num_bits = r.ue() + 4;
  if (frame_num_bits > kMaxLog2FieldBits) return std::nullopt;
  sps.log2_max_frame_num = frame_num_bits;
  sps.poc_type = r.ue();
  if (sps.poc_type > 2) return std::nullopt;
  if (sps.poc_type == 0) {
    sps.log2_max_poc_lsb = r.ue() + 4;
    if (sps.log2_max_poc_lsb > kMaxLog2FieldBits) return std::nullopt;
  } else if (sps.poc_type == 1) {
    sps.delta_pic_order_always_zero = r.flag();
    sps.offset_for_non_ref_pic = r.se();
    sps.offset_for_top_to_bottom_field = r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    // The loop also stops when the data runs out, so a large cycle in a truncated SPS does not
    // keep appending zeros.
    for (std::uint32_t i = 0; i < cycle && r.ok(); ++i)
      sps.offset_for_ref_frame.push_back(r.se());
  }
  r.ue();     // max_num_ref_frames
  r.skip(1);  // gaps_in_frame_num_value_allowed
  const std::uint32_t width_mbs = r.ue() + 1;
  const std::uint32_t height_units = r.ue() + 1;
  sps.frame_mbs_only = r.flag();
  // Failed reads return values that can look valid, so this check must come before the size is
  // used. It covers every read above it.
  if (!r.ok() || width_mbs > kMaxPictureUnits || height_units > kMaxPictureUnits)
    return std::nullopt;
  // Without frame_mbs_only a height unit covers two macroblock rows of a frame, hence the
  // doubling: 120 x 68 and 120 x 34 x 2 both give 8160. The product is taken in 64 bits because
  // the largest sizes allowed, 2^16 each way, do not fit in 32.
  const std::uint64_t mbs =
      std::uint64_t{width_mbs} * height_units * (sps.frame_mbs_only ? 1u : 2u);
  if (mbs > 0xFFFFFFFFu) return std::nullopt;
  sps.pic_size_in_mbs = static_cast<std::uint32_t>(mbs);
  return sps;
}

std::optional<AvcPps> parse_avc_pps(ByteView nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != 8 || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  std::uint8_t rbsp[kSliceHeaderBytes];
  // Only the opening fields of the PPS are needed, so unescaping stops at the fixed buffer and the
  // rest of the unit is not examined.
  const std::size_t n = rbsp_of(nal.data(), nal.size(), 1, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  AvcPps pps;
  pps.id = r.ue();
  pps.sps_id = r.ue();
  r.skip(1);  // entropy_coding_mode
  pps.bottom_field_pic_order_in_frame_present = r.flag();
  if (!r.ok() || pps.id > kAvcMaxPpsId || pps.sps_id > kAvcMaxSpsId) return std::nullopt;
  return pps;
}

std::optional<HevcSps> parse_hevc_sps(ByteView nal) {
  if (nal.size() < 6 || ((nal[0] >> 1) & 0x3F) != 33 || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  const Bytes rbsp = unescape_rbsp(nal.data() + 2, nal.size() - 2, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  HevcSps sps;
  r.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t sub_layers = r.bits(3);
  // sub_layers is the count minus one. The limit also bounds the loops over the two arrays of
  // eight.
  if (sub_layers > 6) return std::nullopt;
  r.skip(1);       // temporal_id_nesting
  r.skip(88 + 8);  // general profile, tier and level
  std::array<bool, 8> profile_present{};
  std::array<bool, 8> level_present{};
  for (std::uint32_t i = 0; i < sub_layers; ++i) {
    profile_present[i] = r.flag();
    level_present[i] = r.flag();
  }
  // When there are sub-layers, the presence flags are padded to eight pairs, 16 bits in all. With
  // sub_layers 2, two pairs are read and six are skipped. With none, neither flags nor padding are
  // present.
  if (sub_layers > 0)
    for (std::uint32_t i = sub_layers; i < 8; ++i)
      r.skip(2);
  for (std::uint32_t i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  sps.id = r.ue();
  const std::uint32_t chroma_format = r.ue();
  if (!r.ok() || sps.id > kHevcMaxSpsId || chroma_format > 3) return std::nullopt;
  if (chroma_format == 3) sps.separate_colour_plane = r.flag();
  const std::uint32_t width = r.ue();
  const std::uint32_t height = r.ue();
  if (r.flag())
    for (int i = 0; i < 4; ++i)
      r.ue();                                         // conformance window
  if (r.ue() > 8 || r.ue() > 8) return std::nullopt;  // bit depths
  sps.log2_max_poc_lsb = r.ue() + 4;
  if (sps.log2_max_poc_lsb > kMaxLog2FieldBits) return std::nullopt;
  const bool ordering_for_all = r.flag();
  // Three values for each sub-layer, or for the highest one only when the flag is off. The values
  // are not needed, but they must be read to reach the block sizes behind them.
  for (std::uint32_t i = ordering_for_all ? 0 : sub_layers; i <= sub_layers; ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  const std::uint32_t min_cb = r.ue() + 3;
  const std::uint32_t ctb_log2 = min_cb + r.ue();
  // The limits on ctb_log2 keep the shift below defined and ctb at 128 or less, and the limits on
  // width and height keep the rounding additions within 32 bits.
  if (!r.ok() || ctb_log2 < 3 || ctb_log2 > 7 || width == 0 || height == 0 ||
      width > kMaxPictureUnits * 16 || height > kMaxPictureUnits * 16)
    return std::nullopt;
  const std::uint32_t ctb = 1u << ctb_log2;
  // Partly covered blocks at the right and bottom edges count as whole ones: 1920 x 1080 with
  // 64-pixel blocks gives 30 x 17 = 510. inspect_hevc derives the width of the slice address from
  // this number, so rounding down would misread slice headers.
  const std::uint64_t ctbs = std::uint64_t{(width + ctb - 1) / ctb} * ((height + ctb - 1) / ctb);
  if (ctbs > 0xFFFFFFFFu) return std::nullopt;
  sps.pic_size_in_ctbs = static_cast<std::uint32_t>(ctbs);
  return sps;
}

std::optional<HevcPps> parse_hevc_pps(ByteView nal) {
  if (nal.size() < 3 || ((nal[0] >> 1) & 0x3F) != 34 || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal.data(), nal.size(), 2, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  HevcPps pps;
  pps.id = r.ue();
  pps.sps_id = r.ue();
  pps.dependent_slice_segments_enabled = r.flag();
  pps.output_flag_present = r.flag();
  pps.num_extra_slice_header_bits = r.bits(3);
  if (!r.ok() || pps.id > kHevcMaxPpsId || pps.sps_id > kHevcMaxSpsId) return std::nullopt;
  return pps;
}

// ---------------------------------------------------------------------------------------------
std::optional<VideoFormat> parse_avcc(ByteView p) {
  if (p.size() < 7 || p[0] != 1) return std::nullopt;
  VideoFormat format;
  format.nal_length_size = (p[4] & 3u) + 1;
  // Two bits can also express a length field of 3 bytes, which is refused; 1, 2 and 4 remain.
  if (format.nal_length_size == 3) return std::nullopt;
  std::size_t at = 5;
  // Sequence parameter sets come first, with their count in the low five bits, then picture
  // parameter sets with a full byte. Anything after the second group is ignored.
  for (int group = 0; group < 2; ++group) {
    if (at >= p.size()) return std::nullopt;
    const unsigned count = group == 0 ? (p[at] & 0x1Fu) : p[at];
    ++at;
    for (unsigned i = 0; i < count; ++i) {
      // at never exceeds p.size(), because each advance is checked first, so these subtractions
      // cannot wrap.
      if (p.size() - at < 2) return std::nullopt;
      const std::size_t length = be::read_u16(p.data() + at);
      at += 2;
      if (p.size() - at < length) return std::nullopt;
      format.parameter_sets.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at),
                                         p.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
  }
  return format;
}

std::optional<VideoFormat> parse_hvcc(ByteView p) {
  if (p.size() < 23) return std::nullopt;
  VideoFormat format;
  format.h265 = true;
  format.nal_length_size = (p[21] & 3u) + 1;
  if (format.nal_length_size == 3) return std::nullopt;
  const unsigned arrays = p[22];
  std::size_t at = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (p.size() - at < 3) return std::nullopt;
    // The byte before the count gives the array's unit type. It is passed over because learn()
    // takes the type from each unit's own header.
    const unsigned count = be::read_u16(p.data() + at + 1);
    at += 3;
    for (unsigned i = 0; i < count; ++i) {
      if (p.size() - at < 2) return std::nullopt;
      const std::size_t length = be::read_u16(p.data() + at);
      at += 2;
      if (p.size() - at < length) return std::nullopt;
      format.parameter_sets.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(at),
                                         p.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
  }
  return format;
}

// ---------------------------------------------------------------------------------------------
VideoParser::VideoParser(const VideoFormat& format)
    : h265_(format.h265), length_size_(format.nal_length_size) {
  // A set that does not parse is dropped silently, so callers need usable() to tell whether
  // anything was learned. The order of the sets does not matter here: the link from PPS to SPS is
  // looked up at each use.
  for (const Bytes& nal : format.parameter_sets)
    learn(nal.data(), nal.size());
}

bool VideoParser::usable() const {
  if (h265_)
    return std::any_of(hevc_pps_.begin(), hevc_pps_.end(),
                       [&](const auto& pps) { return pps && hevc_sps_[pps->sps_id].has_value(); });
  return std::any_of(avc_pps_.begin(), avc_pps_.end(),
                     [&](const auto& pps) { return pps && avc_sps_[pps->sps_id].has_value(); });
}

void VideoParser::learn(const std::uint8_t* nal, std::size_t size) {
  if (size == 0) return;
  const ByteView view(nal, size);
  if (h265_) {
    const unsigned type = (nal[0] >> 1) & 0x3F;
    if (type == 33) {
      // A set with an id already in use replaces the old one. Picture sets refer to sequence sets
      // by id, so a new SPS takes effect at once for every stored PPS that names it, and later
      // slice headers are read with its field widths.
      if (auto sps = parse_hevc_sps(view)) hevc_sps_[sps->id] = *sps;
    } else if (type == 34) {
      if (auto pps = parse_hevc_pps(view)) hevc_pps_[pps->id] = *pps;
    }
    return;
  }
  const unsigned type = nal[0] & 0x1F;
  if (type == 7) {
    if (auto sps = parse_avc_sps(view)) avc_sps_[sps->id] = *sps;
  } else if (type == 8) {
    if (auto pps = parse_avc_pps(view)) avc_pps_[pps->id] = *pps;
  }
}

bool VideoParser::plausible_header(const std::uint8_t* nal, std::size_t available) const {
  if (available < 1 || (nal[0] & 0x80)) return false;
  if (h265_) {
    if (available < 2) return false;
    const unsigned type = (nal[0] >> 1) & 0x3F;
    // The layer id is split over both bytes: its top bit is the lowest bit of the first byte, the
    // other five are the high bits of the second. Only the base layer is accepted.
    const unsigned layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
    const unsigned tid_plus1 = nal[1] & 7u;
    if (layer != 0 || tid_plus1 == 0) return false;
    return type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
  }
  const unsigned type = nal[0] & 0x1F;
  // The forbidden bit is already known to be 0, so the shift leaves just the two bits of
  // nal_ref_idc. 0x65 splits into 3 and type 5 and passes; 0x05 is the same type with 0 and is
  // refused.
  const unsigned ref_idc = nal[0] >> 5;
  switch (type) {
    case 1:
      return true;
    case 5:
    case 7:
    case 8:
      return ref_idc != 0;
    case 6:
    case 9:
    case 10:
    case 11:
    case 12:
      return ref_idc == 0;
    default:
      return false;
  }
}

std::optional<NalUnit> VideoParser::inspect(const std::uint8_t* nal, std::size_t available,
                                            std::uint64_t nal_size) const {
  // The window may run past this unit into the next one. Cutting it here keeps foreign bytes out
  // of the checks and makes available == nal_size mean that the whole unit is in view.
  available = static_cast<std::size_t>(std::min<std::uint64_t>(available, nal_size));
  if (!plausible_header(nal, available)) return std::nullopt;
  return h265_ ? inspect_hevc(nal, available, nal_size) : inspect_avc(nal, available, nal_size);
}

std::optional<NalUnit> VideoParser::inspect_avc(const std::uint8_t* nal, std::size_t available,
                                                std::uint64_t nal_size) const {
  NalUnit unit;
  unit.type = nal[0] & 0x1F;
  unit.reference = (nal[0] >> 5) != 0;
  // Parameter sets, SEI and filler can only be judged in full, so they are refused when the window
  // is shorter than the unit. Slices need just their opening bytes and may be far longer than the
  // window.
  const bool whole = available == nal_size;
  switch (unit.type) {
    case 9:  // access unit delimiter: primary_pic_type and the trailing bits
      // The second byte holds three bits of picture type, a one and four zeros. The mask ignores
      // the type, so 0x10 and 0xF0 both pass.
      if (nal_size != 2 || available < 2 || (nal[1] & 0x1F) != 0x10) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    case 10:
    case 11:
      if (nal_size != 1) return std::nullopt;
      return unit;
    case 12:
      if (!whole || !valid_filler(nal + 1, available - 1)) return std::nullopt;
      return unit;
    case 6: {
      if (!whole || nal_size > kMaxParameterSetBytes) return std::nullopt;
      const Bytes rbsp = unescape_rbsp(nal + 1, available - 1, available);
      if (!valid_sei_rbsp(rbsp.data(), rbsp.size())) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    }
    case 7:
      if (!whole || !parse_avc_sps(ByteView(nal, available))) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    case 8: {
      if (!whole) return std::nullopt;
      const auto pps = parse_avc_pps(ByteView(nal, available));
      // A PPS is accepted only when its SPS is already stored. inspect() stores nothing itself, so
      // the caller must pass an SPS to learn() before inspecting a PPS that depends on it.
      if (!pps || !avc_sps_[pps->sps_id]) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    }
    default:
      break;
  }
  // A slice (types 1 and 5): its header against the parameter sets.
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal, available, 1, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  unit.vcl = true;
  unit.keyframe = unit.type == 5;
  const std::uint32_t first_mb = r.ue();
  const std::uint32_t slice_type = r.ue();
  unit.pps_id = r.ue();
  if (!r.ok() || slice_type > 9 || unit.pps_id > kAvcMaxPpsId) return std::nullopt;
  // Slice types 5 to 9 repeat 0 to 4 with the promise that the whole picture uses that type, so
  // the remainder gives the kind. An IDR picture may hold only I (2) and SI (4) slices: 7 passes,
  // 5 is a P slice and is refused.
  if (unit.keyframe && slice_type % 5 != 2 && slice_type % 5 != 4) return std::nullopt;
  const auto& pps = avc_pps_[unit.pps_id];
  if (!pps || !avc_sps_[pps->sps_id]) return std::nullopt;
  const AvcSps& sps = *avc_sps_[pps->sps_id];
  // The total counts a full frame, so for a single field this bound is looser than it could be.
  if (first_mb >= sps.pic_size_in_mbs) return std::nullopt;
  unit.first_in_picture = first_mb == 0;
  if (sps.separate_colour_plane && r.bits(2) > 2) return std::nullopt;
  // The width of this field comes from the SPS. From here on, each field's position depends on the
  // parameter sets, so a stale or wrong set makes real slices fail these checks.
  unit.frame_num = r.bits(sps.log2_max_frame_num);
  if (unit.keyframe && unit.frame_num != 0) return std::nullopt;
  if (!sps.frame_mbs_only) {
    unit.field_pic = r.flag();
    if (unit.field_pic) unit.bottom_field = r.flag();
  }
  if (unit.keyframe && r.ue() > kMaxIdrPicId) return std::nullopt;
  if (sps.poc_type == 0) {
    unit.poc_lsb = r.bits(sps.log2_max_poc_lsb);
    if (pps->bottom_field_pic_order_in_frame_present && !unit.field_pic)
      unit.delta_poc_bottom = r.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    unit.delta_poc[0] = r.se();
    if (pps->bottom_field_pic_order_in_frame_present && !unit.field_pic) unit.delta_poc[1] = r.se();
  }
  // Reads beyond the window gave zeros that pass the range checks above, so a header that was cut
  // short is caught only here.
  if (!r.ok()) return std::nullopt;
  return unit;
}

std::optional<NalUnit> VideoParser::inspect_hevc(const std::uint8_t* nal, std::size_t available,
                                                 std::uint64_t nal_size) const {
  NalUnit unit;
  unit.type = (nal[0] >> 1) & 0x3F;
  // plausible_header() has refused a stored value of 0, so this cannot wrap. Both inspect
  // functions rely on inspect() having made that call first.
  unit.temporal_id = (nal[1] & 7u) - 1;
  const bool whole = available == nal_size;
  const bool irap = unit.type >= 16 && unit.type <= 23;
  if ((irap || (unit.type >= 32 && unit.type <= 34) || unit.type == 36 || unit.type == 37) &&
      unit.temporal_id != 0)
    return std::nullopt;
  switch (unit.type) {
    case 32:  // VPS: the fixed 16 bits of 0xFFFF after the layer fields
      if (available < 6 || be::read_u16(nal + 4) != 0xFFFF) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    case 33:
      if (!whole || !parse_hevc_sps(ByteView(nal, available))) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    case 34: {
      if (!whole) return std::nullopt;
      const auto pps = parse_hevc_pps(ByteView(nal, available));
      if (!pps || !hevc_sps_[pps->sps_id]) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    }
    case 35:
      if (nal_size != 3 || available < 3 || (nal[2] & 0x1F) != 0x10) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    case 36:
    case 37:
      if (nal_size != 2) return std::nullopt;
      return unit;
    case 38:
      if (!whole || !valid_filler(nal + 2, available - 2)) return std::nullopt;
      return unit;
    case 39:
    case 40: {
      if (!whole || nal_size > kMaxParameterSetBytes) return std::nullopt;
      const Bytes rbsp = unescape_rbsp(nal + 2, available - 2, available);
      if (!valid_sei_rbsp(rbsp.data(), rbsp.size())) return std::nullopt;
      // A prefix SEI (39) comes before a picture's slices and so opens an access unit. A suffix
      // SEI (40) follows them and belongs to the current one.
      unit.starts_access_unit = unit.type == 39;
      return unit;
    }
    default:
      break;
  }
  // A slice segment (types 0-9 and 16-21).
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal, available, 2, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  unit.vcl = true;
  unit.keyframe = irap;
  unit.first_in_picture = r.flag();
  if (irap) r.skip(1);  // no_output_of_prior_pics
  unit.pps_id = r.ue();
  if (!r.ok() || unit.pps_id > kHevcMaxPpsId) return std::nullopt;
  const auto& pps = hevc_pps_[unit.pps_id];
  if (!pps || !hevc_sps_[pps->sps_id]) return std::nullopt;
  const HevcSps& sps = *hevc_sps_[pps->sps_id];
  bool dependent = false;
  if (!unit.first_in_picture) {
    if (pps->dependent_slice_segments_enabled) dependent = r.flag();
    // The address takes just enough bits for the picture's block count: 510 blocks need 9 bits,
    // which leaves 510 and 511 as values to refuse. Address 0 belongs to the first segment, which
    // does not carry the field.
    const std::uint32_t address = r.bits(ceil_log2(sps.pic_size_in_ctbs));
    if (address == 0 || address >= sps.pic_size_in_ctbs) return std::nullopt;
  }
  // A dependent segment takes these fields from the segment before it, so poc_lsb stays 0 in its
  // unit. picture_order() must therefore be given the picture's first slice.
  if (!dependent) {
    r.skip(pps->num_extra_slice_header_bits);
    const std::uint32_t slice_type = r.ue();
    if (slice_type > 2 || (irap && slice_type != 2)) return std::nullopt;
    if (pps->output_flag_present) r.skip(1);
    if (sps.separate_colour_plane && r.bits(2) > 2) return std::nullopt;
    // IDR pictures (19 and 20) carry no order count bits; their count is 0 by definition.
    if (unit.type != 19 && unit.type != 20) unit.poc_lsb = r.bits(sps.log2_max_poc_lsb);
  }
  if (!r.ok()) return std::nullopt;
  return unit;
}

// ---------------------------------------------------------------------------------------------
// Picture order counts (ITU-T H.264 section 8.2.1, ITU-T H.265 section 8.3.1). A new period begins
// where the count starts again from 0: at an IDR picture, and for H.265 at every IRAP picture
// after which leading pictures are not output.
PictureOrder VideoParser::picture_order(const NalUnit& unit) {
  PictureOrder order;
  if (h265_) {
    const auto& pps = hevc_pps_[unit.pps_id];
    const std::uint32_t log2_lsb =
        pps && hevc_sps_[pps->sps_id] ? hevc_sps_[pps->sps_id]->log2_max_poc_lsb : 4;
    const std::int64_t max_lsb = std::int64_t{1} << log2_lsb;
    const bool idr = unit.type == 19 || unit.type == 20;
    const bool irap = unit.type >= 16 && unit.type <= 23;
    // Types 16 to 18 and IDR always restart the count. Another IRAP picture does so only as the
    // first picture or after an end of sequence, and otherwise continues the running period. On a
    // restart msb is 0, but a picture that is not IDR keeps its own lsb as its count.
    const bool no_rasl_output = idr || (unit.type >= 16 && unit.type <= 18) ||
                                (irap && (!seen_picture_ || after_end_of_sequence_));
    std::int64_t msb = 0;
    const std::int64_t lsb = idr ? 0 : unit.poc_lsb;
    if (no_rasl_output) {
      ++period_;
    } else if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
      msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
      msb = prev_msb_ - max_lsb;
    } else {
      msb = prev_msb_;
    }
    const bool sub_layer_non_reference = unit.type <= 14 && unit.type % 2 == 0;
    const bool leading = unit.type >= 6 && unit.type <= 9;
    // Only pictures that remain when higher temporal layers, leading pictures and non-reference
    // pictures are dropped may serve as the base for the next count. Updating from others would
    // shift the wrap decision above.
    if (unit.temporal_id == 0 && !leading && !sub_layer_non_reference) {
      prev_msb_ = msb;
      prev_lsb_ = lsb;
    }
    seen_picture_ = true;
    after_end_of_sequence_ = false;
    order.period = period_;
    order.count = msb + lsb;
    return order;
  }

  const auto& pps = avc_pps_[unit.pps_id];
  // Defaults stand in when the slice's parameter sets are not known, so a count still comes out
  // instead of reading an empty slot.
  const AvcSps fallback;
  const AvcSps& sps = pps && avc_sps_[pps->sps_id] ? *avc_sps_[pps->sps_id] : fallback;
  const bool idr = unit.type == 5;
  if (idr) ++period_;
  const std::int64_t max_frame_num = std::int64_t{1} << sps.log2_max_frame_num;
  std::int64_t frame_num_offset = 0;
  if (!idr) {
    frame_num_offset = prev_frame_num_offset_;
    // frame_num wraps at its maximum. With 4 bits, a step from 15 to 0 adds 16 to the offset, so
    // offset + frame_num keeps growing within a period.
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
    std::int64_t msb = prev_msb_;
    if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
      msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
      msb = prev_msb_ - max_lsb;
    }
    const std::int64_t top = msb + lsb;
    const std::int64_t bottom = top + unit.delta_poc_bottom;
    // A frame is ordered by whichever of its two fields comes first; a single field has just its
    // own count.
    poc = unit.field_pic ? top : std::min(top, bottom);
    // The next picture's wrap is judged against the last reference picture, so non-reference
    // pictures leave this state alone.
    if (unit.reference) {
      prev_msb_ = msb;
      prev_lsb_ = lsb;
    }
  } else if (sps.poc_type == 1) {
    const std::int64_t cycle = static_cast<std::int64_t>(sps.offset_for_ref_frame.size());
    // With no offsets in the cycle the number stays 0, which also skips the block below and its
    // division by cycle.
    std::int64_t abs_frame_num = cycle != 0 ? frame_num_offset + unit.frame_num : 0;
    if (!unit.reference && abs_frame_num > 0) --abs_frame_num;
    std::int64_t expected = 0;
    if (abs_frame_num > 0) {
      std::int64_t per_cycle = 0;
      for (std::int32_t offset : sps.offset_for_ref_frame)
        per_cycle += offset;
      const std::int64_t cycles = (abs_frame_num - 1) / cycle;
      const std::int64_t in_cycle = (abs_frame_num - 1) % cycle;
      // Adds whole cycles, then the offsets up to and including this frame's place. With offsets 2
      // and 4 and frame number 5, there are 2 full cycles (12) and place 0 adds 2, giving 14.
      expected = cycles * per_cycle;
      for (std::int64_t i = 0; i <= in_cycle; ++i)
        expected += sps.offset_for_ref_frame[static_cast<std::size_t>(i)];
    }
    if (!unit.reference) expected += sps.offset_for_non_ref_pic;
    const std::int64_t top = expected + unit.delta_poc[0];
    const std::int64_t bottom = top + sps.offset_for_top_to_bottom_field + unit.delta_poc[1];
    poc = unit.field_pic ? top : std::min(top, bottom);
  } else {
    // In this mode pictures are shown in decoding order. Doubling leaves an odd number free for a
    // non-reference picture just before the reference picture with the same number: for 3 the
    // counts are 5 and 6.
    poc = idr ? 0 : 2 * (frame_num_offset + unit.frame_num) - (unit.reference ? 0 : 1);
  }
  // Kept for every H.264 picture, reference or not and whatever the order type, because the wrap
  // test compares with the picture directly before. This is why skipping a call or making it twice
  // for one picture can upset later counts.
  prev_frame_num_ = unit.frame_num;
  prev_frame_num_offset_ = frame_num_offset;
  order.period = period_;
  order.count = poc;
  return order;
}

void VideoParser::note_end_of_sequence() {
  // Takes effect at the next picture_order() call, which clears it, and is read only for H.265.
  // There it makes an IRAP picture that would otherwise continue the period begin a new one.
  after_end_of_sequence_ = true;
}

}  // namespace norvante::deep
