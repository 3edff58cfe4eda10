// Apple Lossless (ALAC, 'alac'): the decoder configuration from the sample entry's 'alac' box, and
// the length of a frame found by walking its syntax, element by element and through the adaptive
// Golomb-Rice coded residuals, to its end element.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "codecs/codec.h"

namespace norvante::codecs {

// The fields of the ALAC configuration that its frames depend on.
struct AlacConfig {
  std::uint32_t frame_length = 0;  // samples per frame of every channel
  unsigned bit_depth = 0;
  unsigned history_mult = 0;     // pb
  unsigned initial_history = 0;  // mb
  unsigned rice_limit = 0;       // kb
  unsigned channels = 0;
  std::uint32_t max_frame_bytes = 0;  // 0 when unknown
  std::uint32_t sample_rate = 0;
};

// The 24 bytes of configuration (after the 'alac' box's version and flags); none when they are
// short or out of range.
std::optional<AlacConfig> parse_alac_config(ByteView config);

class AlacFrameReader final : public SoundFrameReader {
 public:
  explicit AlacFrameReader(const AlacConfig& config);
  // The frame's size, or 0 when the bytes are not one whole frame of the configuration. Strict:
  // also the fields a compliant encoder leaves at their usual values.
  std::uint32_t frame_size(const std::uint8_t* data, std::size_t size, bool strict) override;
  std::size_t max_frame_bytes() const override { return max_frame_bytes_; }

 private:
  AlacConfig config_;
  std::size_t max_frame_bytes_;
};

const SoundCodec& alac_codec();

}  // namespace norvante::codecs
