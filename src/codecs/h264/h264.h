// H.264 / AVC (ITU-T H.264): parameter sets, the avcC decoder configuration, the checks that tell
// a real NAL unit of a stream from other bytes, and picture order counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/codec.h"

namespace norvante::codecs {

// The fields of the parameter sets that slice headers and picture order counts need.
struct AvcSps {
  std::uint32_t id = 0;
  bool separate_colour_plane = false;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t poc_type = 0;
  std::uint32_t log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  std::int32_t offset_for_non_ref_pic = 0;
  std::int32_t offset_for_top_to_bottom_field = 0;
  std::vector<std::int32_t> offset_for_ref_frame;
  bool frame_mbs_only = true;
  std::uint32_t pic_size_in_mbs = 0;  // macroblocks of a frame
  bool operator==(const AvcSps&) const = default;
};
struct AvcPps {
  std::uint32_t id = 0;
  std::uint32_t sps_id = 0;
  bool bottom_field_pic_order_in_frame_present = false;
  bool operator==(const AvcPps&) const = default;
};

// Each takes a whole NAL unit, header included, as stored (emulation prevention still in).
std::optional<AvcSps> parse_avc_sps(ByteView nal);
std::optional<AvcPps> parse_avc_pps(ByteView nal);
// Whether a whole picture parameter set holds every field in its range up to its trailing bits
// (bytes of another coding, such as an H.265 slice whose header reads as one, do not).
bool avc_pps_well_formed(ByteView nal);
// The avcC payload (the box body); none when it cannot be read.
std::optional<VideoFormat> parse_avcc(ByteView payload);

// What a whole sequence parameter set says of the pictures: the fields a decoder configuration
// record and a sample entry are made of.
struct AvcStreamInfo {
  std::uint32_t sps_id = 0;
  std::uint8_t profile = 0;        // profile_idc
  std::uint8_t compatibility = 0;  // the byte of constraint flags after it
  std::uint8_t level = 0;
  std::uint32_t chroma_format = 1;  // chroma_format_idc
  std::uint32_t bit_depth_luma = 8;
  std::uint32_t bit_depth_chroma = 8;
  std::uint32_t width = 0;  // the picture after its cropping, in luma samples
  std::uint32_t height = 0;
  std::optional<StreamTiming> timing;  // a frame's duration, when the VUI states the timing
};
// Whether the first bytes of a unit (header included) can open a sequence parameter set: its
// header, a profile and a level the standard defines, and the reserved constraint bits clear. The
// cheap test before a set is read whole.
bool avc_sps_front_plausible(const std::uint8_t* nal, std::size_t available);
// Reads a whole sequence parameter set (header included, as stored): every field in its range and
// the trailing bits right after the last; none otherwise.
std::optional<AvcStreamInfo> read_avc_stream_info(ByteView nal);
// The avcC payload an encoder writes for these parameter sets (header included, as stored), with
// length fields of length_size bytes; the first set of sps gives the profile, level and, for the
// High profiles, the chroma format and bit depths. None when that set cannot be read.
std::optional<Bytes> make_avcc(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps,
                               unsigned length_size);

namespace h264 {
// The picture rate the VUI timing of a sequence parameter set (header included) states: a frame
// lasts two ticks. None when the set states no timing or cannot be read.
std::optional<StreamTiming> sps_timing(ByteView sps_unit);
}  // namespace h264

class H264Parser final : public NalParser {
 public:
  explicit H264Parser(const VideoFormat& format);
  bool usable() const override;
  unsigned length_size() const override { return length_size_; }
  bool vcl_header(std::uint8_t first_header_byte) const override;
  bool plausible_header(const std::uint8_t* nal, std::size_t available) const override;
  std::optional<NalUnit> inspect(const std::uint8_t* nal, std::size_t available,
                                 std::uint64_t nal_size) const override;
  void learn(const std::uint8_t* nal, std::size_t size) override;
  PictureOrder picture_order(const NalUnit& unit) override;
  void note_end_of_sequence() override {}

 private:
  std::optional<NalUnit> inspect_slice(NalUnit unit, const std::uint8_t* nal,
                                       std::size_t available) const;

  unsigned length_size_;
  std::array<std::optional<AvcSps>, 32> sps_{};
  std::array<std::optional<AvcPps>, 256> pps_{};
  // Picture order state.
  std::uint32_t period_ = 0;
  std::int64_t prev_msb_ = 0;
  std::int64_t prev_lsb_ = 0;
  std::int64_t prev_frame_num_ = 0;
  std::int64_t prev_frame_num_offset_ = 0;
};

const VideoCodec& h264_codec();

}  // namespace norvante::codecs
