// MPEG audio (MP3, and layers I and II) in MP4 ('mp4a' whose decoder configuration names MPEG-1
// or MPEG-2 audio, 0x6B or 0x69) and QuickTime ('.mp3'): every frame opens with a four-byte header
// whose bit rate, sample rate and padding give the frame's length.
#pragma once

#include <cstdint>
#include <optional>

#include "codecs/codec.h"

namespace norvante::codecs {

// What one frame header says.
struct MpegAudioHeader {
  unsigned version = 0;  // 1 (MPEG-1), 2 (MPEG-2) or 25 (MPEG-2.5)
  unsigned layer = 0;    // 1, 2 or 3
  std::uint32_t sample_rate = 0;
  unsigned channels = 0;
  std::uint32_t frame_bytes = 0;
};

// The header at data (four bytes at least); none when they are not a frame header with a bit
// rate (free-format frames are not measured).
std::optional<MpegAudioHeader> read_mpeg_audio_header(const std::uint8_t* data, std::size_t size);

const SoundCodec& mp3_codec();

}  // namespace norvante::codecs
