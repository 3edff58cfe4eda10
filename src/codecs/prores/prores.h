// Apple ProRes (apco, apcs, apcn, apch, ap4h, ap4x): every sample is one intra-coded frame that
// opens with its own size and the tag 'icpf', then a frame header and one picture (two for
// interlaced frames), each picture opening with its own size.
#pragma once

#include <cstdint>

#include "codecs/codec.h"

namespace norvante::codecs {

// Bytes a frame's size and tag, its frame header's fixed fields and a picture header take: what
// frame_layout needs to see of a frame's front.
inline constexpr std::size_t kProresFrameFront = 8 + 20;

// What a frame's front says.
struct ProresFrameFront {
  std::uint32_t frame_size = 0;   // the whole sample
  std::uint32_t header_size = 0;  // the frame header after the size and tag
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool interlaced = false;
  bool top_field_first = false;      // interlaced: the first picture is the top field
  std::uint8_t chroma_format = 0;    // 2: 4:2:2, 3: 4:4:4
  std::uint8_t frame_rate_code = 0;  // 0: not stated
  std::uint8_t alpha_info = 0;       // 0: no alpha channel
};

// The picture rate a frame header's frame_rate_code states; none for 0 (not stated) and the
// reserved codes.
std::optional<StreamTiming> prores_frame_rate(std::uint8_t frame_rate_code);

// The frame front at data (at least kProresFrameFront bytes); none when the bytes are not one.
std::optional<ProresFrameFront> read_prores_front(const std::uint8_t* data, std::size_t size);

// Whether the frame at the start of data is whole and of the given picture size (0: any): its
// size when it is, 0 otherwise. data holds the frame's bytes, or fewer when the frame runs past
// them (then 0).
std::uint32_t whole_prores_frame(ByteView data, std::uint16_t width, std::uint16_t height);

const VideoCodec& prores_codec();

}  // namespace norvante::codecs
