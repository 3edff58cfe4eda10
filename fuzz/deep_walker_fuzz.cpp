// libFuzzer entry point for deep repair's walker and the readers it relies on: codec records,
// parameter sets, the esds box and AAC frames. The first byte picks what the rest is walked as;
// some modes take a codec record or an esds from the input's head first.
#include <cstddef>
#include <cstdint>

#include "codecs/aac/aac.h"
#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/pcm/pcm.h"
#include "repair/deep/walk_config.h"
#include "repair/deep/walker.h"

namespace {

using namespace norvante;
using namespace norvante::deep;
using namespace norvante::codecs;

// x264's avcC for a 160x120 clip, and x265's VPS, SPS and PPS of one in an hvcC.
const Bytes kAvcC = {0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64, 0x00,
                     0x0b, 0xac, 0xd9, 0x42, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00, 0x00,
                     0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80,
                     0x01, 0x00, 0x06, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const Bytes kHvcC = {
    0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1e, 0xf0, 0x00, 0xfc,
    0xfd, 0xf8, 0xf8, 0x00, 0x00, 0x0f, 0x03, 0xa0, 0x00, 0x01, 0x00, 0x18, 0x40, 0x01, 0x0c, 0x01,
    0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00,
    0x1e, 0x95, 0x98, 0x09, 0xa1, 0x00, 0x01, 0x00, 0x29, 0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00,
    0x03, 0x00, 0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x1e, 0xa0, 0x14, 0x20, 0x79, 0x65,
    0x95, 0x9a, 0x49, 0x32, 0xbc, 0x05, 0xa0, 0x20, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03,
    0x03, 0x21, 0xa2, 0x00, 0x01, 0x00, 0x07, 0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40};
const Bytes kAacMono = {0x12, 0x08};  // AAC LC, 44100 Hz, one channel

codecs::SoundFormat aac(const Bytes& config) {
  codecs::SoundFormat sound;
  sound.codec = &codecs::aac_codec();
  sound.decoder_config = config;
  sound.channels = 1;
  return sound;
}

// Takes a record whose length is the input's next two bytes off the front of rest.
std::optional<ByteView> take_record(ByteView& rest) {
  if (rest.size() < 2) return std::nullopt;
  const std::size_t length = std::min<std::size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
  const ByteView record = rest.subspan(2, length);
  rest = rest.subspan(2 + length);
  return record;
}

// What every walk must give, whatever the bytes: samples inside the range, in order, not
// overlapping, and a count of skipped bytes that adds up.
void check(const WalkResult& result, std::uint64_t size) {
  std::uint64_t recovered = 0;
  std::uint64_t video_end = 0;
  for (const VideoSample& s : result.video) {
    if (s.size == 0 || s.offset < video_end || s.offset + s.size > size) __builtin_trap();
    video_end = s.offset + s.size;
    recovered += s.size;
  }
  std::uint64_t sound_end = 0;
  for (const SoundSample& s : result.sound) {
    if (s.size == 0 || s.offset < sound_end || s.offset + s.size > size) __builtin_trap();
    sound_end = s.offset + s.size;
    recovered += s.size;
  }
  if (recovered > size || result.skipped_bytes != size - recovered) __builtin_trap();
  const auto offsets = composition_offsets(result.video);
  if (offsets.first.size() != result.video.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);
  WalkConfig config;
  config.video = *parse_avcc(kAvcC);
  switch (mode % 6) {
    case 0:
      break;
    case 1:
      config.sounds = {aac(kAacMono)};
      break;
    case 2: {
      codecs::SoundFormat pcm;
      pcm.codec = &codecs::pcm_codec();
      pcm.bytes_per_frame = 1 + mode / 64;
      pcm.chunk_bytes = {2048, 4096, 2048, 1000};
      config.sounds = {pcm};
      config.sound_first = (mode & 8) != 0;
      break;
    }
    case 3:
      config.video = *parse_hvcc(kHvcC);
      config.sounds = {aac(kAacMono)};
      config.largest_video_sample = 4096;
      break;
    case 4: {
      const auto record = take_record(rest);
      if (!record) return 0;
      const auto format = (mode & 0x10) ? parse_hvcc(*record) : parse_avcc(*record);
      if (!format) return 0;
      for (const Bytes& nal : format->parameter_sets) {
        parse_avc_sps(nal);
        parse_avc_pps(nal);
        parse_hevc_sps(nal);
        parse_hevc_pps(nal);
      }
      config.video = *format;
      break;
    }
    default: {
      const auto record = take_record(rest);
      if (!record) return 0;
      const auto asc = parse_esds_config(*record);
      config.sounds = {aac(asc ? *asc : Bytes(record->begin(), record->end()))};
      break;
    }
  }
  const MemorySource source(rest);
  check(walk_media(source, 0, rest.size(), config), rest.size());
  return 0;
}
