// Uncompressed sound (PCM) in QuickTime and ISO files: the bytes of one frame (a sample of every
// channel) by the sample entry's code and version.
#pragma once

#include <array>
#include <cstdint>

#include "codecs/codec.h"
#include "isobmff/fourcc.h"

namespace norvante::codecs {

inline constexpr std::array<FourCC, 11> kPcmSampleEntries = {
    FourCC("sowt"), FourCC("twos"), FourCC("in24"), FourCC("in32"), FourCC("fl32"), FourCC("fl64"),
    FourCC("lpcm"), FourCC("raw "), FourCC("ulaw"), FourCC("alaw"), FourCC("ipcm")};

// Bytes of one PCM frame by the sample entry (header included, at least 36 bytes); 0 when the
// entry does not say.
std::uint32_t pcm_bytes_per_frame(ByteView sample_entry);

const SoundCodec& pcm_codec();

}  // namespace norvante::codecs
