// The MPEG-4 elementary-stream descriptor (the esds box of an mp4a sample entry, ISO/IEC 14496-1
// descriptors): the objectTypeIndication that names the coding inside (AAC, MP3, ...) and the
// DecoderSpecificInfo a decoder is set up with. Shared by the sound codecs carried in mp4a.
// Nothing here throws: malformed or truncated descriptors give none.
#pragma once

#include <cstdint>
#include <optional>

#include "io/bytes.h"

namespace norvante::codecs {

// The objectTypeIndication of the decoder configuration inside an esds payload (the box body),
// whatever coding it names (0x40 MPEG-4 audio, 0x6B MPEG-1 audio, ...); none when there is none.
std::optional<std::uint8_t> esds_object_type(ByteView payload);
// The first non-empty DecoderSpecificInfo of the decoder configuration inside an esds payload;
// none when there is none or a descriptor on the way runs past its container.
std::optional<Bytes> esds_decoder_specific_info(ByteView payload);

}  // namespace norvante::codecs
