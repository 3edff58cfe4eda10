// FLAC in MP4 ('fLaC' with its 'dfLa' box holding the stream information). A frame opens with the
// sync code 0xFFF8 or 0xFFF9 and a header protected by a CRC-8; it does not say its length. The
// reader walks its subframes (constant, verbatim, fixed and linear prediction, with their Rice
// coded residuals) to the byte after the last one, where the frame's CRC-16 must hold: a frame is
// taken only where both checks hold and its header agrees with the stream information.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/codec.h"

namespace norvante::codecs {

// The fields of the stream information that frames depend on.
struct FlacStreamInfo {
  unsigned max_block = 0;  // samples per channel in a frame
  std::uint32_t sample_rate = 0;
  unsigned channels = 0;
  unsigned bits_per_sample = 0;
};

// The stream information from a 'dfLa' box's body (version and flags first); none when it is
// short or out of range.
std::optional<FlacStreamInfo> parse_flac_stream_info(ByteView dfla);

class FlacFrameReader final : public SoundFrameReader {
 public:
  explicit FlacFrameReader(const FlacStreamInfo& info);
  // The frame's size; 0 when the bytes are not a whole frame of the stream. A frame whose header
  // checks out but whose subframes run past the bytes given (fewer than the largest frame, so the
  // data ends there) is claimed one byte longer than them; strict, it is 0.
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict) override;
  std::size_t max_frame_bytes() const override { return max_frame_bytes_; }

 private:
  FlacStreamInfo info_;
  std::size_t max_frame_bytes_;
};

const SoundCodec& flac_codec();

}  // namespace norvante::codecs
