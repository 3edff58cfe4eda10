/*
 * Reads H.265 parameter sets and unit headers, and judges whether bytes at a given place are a
 * real unit of the stream. Stored configuration comes in through parse_hvcc, whose sets H265Parser
 * then learns; make_hvcc goes the other way and builds a configuration record from loose sets. The
 * parser keeps sequence and picture sets by id, and a slice header can only be read once the
 * picture set it names and the sequence set behind that one are both known. inspect checks a unit
 * without changing the parser, while learn and picture_order update its state, so they depend on
 * units arriving in decoding order.
 */
#include "codecs/h265/h265.h"

#include <algorithm>

#include "codecs/bit_reader.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

// The set ids index the parser's tables, so each id read from a stream is compared with these
// limits before it is used for a lookup.
constexpr std::uint32_t kMaxSpsId = 15;
constexpr std::uint32_t kMaxPpsId = 63;

// NAL unit types (ITU-T H.265 table 7-1).
// Temporal and step-wise temporal sub-layer switching pictures (TSA_N to STSA_R).
constexpr unsigned kFirstSubLayerSwitch = 2;
constexpr unsigned kLastSubLayerSwitch = 5;
constexpr unsigned kFirstIrap = 16;
// The IRAP range runs to 23 and so takes in the reserved types 22 and 23; code that wants only
// defined types stops at kCra.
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

// Number of bits needed to write any value below the given one: 510 gives 9, 5 gives 3, and 1
// gives 0. The shift is done in 64 bits so that a value above 2^31 still ends the loop.
unsigned ceil_log2(std::uint32_t value) {
  unsigned bits = 0;
  while ((std::uint64_t{1} << bits) < value)
    ++bits;
  return bits;
}

bool is_idr(unsigned type) {
  return type == kIdrWithLeading || type == kIdrNoLeading;
}

// Classifies every possible first header byte ahead of time, so a scan needs one table lookup per
// byte. Byte 0x26 is type 19 (IDR) and gets all three flags; 0x40 is type 32 (VPS) and gets only
// the length-pass flag.
constexpr NalHeaderTable make_header_table() {
  NalHeaderTable table{};
  for (unsigned h = 0; h < table.size(); ++h) {
    // The type sits in bits 1 to 6. Bit 0 is the top bit of the layer id, so two byte values share
    // each type.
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
  // Types 22 and 23 fall in this range but were already refused above, so only the defined
  // random-access types get here.
  const bool base_temporal_layer_only = (type >= kFirstIrap && type <= kLastIrap) || type == kVps ||
                                        type == kSps || type == kEndOfSequence ||
                                        type == kEndOfBitstream;
  return !base_temporal_layer_only || tid_plus1 == 1;
}

// Holds no state of its own; what belongs to one stream lives in the VideoFormat and in the parser
// made from it.
class H265Codec final : public VideoCodec {
 public:
  std::string_view name() const override { return "H.265"; }
  std::optional<VideoFormat> read_format(ByteView entry) const override {
    // The child boxes start after the fixed fields of the visual sample entry, so a shorter entry
    // cannot hold an hvcC.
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
    // Walks the sample's length-prefixed units, testing the two header bytes of each. No parameter
    // sets are consulted, so this is a looser test than H265Parser::inspect.
    return nal_chain_intact(probe, pos, size, format.nal_length_size, 2, stored_header_valid)
               ? SampleStructure::kIntact
               : SampleStructure::kBroken;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
std::optional<HevcSps> parse_hevc_sps(ByteView nal) {
  // Reads only as far as the coding block sizes, which is all that slice headers and picture order
  // counts need. Anything after that point goes unchecked; read_hevc_stream_info is the reader
  // that follows the set to its end.
  if (nal.size() < 6 || ((nal[0] >> 1) & 0x3F) != kSps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  const Bytes rbsp = unescape_rbsp(nal.data() + 2, nal.size() - 2, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  HevcSps sps;
  r.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t sub_layers = r.bits(3);
  // Three bits can hold 7, but at most seven sub-layers exist, so the coded value (the number
  // minus one) stops at 6.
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
  // When there are sub-layers, the flag pairs are padded to eight pairs, 16 bits in all. With
  // sub_layers at 2, four flag bits are followed by six skips of two bits.
  if (sub_layers > 0)
    for (std::uint32_t i = sub_layers; i < 8; ++i)
      r.skip(2);
  // The sub-layer data comes after all the flags, not between them, which is why the flags are
  // collected first. Each present profile takes 88 bits and each level 8, the same sizes as the
  // general part.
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
  // When the flag is set there is a triple for each sub-layer, otherwise a single one for the
  // highest. With sub_layers at 2 that is three triples or one; a wrong number would shift every
  // later field.
  for (std::uint32_t i = ordering_for_all ? 0 : sub_layers; i <= sub_layers; ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  // The block sizes are coded as log2 values, the smallest less 3 and the largest as a difference
  // from it. Coded values 0 and 3 give min_cb 3 and ctb_log2 6, so blocks of 64 samples.
  const std::uint32_t min_cb = r.ue() + 3;
  const std::uint32_t ctb_log2 = min_cb + r.ue();
  if (!r.ok() || ctb_log2 < 3 || ctb_log2 > 7 || width == 0 || height == 0 ||
      width > kMaxPictureUnits * 16 || height > kMaxPictureUnits * 16)
    return std::nullopt;
  const std::uint32_t ctb = 1u << ctb_log2;
  // Partial blocks at the right and bottom edges count as whole ones. A 1920x1080 picture with
  // 64-sample blocks has 30 x 17 = 510. This count fixes the width of the slice address field, so
  // an error here would misread every slice but the first of a picture.
  const std::uint64_t ctbs = std::uint64_t{(width + ctb - 1) / ctb} * ((height + ctb - 1) / ctb);
  if (ctbs > kMax32) return std::nullopt;
  sps.pic_size_in_ctbs = static_cast<std::uint32_t>(ctbs);
  return sps;
}

std::optional<HevcPps> parse_hevc_pps(ByteView nal) {
  if (nal.size() < 3 || ((nal[0] >> 1) & 0x3F) != kPps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  // The wanted fields all sit at the front of the set, so a fixed buffer is enough and no
  // allocation is needed. The rest of the set is not checked.
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal.data(), nal.size(), 2, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  HevcPps pps;
  pps.id = r.ue();
  pps.sps_id = r.ue();
  pps.dependent_slice_segments_enabled = r.flag();
  pps.output_flag_present = r.flag();
  // These bits stand in the slice header before the slice type, and inspect_slice has to step over
  // exactly this many.
  pps.num_extra_slice_header_bits = r.bits(3);
  if (!r.ok() || pps.id > kMaxPpsId || pps.sps_id > kMaxSpsId) return std::nullopt;
  return pps;
}

// Reads the record's fixed 23 bytes, then its arrays. The profile and level fields are passed
// over, since the parser learns what it needs from the sets themselves.
std::optional<VideoFormat> parse_hvcc(ByteView p) {
  if (p.size() < 23) return std::nullopt;
  VideoFormat format;
  format.codec = &h265_codec();
  // The low two bits hold the length size minus one, so 3 means four-byte lengths. The value 2
  // would mean three bytes, which the format does not allow.
  format.nal_length_size = (p[21] & 3u) + 1;
  if (format.nal_length_size == 3) return std::nullopt;
  const unsigned arrays = p[22];
  std::size_t at = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (p.size() - at < 3) return std::nullopt;
    // The array's first byte, which states its unit type, is not read. All sets go into one list,
    // and H265Parser::learn sorts them by their own headers.
    const unsigned count = be::read_u16(p.data() + at + 1);
    at += 3;
    // Moves the offset past the sets it reads, so the next array header is looked for right after
    // them.
    if (!read_length_prefixed_sets(p, at, count, format.parameter_sets)) return std::nullopt;
  }
  return format;
}

// ---------------------------------------------------------------------------------------------
namespace {

constexpr std::uint32_t kMaxSubLayersMinus1 = 6;
constexpr std::uint32_t kMaxCpbCount = 32;
constexpr std::uint32_t kMaxShortTermSets = 64;
constexpr std::uint32_t kMaxDeltaPocs = 16;
constexpr std::uint32_t kMaxLongTermPics = 32;
constexpr std::uint32_t kMaxSpatialSegmentation = 4095;  // min_spatial_segmentation_idc < 4096
constexpr std::uint32_t kMaxLayerSets = 1024;
constexpr std::uint8_t kExtendedSar = 255;

// profile_tier_level(1, max_sub_layers_minus1): the general part is kept, the sub-layers' read
// past.
HevcProfileTierLevel read_profile_tier_level(BitReader& r, std::uint32_t max_sub_layers_minus1) {
  HevcProfileTierLevel ptl;
  ptl.profile_space = static_cast<std::uint8_t>(r.bits(2));
  ptl.tier = static_cast<std::uint8_t>(r.bits(1));
  ptl.profile = static_cast<std::uint8_t>(r.bits(5));
  ptl.compatibility = r.bits(32);
  // The 48 constraint bits are read as 16 and then 32. Braced initialisation widens the first part
  // before the shift, which would otherwise push it out of a 32-bit value.
  ptl.constraints = (std::uint64_t{r.bits(16)} << 32) | r.bits(32);
  ptl.level = static_cast<std::uint8_t>(r.bits(8));
  std::array<bool, 8> profile_present{};
  std::array<bool, 8> level_present{};
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = r.flag();
    level_present[i] = r.flag();
  }
  if (max_sub_layers_minus1 > 0)
    for (std::uint32_t i = max_sub_layers_minus1; i < 8; ++i)
      r.skip(2);
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
  return ptl;
}

// Each buffer entry holds two codes, two more when sub-picture parameters are present, and one
// flag. The loop also stops once the reader has failed, so a damaged count costs little.
void skip_sub_layer_hrd(BitReader& r, std::uint32_t cpb_count, bool sub_pic) {
  for (std::uint32_t j = 0; j < cpb_count && r.ok(); ++j) {
    r.ue();
    r.ue();
    if (sub_pic) {
      r.ue();
      r.ue();
    }
    r.skip(1);
  }
}

// hrd_parameters(common, max_sub_layers_minus1): only read past.
void skip_hrd(BitReader& r, bool common, std::uint32_t max_sub_layers_minus1) {
  bool nal = false;
  bool vcl = false;
  bool sub_pic = false;
  if (common) {
    nal = r.flag();
    vcl = r.flag();
    // The common fields exist only if at least one of the two parameter kinds is present. The
    // sub_pic flag must be kept, because it changes the layout here and again in every buffer
    // entry below.
    if (nal || vcl) {
      sub_pic = r.flag();
      if (sub_pic) r.skip(8 + 5 + 1 + 5);
      r.skip(8);  // bit rate and buffer size scales
      if (sub_pic) r.skip(4);
      r.skip(15);  // three delay lengths
    }
  }
  for (std::uint32_t i = 0; i <= max_sub_layers_minus1 && r.ok(); ++i) {
    const bool fixed_general = r.flag();
    // The second flag is in the stream only when the first is 0; a rate that is fixed in general
    // is also fixed within the sequence. The short circuit keeps the reader from consuming a bit
    // that is not there.
    const bool fixed_within = fixed_general || r.flag();
    bool low_delay = false;
    if (fixed_within)
      r.ue();  // elemental duration
    else
      low_delay = r.flag();
    std::uint32_t cpb_count = 1;
    // The buffer count is left out for low delay, and one buffer is then assumed.
    if (!low_delay) cpb_count = r.ue() + 1;
    if (!r.ok() || cpb_count > kMaxCpbCount) {
      r.fail();
      return;
    }
    if (nal) skip_sub_layer_hrd(r, cpb_count, sub_pic);
    if (vcl) skip_sub_layer_hrd(r, cpb_count, sub_pic);
  }
}

// The timing a VUI or a video parameter set states: num_units_in_tick and time_scale, a picture
// lasting one tick.
std::optional<StreamTiming> read_timing(BitReader& r) {
  const std::uint32_t units_in_tick = r.bits(32);
  const std::uint32_t time_scale = r.bits(32);
  if (r.flag()) r.ue();  // picture order counts proportional to the timing
  return r.ok() ? reduced_timing(time_scale, units_in_tick) : std::nullopt;
}

// Every optional block is preceded by its own presence flag, so the calls must stay in stream
// order. Errors are left in the reader's state: nothing is returned, and the caller has to test
// r.ok() afterwards.
void read_vui(BitReader& r, std::uint32_t max_sub_layers_minus1, HevcStreamInfo& info) {
  // The extended code alone is followed by an explicit ratio, two 16-bit numbers.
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
  r.skip(3);       // neutral chroma, field sequence, frame field information
  if (r.flag()) {  // default display window
    for (int i = 0; i < 4; ++i)
      r.ue();
  }
  // The timing comes first because the flag for the buffer parameters follows directly after it
  // and exists only inside this block.
  if (r.flag()) {
    info.timing = read_timing(r);
    if (r.flag()) skip_hrd(r, true, max_sub_layers_minus1);
  }
  if (r.flag()) {  // bitstream restriction
    r.skip(3);
    const std::uint32_t segmentation = r.ue();
    if (segmentation > kMaxSpatialSegmentation) r.fail();
    info.min_spatial_segmentation = segmentation;
    for (int i = 0; i < 4; ++i)
      r.ue();
  }
}

void skip_scaling_list_data(BitReader& r) {
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    // The largest size has only matrices 0 and 3, hence the step of three; the smaller sizes have
    // six each.
    for (unsigned matrix = 0; matrix < 6 && r.ok(); matrix += size_id == 3 ? 3 : 1) {
      if (!r.flag()) {
        if (r.ue() > matrix) r.fail();  // a reference to an earlier matrix
        // A list copied from another carries no coefficients, so the next list begins right here.
        continue;
      }
      // Gives 16 coefficients for size 0 and 64 for the others: sizes 2 and 3 would come to 256
      // and 1024 but are coded as an 8x8 grid with a separate DC value.
      const unsigned coefficients = std::min(64u, 1u << (4 + (size_id << 1)));
      if (size_id > 1) {
        const std::int32_t dc = r.se();
        if (dc < -7 || dc > 247) r.fail();
      }
      for (unsigned i = 0; i < coefficients && r.ok(); ++i) {
        const std::int32_t delta = r.se();
        if (delta < -128 || delta > 127) r.fail();
      }
    }
  }
}

// The short-term reference picture sets of a sequence parameter set: only their sizes are kept,
// which the sets that predict from them need.
bool skip_short_term_sets(BitReader& r, std::uint32_t count) {
  std::array<std::uint32_t, kMaxShortTermSets> delta_pocs{};
  for (std::uint32_t index = 0; index < count; ++index) {
    // The first set has nothing to predict from, so the stream holds no prediction flag for it.
    const bool predicted = index != 0 && r.flag();
    if (predicted) {
      r.skip(1);  // delta_rps_sign
      if (r.ue() > 0x7FFF) return false;
      const std::uint32_t reference = delta_pocs[index - 1];  // delta_idx is 1 in a parameter set
      std::uint32_t used = 0;
      // Runs once more than the reference has entries, because the reference picture itself may be
      // taken in too: a reference of 4 entries has 5 rounds.
      for (std::uint32_t j = 0; j <= reference && r.ok(); ++j) {
        const bool used_by_current = r.flag();
        // The second flag is present only when the first is 0. Either one being set keeps the
        // entry, and the total becomes this set's size, on which the loop length of a set
        // predicted from it depends.
        if (used_by_current || r.flag()) ++used;
      }
      if (used > kMaxDeltaPocs) return false;
      delta_pocs[index] = used;
    } else {
      const std::uint32_t negative = r.ue();
      const std::uint32_t positive = r.ue();
      // Each number is checked before the sum, so the addition cannot wrap round to a small value.
      if (!r.ok() || negative > kMaxDeltaPocs || positive > kMaxDeltaPocs ||
          negative + positive > kMaxDeltaPocs)
        return false;
      for (std::uint32_t i = 0; i < negative + positive && r.ok(); ++i) {
        if (r.ue() > 0x7FFF) return false;
        r.skip(1);
      }
      delta_pocs[index] = negative + positive;
    }
    if (!r.ok()) return false;
  }
  return true;
}

}  // namespace

// Follows every field in order, since most have variable length and one misread would shift all
// that come after. Values that are not kept are still read past, and those that steer later
// reading are checked on the way.
std::optional<HevcStreamInfo> read_hevc_stream_info(ByteView nal) {
  if (nal.size() < 6 || ((nal[0] >> 1) & 0x3F) != kSps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  const Bytes rbsp = unescape_rbsp(nal.data() + 2, nal.size() - 2, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  HevcStreamInfo info;
  r.skip(4);  // sps_video_parameter_set_id
  const std::uint32_t sub_layers_minus1 = r.bits(3);
  if (sub_layers_minus1 > kMaxSubLayersMinus1) return std::nullopt;
  info.max_sub_layers = sub_layers_minus1 + 1;
  info.temporal_id_nesting = r.flag();
  info.general = read_profile_tier_level(r, sub_layers_minus1);
  info.sps_id = r.ue();
  info.chroma_format = r.ue();
  if (!r.ok() || info.sps_id > kMaxSpsId || info.chroma_format > 3) return std::nullopt;
  const bool separate_colour_plane = info.chroma_format == 3 && r.flag();
  // Held in 64 bits, as are the cropping offsets, so that sums and products of 32-bit codes cannot
  // overflow before they are compared.
  const std::uint64_t width = r.ue();
  const std::uint64_t height = r.ue();
  if (!r.ok() || width == 0 || height == 0 || width > kMaxPictureUnits * 16 ||
      height > kMaxPictureUnits * 16)
    return std::nullopt;
  std::uint64_t crop_x = 0;
  std::uint64_t crop_y = 0;
  if (r.flag()) {  // conformance window, in chroma samples
    const bool chroma = info.chroma_format != 0 && !separate_colour_plane;
    // Offsets count chroma samples, so they are scaled to luma: doubled across for 4:2:0 and
    // 4:2:2, and doubled down only for 4:2:0. A 4:2:0 picture of 1920x1088 with a bottom offset of
    // 4 loses 8 rows and comes out as 1920x1080.
    const std::uint64_t unit_x = chroma && info.chroma_format < 3 ? 2 : 1;
    const std::uint64_t unit_y = chroma && info.chroma_format == 1 ? 2 : 1;
    const std::uint64_t left = r.ue();
    const std::uint64_t right = r.ue();
    const std::uint64_t top = r.ue();
    const std::uint64_t bottom = r.ue();
    crop_x = (left + right) * unit_x;
    crop_y = (top + bottom) * unit_y;
    // Cropping must leave at least one column and one row, which also keeps the subtractions below
    // from going under zero.
    if (!r.ok() || crop_x >= width || crop_y >= height) return std::nullopt;
  }
  info.width = static_cast<std::uint32_t>(width - crop_x);
  info.height = static_cast<std::uint32_t>(height - crop_y);
  const std::uint32_t luma = r.ue();
  const std::uint32_t chroma = r.ue();
  if (luma > 8 || chroma > 8) return std::nullopt;
  info.bit_depth_luma = luma + 8;
  info.bit_depth_chroma = chroma + 8;
  // Kept for later: the long-term pictures listed further on store order counts of exactly this
  // many bits.
  const std::uint32_t poc_lsb_bits = r.ue() + 4;
  if (poc_lsb_bits > kMaxLog2FieldBits) return std::nullopt;
  const bool ordering_for_all = r.flag();
  for (std::uint32_t i = ordering_for_all ? 0 : sub_layers_minus1; i <= sub_layers_minus1; ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  const std::uint32_t min_cb = r.ue() + 3;
  const std::uint32_t ctb_log2 = min_cb + r.ue();
  const std::uint32_t min_tb = r.ue() + 2;
  const std::uint32_t max_tb = min_tb + r.ue();
  // Transform blocks go up to 32 samples (log2 of 5), and the smallest transform block must be
  // smaller than the smallest coding block.
  if (!r.ok() || ctb_log2 < 3 || ctb_log2 > 7 || max_tb > 5 || min_tb >= min_cb)
    return std::nullopt;
  r.ue();  // transform hierarchy depths
  r.ue();
  // The first flag says scaling lists are in use and the second that they are written out here;
  // the second exists only when the first is set.
  if (r.flag() && r.flag()) skip_scaling_list_data(r);
  r.skip(2);       // amp, sample adaptive offset
  if (r.flag()) {  // PCM
    r.skip(8);
    r.ue();
    r.ue();
    r.skip(1);
  }
  const std::uint32_t short_term_sets = r.ue();
  // The number of sets is tested before the call because skip_short_term_sets indexes a fixed
  // array with it.
  if (!r.ok() || short_term_sets > kMaxShortTermSets || !skip_short_term_sets(r, short_term_sets))
    return std::nullopt;
  if (r.flag()) {  // long-term reference pictures
    const std::uint32_t long_term = r.ue();
    if (long_term > kMaxLongTermPics) return std::nullopt;
    for (std::uint32_t i = 0; i < long_term && r.ok(); ++i)
      r.skip(poc_lsb_bits + 1);
  }
  r.skip(2);  // temporal motion vector prediction, strong intra smoothing
  if (r.flag()) read_vui(r, sub_layers_minus1, info);
  if (r.flag()) {  // extensions
    const bool range = r.flag();
    const bool multilayer = r.flag();
    const bool three_d = r.flag();
    const bool screen_content = r.flag();
    const bool more = r.bits(4) != 0;
    if (range) r.skip(9);
    if (multilayer) r.skip(1);
    // The rest is not read through: accepted as it stands.
    if (r.ok() && (three_d || screen_content || more)) return info;
  }
  // Landing exactly on the trailing bits is the strongest sign that the bytes were a sequence set
  // and were read in step; a misread earlier on would seldom end there.
  if (!r.ok() || !r.at_trailing_bits()) return std::nullopt;
  return info;
}

// Reads up to the timing and stops there, so unlike the sequence set reader it makes no check of
// the trailing bits.
std::optional<HevcVpsInfo> read_hevc_vps_info(ByteView nal) {
  if (nal.size() < 6 || ((nal[0] >> 1) & 0x3F) != kVps || nal.size() > kMaxParameterSetBytes)
    return std::nullopt;
  const Bytes rbsp = unescape_rbsp(nal.data() + 2, nal.size() - 2, nal.size());
  BitReader r(rbsp.data(), rbsp.size());
  HevcVpsInfo info;
  r.skip(4 + 2 + 6);  // id, base layer flags, max layers
  const std::uint32_t sub_layers_minus1 = r.bits(3);
  r.skip(1);  // temporal id nesting
  // The 16 reserved bits are all ones in a real set, which makes them a cheap test against other
  // data.
  if (sub_layers_minus1 > kMaxSubLayersMinus1 || r.bits(16) != 0xFFFF) return std::nullopt;
  info.max_sub_layers = sub_layers_minus1 + 1;
  info.general = read_profile_tier_level(r, sub_layers_minus1);
  const bool ordering_for_all = r.flag();
  for (std::uint32_t i = ordering_for_all ? 0 : sub_layers_minus1; i <= sub_layers_minus1; ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  const std::uint32_t max_layer_id = r.bits(6);
  const std::uint32_t layer_sets = r.ue() + 1;
  if (!r.ok() || layer_sets > kMaxLayerSets) return std::nullopt;
  // The first layer set is implied and not coded; each further one has a flag for every layer id
  // from 0 to the maximum. Two sets with a maximum id of 1 take 2 bits.
  r.skip(std::uint64_t{layer_sets - 1} * (max_layer_id + 1));
  if (r.flag()) info.timing = read_timing(r);
  if (!r.ok()) return std::nullopt;
  return info;
}

namespace {

// ffmpeg's way of merging the profile, tier and level of several parameter sets into the one of
// a configuration record: the highest tier, profile and level, the flags every set has.
void merge_profile_tier_level(HevcProfileTierLevel& merged, const HevcProfileTierLevel& ptl) {
  merged.profile_space = ptl.profile_space;
  // Levels compare only within a tier, so a higher tier brings its own level even if that is
  // lower: Main tier at 150 merged with High tier at 120 gives High tier at 120. This must run
  // before merged.tier is updated below, or the change of tier would go unseen.
  if (merged.tier < ptl.tier)
    merged.level = ptl.level;
  else
    merged.level = std::max(merged.level, ptl.level);
  merged.tier = std::max(merged.tier, ptl.tier);
  merged.profile = std::max(merged.profile, ptl.profile);
  merged.compatibility &= ptl.compatibility;
  merged.constraints &= ptl.constraints;
}

// The parallelism a picture parameter set allows: 3 wavefronts, 2 tiles, 0 both, 1 neither
// (slices). None when the set cannot be read that far.
std::optional<unsigned> pps_parallelism(ByteView nal) {
  if (nal.size() < 3 || nal.size() > kMaxParameterSetBytes) return std::nullopt;
  std::uint8_t rbsp[kSliceHeaderBytes];
  const std::size_t n = rbsp_of(nal.data(), nal.size(), 2, rbsp, sizeof rbsp);
  BitReader r(rbsp, n);
  r.ue();
  r.ue();
  r.skip(7);
  r.ue();
  r.ue();
  r.se();
  r.skip(2);
  if (r.flag()) r.ue();  // cu_qp_delta_depth
  r.se();
  r.se();
  r.skip(4);
  const bool tiles = r.flag();
  const bool wavefronts = r.flag();
  if (!r.ok()) return std::nullopt;
  if (tiles && wavefronts) return 0;
  return wavefronts ? 3 : tiles ? 2 : 1;
}

}  // namespace

// Sets that cannot be read are left out of the merged values but still written to the arrays. At
// least one readable sequence set is required, as it supplies the chroma format, bit depths and
// nesting flag.
std::optional<Bytes> make_hvcc(const std::vector<Bytes>& vps, const std::vector<Bytes>& sps,
                               const std::vector<Bytes>& pps, unsigned length_size) {
  if (sps.empty() || (length_size != 1 && length_size != 2 && length_size != 4))
    return std::nullopt;
  HevcProfileTierLevel merged;
  // Both masks start with all bits set because merging only clears bits: what remains is what
  // every merged set has in common. The constraints are 48 bits wide.
  merged.compatibility = 0xFFFFFFFFu;
  merged.constraints = 0xFFFFFFFFFFFFull;
  std::uint32_t temporal_layers = 1;
  for (const Bytes& set : vps) {
    if (const auto info = read_hevc_vps_info(set)) {
      merge_profile_tier_level(merged, info->general);
      temporal_layers = std::max(temporal_layers, info->max_sub_layers);
    }
  }
  std::optional<HevcStreamInfo> first;
  // Starts one above the largest legal value, so that "no set stated it" can be told from a real
  // minimum.
  std::uint32_t segmentation = kMaxSpatialSegmentation + 1;
  for (const Bytes& set : sps) {
    const auto info = read_hevc_stream_info(set);
    if (!info) continue;
    if (!first) first = info;
    merge_profile_tier_level(merged, info->general);
    temporal_layers = std::max(temporal_layers, info->max_sub_layers);
    if (info->min_spatial_segmentation)
      segmentation = std::min(segmentation, *info->min_spatial_segmentation);
  }
  if (!first) return std::nullopt;
  if (segmentation > kMaxSpatialSegmentation) segmentation = 0;  // no set restricts it
  unsigned parallelism = 0;
  if (!pps.empty())
    if (const auto shown = pps_parallelism(pps.front())) parallelism = *shown;
  // The record's parallelism field has meaning only beside a segmentation value, so it goes back
  // to 0 (unknown or mixed) without one.
  if (segmentation == 0) parallelism = 0;

  // The order and widths below are the record's layout: 23 bytes come before the first array, with
  // the length size at offset 21 and the array count at 22, where parse_hvcc looks for them.
  Bytes out;
  out.push_back(1);
  // Two bits of profile space, one of tier and five of profile. Main profile gives 0x01 in the
  // Main tier and 0x21 in the High tier.
  out.push_back(
      static_cast<std::uint8_t>((merged.profile_space << 6) | (merged.tier << 5) | merged.profile));
  be::append_u32(out, merged.compatibility);
  be::append_u16(out, static_cast<std::uint16_t>(merged.constraints >> 32));
  be::append_u32(out, static_cast<std::uint32_t>(merged.constraints));
  out.push_back(merged.level);
  // The ones in the upper bits here and in the next four bytes are reserved bits that the format
  // wants set.
  be::append_u16(out, static_cast<std::uint16_t>(0xF000 | segmentation));
  out.push_back(static_cast<std::uint8_t>(0xFC | parallelism));
  out.push_back(static_cast<std::uint8_t>(0xFC | first->chroma_format));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (first->bit_depth_luma - 8)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (first->bit_depth_chroma - 8)));
  be::append_u16(out, 0);  // average frame rate: not stated
  // The top two bits, constant frame rate, stay 0. One temporal layer with nesting and four-byte
  // lengths gives 8 + 4 + 3 = 0x0F. The layer number is at most 7, so it fits its three bits.
  out.push_back(static_cast<std::uint8_t>(
      (temporal_layers << 3) | (first->temporal_id_nesting ? 4u : 0u) | (length_size - 1)));
  const std::pair<unsigned, const std::vector<Bytes>*> arrays[] = {
      {kVps, &vps}, {kSps, &sps}, {kPps, &pps}};
  std::uint8_t array_count = 0;
  for (const auto& [type, sets] : arrays)
    if (!sets->empty()) ++array_count;
  out.push_back(array_count);
  for (const auto& [type, sets] : arrays) {
    if (sets->empty()) continue;
    // Counts and sizes are stored in 16 bits; a larger one fails the whole record, as a cut-off
    // value would put every later set out of place.
    if (sets->size() > 0xFFFF) return std::nullopt;
    // The sets are in the samples too: the array is not marked complete.
    out.push_back(static_cast<std::uint8_t>(type));
    be::append_u16(out, static_cast<std::uint16_t>(sets->size()));
    for (const Bytes& set : *sets) {
      if (set.size() > 0xFFFF) return std::nullopt;
      be::append_u16(out, static_cast<std::uint16_t>(set.size()));
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  return out;
}

namespace h265 {
// The whole set has to read well: damage after the timing also gives none, even though the timing
// itself had been read.
std::optional<StreamTiming> sps_timing(ByteView sps_unit) {
  const auto info = read_hevc_stream_info(sps_unit);
  return info ? info->timing : std::nullopt;
}
}  // namespace h265

// ---------------------------------------------------------------------------------------------
H265Parser::H265Parser(const VideoFormat& format) : length_size_(format.nal_length_size) {
  for (const Bytes& nal : format.parameter_sets)
    learn(nal.data(), nal.size());
}

// True once some picture set has its sequence set as well, the least needed for any slice to pass
// inspect_slice.
bool H265Parser::usable() const {
  return std::any_of(pps_.begin(), pps_.end(),
                     [&](const auto& pps) { return pps && sps_[pps->sps_id].has_value(); });
}

bool H265Parser::vcl_header(std::uint8_t first_header_byte) const {
  return ((first_header_byte >> 1) & 0x3F) < 32;
}

// A later set with the same id replaces the earlier one. Sets may arrive in any order, because a
// picture set is stored even if its sequence set is still unknown; the lookups test for both.
// Other unit types and unreadable sets leave the tables as they were.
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
  // The six-bit layer id straddles the two bytes: one bit from the first, five from the second.
  // The bytes 0x42 0x01 read as type 33, layer 0, temporal id plus one of 1.
  const unsigned layer = ((nal[0] & 1u) << 5) | (nal[1] >> 3);
  const unsigned tid_plus1 = nal[1] & 7u;
  // Stricter than stored_header_valid: only the base layer is taken, and the unspecified types
  // from 48 up are refused below.
  if (layer != 0 || tid_plus1 == 0) return false;
  return type <= 9 || (type >= 16 && type <= 21) || (type >= kVps && type <= kSuffixSei);
}

std::optional<NalUnit> H265Parser::inspect(const std::uint8_t* nal, std::size_t available,
                                           std::uint64_t nal_size) const {
  // Bytes past the end of the unit belong to whatever follows, so the view is cut to the unit's
  // own size. If fewer bytes than that are at hand, whole is false, and the types that must be
  // checked to their end are refused.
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
      // The header and the 16 bits before the marker put it at byte 4. Emulation prevention cannot
      // move it, since an extra byte is inserted only before values 0 to 3. The front of the unit
      // is enough for this test.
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
      // A picture set counts only if its sequence set is already learned, so sequence sets have to
      // be learned first for their picture sets to pass.
      if (!pps || !sps_[pps->sps_id]) return std::nullopt;
      unit.starts_access_unit = true;
      unit.parameter_set = true;
      return unit;
    }
    case kAccessUnitDelimiter:
      // One payload byte: three bits of picture type, then the stop bit and four zeros. 0x50 (type
      // 2) passes, as its low five bits are 0x10.
      if (nal_size != 3 || available < 3 || (nal[2] & 0x1F) != 0x10) return std::nullopt;
      unit.starts_access_unit = true;
      unit.access_unit_delimiter = true;
      return unit;
    case kEndOfSequence:
    case kEndOfBitstream:
      // These units are a bare header with no payload.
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
      // The header test and the cases above leave only types 0 to 9 and 16 to 21 for this branch.
      return inspect_slice(unit, irap, nal, available);
  }
}

// Passes if any known sequence set has enough sub-layers; with a single set of one sub-layer only
// id 0 passes. Before any set is known every id is allowed, as there is nothing to compare with.
// inspect_slice repeats the test against the slice's own set.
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
  // The range test must come before the table lookup that follows.
  if (!r.ok() || unit.pps_id > kMaxPpsId) return std::nullopt;
  const auto& pps = pps_[unit.pps_id];
  if (!pps || !sps_[pps->sps_id]) return std::nullopt;
  const HevcSps& sps = *sps_[pps->sps_id];
  if (unit.temporal_id >= sps.max_sub_layers) return std::nullopt;
  bool dependent = false;
  if (!unit.first_in_picture) {
    if (pps->dependent_slice_segments_enabled) dependent = r.flag();
    // The first segment has no address because it starts at block 0, so a later one giving 0 is
    // refused. The field is as wide as the block count needs: 9 bits for 510 blocks. A picture of
    // one block has a 0-bit address and thus cannot have a second segment.
    const std::uint32_t address = r.bits(ceil_log2(sps.pic_size_in_ctbs));
    if (address == 0 || address >= sps.pic_size_in_ctbs) return std::nullopt;
  }
  // A dependent segment takes these fields from the slice before it and does not carry them, so
  // its unit's poc_lsb is not set here.
  if (!dependent) {
    r.skip(pps->num_extra_slice_header_bits);
    const std::uint32_t slice_type = r.ue();
    // Type 2 is an intra slice, the only kind a random-access picture of the base layer may hold.
    if (slice_type > 2 || (irap && slice_type != 2)) return std::nullopt;
    if (pps->output_flag_present) r.skip(1);
    if (sps.separate_colour_plane && r.bits(2) > 2) return std::nullopt;
    // IDR pictures carry no order count bits; picture_order takes theirs as 0.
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
  // IDR and BLA pictures (16 to 18) start a period wherever they stand, a CRA picture only as the
  // first picture or after an end of sequence. A CRA picture keeps its low bits, so one with lsb 5
  // starts its period at count 5.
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
  // Even types up to 14 are pictures that others of their sub-layer do not refer to. These,
  // leading pictures and higher sub-layers may be dropped from a stream, so the next count must
  // not be based on them.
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
  // One instance lasts for the rest of the program, so the codec pointer that parse_hvcc puts in a
  // format stays valid.
  static const H265Codec codec;
  return codec;
}

}  // namespace norvante::codecs
