// Motion JPEG (jpeg, mjpa): every sample is one JPEG picture from its start-of-image marker to its
// end-of-image marker, the segments between measured by their own lengths and the entropy-coded
// data by the markers that end it. An mjpa sample may hold a second field, which the first one's
// 'mjpg' application segment places.
#pragma once

#include <cstdint>

#include "codecs/codec.h"

namespace norvante::codecs {

// Bytes the cheap test looks at: the start-of-image marker and the next marker.
inline constexpr std::size_t kJpegFront = 4;

// Whether the picture at the start of data is whole and of the given width (0: any) with the
// given height or half of it (a field): its size when it is, 0 otherwise. data holds the picture's
// bytes, or fewer when it runs past them (then 0).
std::uint32_t whole_jpeg_picture(ByteView data, std::uint16_t width, std::uint16_t height);

// What a picture's frame header (its start-of-frame segment) says.
struct JpegFrame {
  std::uint16_t width = 0;
  std::uint16_t height = 0;  // the lines of this picture (of one field, for a field)
  std::uint8_t components = 0;
};
// The frame header of the picture that starts at data with its start-of-image marker, found by the
// lengths of the segments before it; none when the bytes are not such a picture's front.
std::optional<JpegFrame> read_jpeg_frame(ByteView data);

const VideoCodec& mjpeg_codec();

}  // namespace norvante::codecs
