// H.265 / HEVC (ITU-T H.265): parameter sets, the hvcC decoder configuration, the checks that
// tell a real NAL unit of a stream from other bytes, and picture order counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/codec.h"

namespace norvante::codecs {

// The fields of the parameter sets that slice headers and picture order counts need.
struct HevcSps {
  std::uint32_t id = 0;
  bool separate_colour_plane = false;
  std::uint32_t log2_max_poc_lsb = 4;
  std::uint32_t pic_size_in_ctbs = 0;
  std::uint32_t max_sub_layers = 1;  // a unit's temporal id is below it
  bool operator==(const HevcSps&) const = default;
};
struct HevcPps {
  std::uint32_t id = 0;
  std::uint32_t sps_id = 0;
  bool dependent_slice_segments_enabled = false;
  bool output_flag_present = false;
  std::uint32_t num_extra_slice_header_bits = 0;
  bool operator==(const HevcPps&) const = default;
};

// Each takes a whole NAL unit, header included, as stored (emulation prevention still in).
std::optional<HevcSps> parse_hevc_sps(ByteView nal);
std::optional<HevcPps> parse_hevc_pps(ByteView nal);
// The hvcC payload (the box body); none when it cannot be read.
std::optional<VideoFormat> parse_hvcc(ByteView payload);

// The general profile, tier and level of a parameter set.
struct HevcProfileTierLevel {
  std::uint8_t profile_space = 0;
  std::uint8_t tier = 0;
  std::uint8_t profile = 0;
  std::uint32_t compatibility = 0;  // the 32 profile compatibility flags
  std::uint64_t constraints = 0;    // the 48 bits of constraint indicator flags
  std::uint8_t level = 0;
};

// What a whole sequence parameter set says of the pictures: the fields a decoder configuration
// record and a sample entry are made of.
struct HevcStreamInfo {
  std::uint32_t sps_id = 0;
  HevcProfileTierLevel general;
  std::uint32_t max_sub_layers = 1;
  bool temporal_id_nesting = false;
  std::uint32_t chroma_format = 1;  // chroma_format_idc
  std::uint32_t bit_depth_luma = 8;
  std::uint32_t bit_depth_chroma = 8;
  std::uint32_t width = 0;  // the picture inside its conformance window, in luma samples
  std::uint32_t height = 0;
  // The VUI's min_spatial_segmentation_idc; none without a bitstream restriction.
  std::optional<std::uint32_t> min_spatial_segmentation;
  std::optional<StreamTiming> timing;  // a picture's duration, when the VUI states it
};
// Reads a whole sequence parameter set (header included, as stored): every field in its range up
// to the trailing bits (extensions of multi-layer and screen-content coding excepted, which are not
// read through); none otherwise.
std::optional<HevcStreamInfo> read_hevc_stream_info(ByteView nal);

// What a video parameter set says: its general profile, tier and level, its sub-layers, and the
// picture rate its timing states.
struct HevcVpsInfo {
  HevcProfileTierLevel general;
  std::uint32_t max_sub_layers = 1;
  std::optional<StreamTiming> timing;
};
std::optional<HevcVpsInfo> read_hevc_vps_info(ByteView nal);

// The hvcC payload an encoder writes for these parameter sets (header included, as stored), with
// length fields of length_size bytes: the profile, tier and level merged over the video and
// sequence parameter sets, one array of each kind. None when no sequence parameter set can be
// read.
std::optional<Bytes> make_hvcc(const std::vector<Bytes>& vps, const std::vector<Bytes>& sps,
                               const std::vector<Bytes>& pps, unsigned length_size);

namespace h265 {
// The picture rate the VUI timing of a sequence parameter set (header included) states; none
// without it or when the set cannot be read.
std::optional<StreamTiming> sps_timing(ByteView sps_unit);
}  // namespace h265

class H265Parser final : public NalParser {
 public:
  explicit H265Parser(const VideoFormat& format);
  bool usable() const override;
  unsigned length_size() const override { return length_size_; }
  bool vcl_header(std::uint8_t first_header_byte) const override;
  bool plausible_header(const std::uint8_t* nal, std::size_t available) const override;
  std::optional<NalUnit> inspect(const std::uint8_t* nal, std::size_t available,
                                 std::uint64_t nal_size) const override;
  void learn(const std::uint8_t* nal, std::size_t size) override;
  PictureOrder picture_order(const NalUnit& unit) override;
  void note_end_of_sequence() override { after_end_of_sequence_ = true; }

 private:
  std::optional<NalUnit> inspect_slice(NalUnit unit, bool irap, const std::uint8_t* nal,
                                       std::size_t available) const;
  // Whether some sequence parameter set known allows a unit of this temporal id (any does when
  // none is known yet).
  bool temporal_id_allowed(unsigned temporal_id) const;

  unsigned length_size_;
  std::array<std::optional<HevcSps>, 16> sps_{};
  std::array<std::optional<HevcPps>, 64> pps_{};
  // Picture order state.
  std::uint32_t period_ = 0;
  std::int64_t prev_msb_ = 0;
  std::int64_t prev_lsb_ = 0;
  bool seen_picture_ = false;
  bool after_end_of_sequence_ = false;
};

const VideoCodec& h265_codec();

}  // namespace norvante::codecs
