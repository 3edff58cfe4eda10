// An H.264 stream made in code for the codec and deep-walk tests: the parameter sets of a real
// x264 clip, and slices, pictures and configurations built from them.
#pragma once

#include <cstdint>

#include "codecs/h264/h264.h"
#include "repair/walk/walker.h"
#include "support/test_support.h"

namespace norvante::testing {

using codecs::AvcSps;
using codecs::parse_avc_sps;
using codecs::parse_avcc;

// An H.264 stream's parameter sets as x264 wrote them for a 160x120 clip (High profile,
// picture order count type 0): the avcC record of its sample description.
inline const Bytes kAvcC = {0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64, 0x00,
                            0x0b, 0xac, 0xd9, 0x42, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00, 0x00,
                            0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80,
                            0x01, 0x00, 0x06, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

// Bits written most significant first, with Exp-Golomb codes.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;)
      bit((value >> i) & 1u);
  }
  void ue(std::uint32_t value) {
    const std::uint64_t code = std::uint64_t{value} + 1;
    unsigned length = 0;
    while ((code >> length) > 1)
      ++length;
    bits(0, length);
    bits(static_cast<std::uint32_t>(code), length + 1);
  }
  // Ends with the trailing bits and returns the bytes.
  Bytes finish() {
    bit(1);
    while (count_ % 8)
      bit(0);
    return std::move(bytes_);
  }

 private:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  std::uint64_t count_ = 0;
};

inline const AvcSps& test_sps() {
  static const AvcSps sps = *parse_avc_sps(ByteView(kAvcC).subspan(8, 25));
  return sps;
}

// A slice NAL unit (header byte included) of the test stream with a body of filler bytes.
inline Bytes avc_slice(bool idr, std::uint32_t first_mb, std::uint32_t slice_type,
                       std::uint32_t poc_lsb, std::uint32_t pps_id = 0, std::size_t body = 40,
                       std::uint8_t ref_idc = 3) {
  BitWriter w;
  w.ue(first_mb);
  w.ue(slice_type);
  w.ue(pps_id);
  w.bits(0, test_sps().log2_max_frame_num);  // frame_num
  if (idr) w.ue(0);                          // idr_pic_id
  w.bits(poc_lsb, test_sps().log2_max_poc_lsb);
  Bytes nal = {static_cast<std::uint8_t>((ref_idc << 5) | (idr ? 5 : 1))};
  const Bytes header = w.finish();
  nal.insert(nal.end(), header.begin(), header.end());
  for (std::size_t i = 0; i < body; ++i)
    nal.push_back(static_cast<std::uint8_t>(0x11 + i % 200));
  return nal;
}

inline Bytes length_prefixed(const Bytes& nal) {
  return concat({u32(static_cast<std::uint32_t>(nal.size())), nal});
}

inline deep::WalkConfig avc_config() {
  deep::WalkConfig config;
  config.video = *parse_avcc(kAvcC);
  return config;
}

}  // namespace norvante::testing
