#include "codecs/h265/h265.h"

#include <algorithm>

#include "codecs/bit_reader.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

constexpr std::uint32_t kMaxSpsId = 15;
constexpr std::uint32_t kMaxPpsId = 63;

// NAL unit types (ITU-T H.265 table 7-1).
// Temporal and step-wise temporal sub-layer switching pictures (TSA_N to STSA_R).
constexpr unsigned kFirstSubLayerSwitch = 2;
constexpr unsigned kLastSubLayerSwitch = 5;
constexpr unsigned kFirstIrap = 16;
constexpr unsigned kLastIrap = 23;
constexpr unsigned kIdrWithLeading = 19;
constexpr unsigned kIdrNoLeading = 20;
constexpr unsigned kCra = 21;  // the last random-access type defined (22 and 23 are reserved)
constexpr unsigned kVps = 32;
constexpr unsigned kSps = 33;
constexpr unsigned kPps = 34;
constexpr unsigned kAccessUnitDelimiter = 35;
constexpr unsigned kEndOfSequence = 36;
constexpr unsigned kEndOfBitstream = 37;
constexpr unsigned kFillerData = 38;
constexpr unsigned kPrefixSei = 39;
constexpr unsigned kSuffixSei = 40;

unsigned ceil_log2(std::uint32_t value) {
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < value)
    ++bits;
  return bits;
}

bool is_idr(unsigned type) {
  return type == kIdrWithLeading || type == kIdrNoLeading;
}

constexpr NalHeaderTable make_header_table() {
  NalHeaderTable table{};
  for (unsigned h = 0; h < table.size(); ++h) {
    const unsigned type = (h >> 1) & 0x3F;
    // VCL 0..31, VPS, SPS, PPS and the delimiter are taken after a length; only VCL units make
    // samples after a start code.
    const bool accepted = type <= kAccessUnitDelimiter;
    const bool recorded = type <= 31;
    std::uint8_t flags = 0;
    if (accepted && (h & kForbiddenZeroBit) == 0) flags |= kLengthPassUnit;
    if (recorded) flags |= kStartPassUnit;
    // Every random-access picture (BLA, IDR, CRA) is one a decoder can start from.
    if (type >= kFirstIrap && type <= kCra) flags |= kKeyframeUnit;
    table[h] = flags;
  }
  return table;
}

constexpr NalHeaderTable kHeaderTable = make_header_table();

// A unit header as a stored sample may hold it: the forbidden bit clear, a temporal id (its value
// plus one is never 0, and is 1 for random access points, parameter sets of the sequence and the
// end units), and a type the standard defines or leaves unspecified; reserved types (10 to 15, 22
// to 31, 41 to 47) do not occur. Any layer is accepted: multi-layer streams carry their other
// layers' units in the same samples.
bool stored_header_valid(const std::uint8_t* header) {
  if (header[0] & kForbiddenZeroBit) return false;
  const unsigned type = (header[0] >> 1) & 0x3F;
  const unsigned tid_plus1 = header[1] & 7u;
  if (tid_plus1 == 0) return false;
  if ((type >= 10 && type <= 15) || (type >= 22 && type <= 31) || (type >= 41 && type <= 47))
    return false;
  const bool base_temporal_layer_only = (type >= kFirstIrap && type <= kLastIrap) || type == kVps ||
                                        type == kSps || type == kEndOfSequence ||
                                        type == kEndOfBitstream;
  return !base_temporal_layer_only || tid_plus1 == 1;
}

class H265Codec final : public VideoCodec {
 public:
  std::string_view name() const override { return "H.265"; }
  std::optional<VideoFormat> read_format(ByteView entry) const override {
    if (entry.size() < kVisualEntryChildren) return std::nullopt;
    const auto hvcc = sample_entry_child(entry, kVisualEntryChildren, "hvcC");
    return hvcc ? parse_hvcc(*hvcc) : std::nullopt;
  }
  std::unique_ptr<NalParser> make_parser(const VideoFormat& format) const override {
    return std::make_unique<H265Parser>(format);
  }
  const NalHeaderTable& scan_headers() const override { return kHeaderTable; }
  SampleStructure check_sample(const VideoFormat& format, ProbeReader& probe, std::uint64_t pos,
                               std::uint64_t size) const override {
    return nal_chain_intact(probe, pos, size, format.nal_length_size, 2, stored_header_valid)
               ? SampleStructure::kIntact
               : SampleStructure::kBroken;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
std::optional<HevcSps> parse_hevc_sps(ByteView nal) {
  if (nal.size() < 6 || ((nal[0] >> 1) & 0x3F) != kSps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  const Bytes rbsp = unescape_rbsp(nal.data() + 2, nal.size() - 2, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  HevcSps sps;
  r.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t sub_layers = r.bits(3);
  if (sub_layers > 6) return std::nullopt;
  sps.max_sub_layers = sub_layers + 1;
  r.skip(1);       // temporal_id_nesting
  r.skip(88 + 8);  // general profile, tier and level
  std::array<bool, 8> profile_present{};
  std::array<bool, 8> level_present{};
  for (std::uint32_t i = 0; i < sub_layers; ++i) {
    profile_present[i] = r.flag();
    level_present[i] = r.flag();
  }
  if (sub_layers > 0)
    for (std::uint32_t i = sub_layers; i < 8; ++i)
      r.skip(2);
  for (std::uint32_t i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  sps.id = r.ue();
  const std::uint32_t chroma_format = r.ue();
  if (!r.ok() || sps.id > kMaxSpsId || chroma_format > 3) return std::nullopt;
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
  for (std::uint32_t i = ordering_for_all ? 0 : sub_layers; i <= sub_layers; ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  const std::uint32_t min_cb = r.ue() + 3;
  const std::uint32_t ctb_log2 = min_cb + r.ue();
  if (!r.ok() || ctb_log2 < 3 || ctb_log2 > 7 || width == 0 || height == 0 ||
      width > kMaxPictureUnits * 16 || height > kMaxPictureUnits * 16)
    return std::nullopt;
  const std::uint32_t ctb = 1u << ctb_log2;
  const std::uint64_t ctbs = std::uint64_t{(width + ctb - 1) / ctb} * ((height + ctb - 1) / ctb);
  if (ctbs > kMax32) return std::nullopt;
  sps.pic_size_in_ctbs = static_cast<std::uint32_t>(ctbs);
  return sps;
}

std::optional<HevcPps> parse_hevc_pps(ByteView nal) {
  if (nal.size() < 3 || ((nal[0] >> 1) & 0x3F) != kPps || nal.size() > kMaxParameterSetBytes)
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
  if (!r.ok() || pps.id > kMaxPpsId || pps.sps_id > kMaxSpsId) return std::nullopt;
  return pps;
}

std::optional<VideoFormat> parse_hvcc(ByteView p) {
  if (p.size() < 23) return std::nullopt;
  VideoFormat format;
  format.codec = &h265_codec();
  format.nal_length_size = (p[21] & 3u) + 1;
  if (format.nal_length_size == 3) return std::nullopt;
  const unsigned arrays = p[22];
  std::size_t at = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (p.size() - at < 3) return std::nullopt;
    const unsigned count = be::read_u16(p.data() + at + 1);
    at += 3;
    if (!read_length_prefixed_sets(p, at, count, format.parameter_sets)) return std::nullopt;
  }
  return format;
}

// ---------------------------------------------------------------------------------------------
H265Parser::H265Parser(const VideoFormat& format) : length_size_(format.nal_length_size) {
  for (const Bytes& nal : format.parameter_sets)
    learn(nal.data(), nal.size());
}

bool H265Parser::usable() const {
  return std::any_of(pps_.begin(), pps_.end(),
                     [&](const auto& pps) { return pps && sps_[pps->sps_id].has_value(); });
}

bool H265Parser::vcl_header(std::uint8_t first_header_byte) const {
  return ((first_header_byte >> 1) & 0x3F) < 32;
}

void H265Parser::learn(const std::uint8_t* nal, std::size_t size) {
  if (size == 0) return;
  const ByteView view(nal, size);
  const unsigned type = (nal[0] >> 1) & 0x3F;
  if (type == kSps) {
    if (auto sps = parse_hevc_sps(view)) sps_[sps->id] = *sps;
  } else if (type == kPps) {
    if (auto pps = parse_hevc_pps(view)) pps_[pps->id] = *pps;
  }
}

bool H265Parser::plausible_header(const std::uint8_t* nal, std::size_t available) const {
  if (available < 2 || (nal[0] & kForbiddenZeroBit)) return false;
  const unsigned type = (nal[0] >> 1) & 0x3F;
  const unsigned layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
  const unsigned tid_plus1 = nal[1] & 7u;
  if (layer != 0 || tid_plus1 == 0) return false;
  return type <= 9 || (type >= 16 && type <= 21) || (type >= kVps && type <= kSuffixSei);
}

std::optional<NalUnit> H265Parser::inspect(const std::uint8_t* nal, std::size_t available,
                                           std::uint64_t nal_size) const {
  available = static_cast<std::size_t>(std::min<std::uint64_t>(available, nal_size));
  if (!plausible_header(nal, available)) return std::nullopt;
  NalUnit unit;
  unit.type = (nal[0] >> 1) & 0x3F;
  unit.temporal_id = (nal[1] & 7u) - 1;
  const bool whole = available == nal_size;
  const bool irap = unit.type >= kFirstIrap && unit.type <= kLastIrap;
  if ((irap || (unit.type >= kVps && unit.type <= kPps) || unit.type == kEndOfSequence ||
       unit.type == kEndOfBitstream) &&
      unit.temporal_id != 0)
    return std::nullopt;
  // A sub-layer switching picture of the base layer is never in the lowest sub-layer, and no unit
  // is in a sub-layer the stream's sequences do not have: bytes of another coding (an H.264 SEI
  // unit reads as such a slice) fail here.
  if (unit.type >= kFirstSubLayerSwitch && unit.type <= kLastSubLayerSwitch &&
      unit.temporal_id == 0)
    return std::nullopt;
  if (!temporal_id_allowed(unit.temporal_id)) return std::nullopt;
  switch (unit.type) {
    case kVps:  // the fixed 16 bits of 0xFFFF after the layer fields
      if (available < 6 || be::read_u16(nal + 4) != 0xFFFF) return std::nullopt;
      unit.starts_access_unit = true;
      return unit;
    case kSps:
      if (!whole || !parse_hevc_sps(ByteView(nal, available))) return std::nullopt;
      unit.starts_access_unit = true;
      unit.parameter_set = true;
      return unit;
    case kPps: {
      if (!whole) return std::nullopt;
      const auto pps = parse_hevc_pps(ByteView(nal, available));
      if (!pps || !sps_[pps->sps_id]) return std::nullopt;
      unit.starts_access_unit = true;
      unit.parameter_set = true;
      return unit;
    }
    case kAccessUnitDelimiter:
      if (nal_size != 3 || available < 3 || (nal[2] & 0x1F) != 0x10) return std::nullopt;
      unit.starts_access_unit = true;
      unit.access_unit_delimiter = true;
      return unit;
    case kEndOfSequence:
    case kEndOfBitstream:
      if (nal_size != 2) return std::nullopt;
      unit.ends_sequence = unit.type == kEndOfSequence;
      return unit;
    case kFillerData:
      if (!whole || !valid_filler(nal + 2, available - 2)) return std::nullopt;
      return unit;
    case kPrefixSei:
    case kSuffixSei: {
      if (!whole || nal_size > kMaxParameterSetBytes) return std::nullopt;
      const Bytes rbsp = unescape_rbsp(nal + 2, available - 2, available);
      if (!valid_sei_rbsp(rbsp.data(), rbsp.size())) return std::nullopt;
      unit.starts_access_unit = unit.type == kPrefixSei;
      return unit;
    }
    default:
      return inspect_slice(unit, irap, nal, available);
  }
}

bool H265Parser::temporal_id_allowed(unsigned temporal_id) const {
  bool known = false;
  for (const auto& sps : sps_) {
    if (!sps) continue;
    if (temporal_id < sps->max_sub_layers) return true;
    known = true;
  }
  return !known;
}

// A slice segment (types 0-9 and 16-21): its header against the parameter sets.
std::optional<NalUnit> H265Parser::inspect_slice(NalUnit unit, bool irap, const std::uint8_t* nal,
                                                 std::size_t available) const {
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal, available, 2, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  unit.vcl = true;
  unit.keyframe = irap;
  unit.first_in_picture = r.flag();
  if (irap) r.skip(1);  // no_output_of_prior_pics
  unit.pps_id = r.ue();
  if (!r.ok() || unit.pps_id > kMaxPpsId) return std::nullopt;
  const auto& pps = pps_[unit.pps_id];
  if (!pps || !sps_[pps->sps_id]) return std::nullopt;
  const HevcSps& sps = *sps_[pps->sps_id];
  if (unit.temporal_id >= sps.max_sub_layers) return std::nullopt;
  bool dependent = false;
  if (!unit.first_in_picture) {
    if (pps->dependent_slice_segments_enabled) dependent = r.flag();
    const std::uint32_t address = r.bits(ceil_log2(sps.pic_size_in_ctbs));
    if (address == 0 || address >= sps.pic_size_in_ctbs) return std::nullopt;
  }
  if (!dependent) {
    r.skip(pps->num_extra_slice_header_bits);
    const std::uint32_t slice_type = r.ue();
    if (slice_type > 2 || (irap && slice_type != 2)) return std::nullopt;
    if (pps->output_flag_present) r.skip(1);
    if (sps.separate_colour_plane && r.bits(2) > 2) return std::nullopt;
    if (!is_idr(unit.type)) unit.poc_lsb = r.bits(sps.log2_max_poc_lsb);
  }
  if (!r.ok()) return std::nullopt;
  return unit;
}

// Picture order counts (ITU-T H.265 section 8.3.1). A new period begins where the count starts
// again from 0: at every IRAP picture after which leading pictures are not output.
PictureOrder H265Parser::picture_order(const NalUnit& unit) {
  PictureOrder order;
  const auto& pps = pps_[unit.pps_id];
  const std::uint32_t log2_lsb = pps && sps_[pps->sps_id] ? sps_[pps->sps_id]->log2_max_poc_lsb : 4;
  const std::int64_t max_lsb = std::int64_t{1} << log2_lsb;
  const bool idr = is_idr(unit.type);
  const bool irap = unit.type >= kFirstIrap && unit.type <= kLastIrap;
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

const VideoCodec& h265_codec() {
  static const H265Codec codec;
  return codec;
}

}  // namespace norvante::codecs
