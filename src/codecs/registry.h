// The codec registry: sample-entry codes mapped to the codecs that read them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "codecs/codec.h"
#include "isobmff/fourcc.h"

namespace norvante::codecs {

class CodecRegistry {
 public:
  // Every codec built into the program: avc1/avc3 H.264, hvc1/hev1 H.265, the ProRes entries,
  // jpeg/mjpa Motion JPEG, mp4a AAC or MPEG audio, .mp3, alac, Opus, ac-3 AC-3, ec-3 E-AC-3,
  // fLaC FLAC, and the PCM entries of QuickTime and ISO files.
  static const CodecRegistry& built_in();

  // The video codec of a sample-entry code, or null.
  const VideoCodec* video(FourCC code) const;
  // The sound codecs registered for a code, in the order they are tried.
  std::vector<const SoundCodec*> sound(FourCC code) const;

  // The format of a sample entry (header included) read by the codec its code names; none when no
  // codec reads it.
  std::optional<VideoFormat> read_video_format(ByteView sample_entry) const;
  std::optional<SoundFormat> read_sound_format(ByteView sample_entry) const;

  void add(FourCC code, const VideoCodec& codec) { video_.emplace_back(code, &codec); }
  void add(FourCC code, const SoundCodec& codec) { sound_.emplace_back(code, &codec); }

 private:
  std::vector<std::pair<FourCC, const VideoCodec*>> video_;
  std::vector<std::pair<FourCC, const SoundCodec*>> sound_;
};

}  // namespace norvante::codecs
