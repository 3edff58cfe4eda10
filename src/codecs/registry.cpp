/*
 * Maps four-character sample-entry codes to the codecs that read them, and reads a track's format
 * through that map. The table is built once, on the first call of built_in(), and handed out as
 * const. A read takes the code from bytes 4 to 7 of the entry, behind its 32-bit box size. Video
 * then asks the first codec listed under the code, while sound asks the listed codecs in turn
 * until one recognises the entry. The defaults a PictureCodec has for its format and its NAL scan
 * stand here too.
 */
#include "codecs/registry.h"

#include "codecs/aac/aac.h"
#include "codecs/ac3/ac3.h"
#include "codecs/alac/alac.h"
#include "codecs/flac/flac.h"
#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/mjpeg/mjpeg.h"
#include "codecs/mp3/mp3.h"
#include "codecs/opus/opus.h"
#include "codecs/pcm/pcm.h"
#include "codecs/prores/prores.h"
#include "isobmff/track.h"

namespace norvante::codecs {

namespace {

CodecRegistry make_built_in() {
  CodecRegistry registry;
  // The order of the add calls is the order of lookup, which matters for a code that is added
  // twice, as mp4a is.
  registry.add("avc1", h264_codec());
  registry.add("avc3", h264_codec());
  registry.add("hvc1", h265_codec());
  registry.add("hev1", h265_codec());
  for (const FourCC code : {FourCC("apco"), FourCC("apcs"), FourCC("apcn"), FourCC("apch"),
                            FourCC("ap4h"), FourCC("ap4x")})
    registry.add(code, prores_codec());
  registry.add("jpeg", mjpeg_codec());
  registry.add("mjpa", mjpeg_codec());
  // mp4a names AAC or MPEG audio by its decoder configuration: AAC is tried first.
  registry.add("mp4a", aac_codec());
  registry.add("mp4a", mp3_codec());
  registry.add(".mp3", mp3_codec());
  registry.add("alac", alac_codec());
  registry.add("Opus", opus_codec());
  registry.add("ac-3", ac3_codec());
  registry.add("ec-3", eac3_codec());
  registry.add("fLaC", flac_codec());
  for (const FourCC code : kPcmSampleEntries)
    registry.add(code, pcm_codec());
  return registry;
}

}  // namespace

const CodecRegistry& CodecRegistry::built_in() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const CodecRegistry registry = make_built_in();
  return registry;
}

const VideoCodec* CodecRegistry::video(FourCC code) const {
  // The first match wins, so a second video codec under the same code would not be reached.
  for (const auto& [entry, codec] : video_)
    if (entry == code) return codec;
  return nullptr;
}

std::vector<const SoundCodec*> CodecRegistry::sound(FourCC code) const {
  std::vector<const SoundCodec*> codecs;
  for (const auto& [entry, codec] : sound_)
    if (entry == code) codecs.push_back(codec);
  return codecs;
}

std::optional<VideoFormat> PictureCodec::read_format(ByteView sample_entry) const {
  // The size test comes before the reads at fixed offsets, which would run past the end of a
  // shorter entry.
  if (sample_entry.size() < kVisualEntryChildren) return std::nullopt;
  VideoFormat format;
  format.codec = this;
  format.width = be::read_u16(sample_entry.data() + kVisualEntryWidth);
  format.height = be::read_u16(sample_entry.data() + kVisualEntryHeight);
  return format;
}

const NalHeaderTable& PictureCodec::scan_headers() const {
  // Static, because the caller gets a reference that must outlive the call.
  static const NalHeaderTable kNothing{};
  return kNothing;
}

std::optional<VideoFormat> CodecRegistry::read_video_format(ByteView sample_entry) const {
  if (sample_entry.size() < kVisualEntryChildren) return std::nullopt;
  const VideoCodec* codec = video(FourCC::from_bytes(sample_entry.data() + 4));
  return codec ? codec->read_format(sample_entry) : std::nullopt;
}

std::optional<SoundFormat> CodecRegistry::read_sound_format(ByteView sample_entry) const {
  if (sample_entry.size() < kAudioEntryChildren[0]) return std::nullopt;
  for (const SoundCodec* codec : sound(FourCC::from_bytes(sample_entry.data() + 4)))
    if (auto format = codec->read_format(sample_entry)) return format;
  return std::nullopt;
}

}  // namespace norvante::codecs
