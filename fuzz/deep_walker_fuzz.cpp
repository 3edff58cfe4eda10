// libFuzzer entry point for deep repair's walker, its recognizers (NAL units, pictures, sound
// frames, PCM runs, sound stepped over) and the readers they rely on: codec records, parameter
// sets, the esds box, AAC, MP3, ALAC, AC-3, E-AC-3 and FLAC frames, ProRes and JPEG pictures,
// several sound tracks, two video tracks of one coding told apart by the interleave, an H.265
// track beside one of H.264, sound alone, pieces of long recordings with PCM or Opus, and movie
// fragments (the moof reader and the recovery of a fragmented recording, whose sample checks use
// the same recognizers).
// The first byte picks what the rest is walked as; some modes take a codec record or an esds from
// the input's head first.
#include <cstddef>
#include <cstdint>

#include "codecs/aac/aac.h"
#include "codecs/ac3/ac3.h"
#include "codecs/alac/alac.h"
#include "codecs/flac/flac.h"
#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/mjpeg/mjpeg.h"
#include "codecs/mp3/mp3.h"
#include "codecs/mpeg4_descriptor.h"
#include "codecs/opus/opus.h"
#include "codecs/pcm/pcm.h"
#include "codecs/prores/prores.h"
#include "isobmff/fragments.h"
#include "repair/deep/fragments.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"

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
const Bytes kAacMono = {0x12, 0x08};    // AAC LC, 44100 Hz, one channel
const Bytes kAacStereo = {0x11, 0x90};  // AAC LC, 48000 Hz, two channels
// ffmpeg's AC-3 and E-AC-3 configurations for mono sound at 48 kHz, and its FLAC stream
// information for 16-bit mono sound at 48 kHz in blocks of 4608 samples.
const Bytes kDac3 = {0x10, 0x08, 0xc0};
const Bytes kDec3 = {0x03, 0x00, 0x20, 0x02, 0x00};
const Bytes kDfla = {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x22, 0x12, 0x00, 0x12,
                     0x00, 0x00, 0x02, 0x55, 0x00, 0x04, 0xff, 0x0b, 0xb8, 0x00, 0xf0,
                     0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
// ffmpeg's ALAC configuration for 16-bit sound: frame length 4096, pb 40, mb 10, kb 14.
Bytes alac_config(std::uint8_t channels) {
  return {0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x28, 0x0a, 0x0e, channels, 0x00, 0xff,
          0x00, 0x00, 0x20, 0x04, 0x00, 0x0a, 0xc4, 0x40, 0x00, 0x00,     0xac, 0x44};
}

codecs::SoundFormat coded(const codecs::SoundCodec& codec, Bytes config, unsigned channels,
                          std::uint32_t sample_rate) {
  codecs::SoundFormat sound;
  sound.codec = &codec;
  sound.decoder_config = std::move(config);
  sound.channels = channels;
  sound.sample_rate = sample_rate;
  return sound;
}

codecs::VideoFormat pictures(const codecs::VideoCodec& codec, std::uint16_t width,
                             std::uint16_t height) {
  codecs::VideoFormat video;
  video.codec = &codec;
  video.width = width;
  video.height = height;
  return video;
}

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
  // A second video track's pictures: in order, and none of them one of the first track's.
  for (const VideoSampleList& list : result.more_videos) {
    std::uint64_t end = 0;
    auto first = result.video.begin();
    for (const VideoSample& s : list) {
      if (s.size == 0 || s.offset < end || s.offset + s.size > size) __builtin_trap();
      while (first != result.video.end() && first->offset + first->size <= s.offset)
        ++first;
      if (first != result.video.end() && first->offset < s.offset + s.size) __builtin_trap();
      end = s.offset + s.size;
      recovered += s.size;
    }
  }
  std::uint64_t sound_end = 0;
  for (const SoundSample& s : result.sound) {
    if (s.size == 0 || s.offset < sound_end || s.offset + s.size > size) __builtin_trap();
    sound_end = s.offset + s.size;
    recovered += s.size;
  }
  // Timed data stepped over: in order, inside the range.
  std::uint64_t data_end = 0;
  for (const SoundSample& s : result.data) {
    if (s.offset < data_end || s.offset + s.size > size) __builtin_trap();
    data_end = s.offset + s.size;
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
  switch (mode % 13) {
    case 0:
      // Two video tracks of one coding with AAC between them, in the interleave ffmpeg writes:
      // the first track after the start and after sound, the second after the first.
      if (mode & 0x40) {
        config.more_videos = {config.video};
        config.interleave.next_after = {0, 0, 1, VideoInterleave::kVaries};
        config.interleave.samples_per_chunk = {1u + (mode >> 7), 1};
        config.sounds = {aac(kAacMono)};
      }
      break;
    case 1:
      config.sounds = {aac(kAacMono)};
      // Sound alone.
      if (mode & 0x80) config.video = {};
      // Tracks of timed data between the media: telemetry items, timed text, samples of one size.
      if (mode & 0x40) {
        DataFormat klv;
        klv.framing = DataFormat::Framing::kKeyLengthValue;
        DataFormat text;
        text.framing = DataFormat::Framing::kLengthPrefixed;
        text.samples_per_chunk = 3;
        DataFormat constant;
        constant.framing = DataFormat::Framing::kConstantSize;
        constant.sample_size = 1 + (mode & 0x20);
        constant.samples_per_chunk = 64;
        config.data = {klv, text, constant};
      }
      break;
    case 2: {
      codecs::SoundFormat pcm;
      pcm.codec = &codecs::pcm_codec();
      pcm.bytes_per_frame = 1 + mode / 64;
      pcm.chunk_bytes = {2048, 4096, 2048, 1000};
      config.sounds = {pcm};
      config.sound_first = (mode & 8) != 0;
      // Sound alone: runs of the reference's chunk sizes one after another.
      if (mode & 0x20) config.video = {};
      break;
    }
    case 3:
      config.video = *parse_hvcc(kHvcC);
      config.sounds = {aac(kAacMono)};
      config.largest_video_sample = 4096;
      // A second video track of another coding, walked by its own recognizer.
      if (mode & 0x40) config.more_videos = {*parse_avcc(kAvcC)};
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
      // A piece of a long recording with its own record: PCM or Opus between the pictures, and
      // the reference's largest picture known, as deep repair walks it.
      if (mode & 0x20) {
        codecs::SoundFormat pcm;
        pcm.codec = &codecs::pcm_codec();
        pcm.bytes_per_frame = 2;
        pcm.chunk_bytes = {1920, 3840};
        config.sounds = {pcm};
        config.largest_video_sample = 16384;
      } else if (mode & 0x40) {
        config.sounds = {coded(codecs::opus_codec(), {}, 1, 48000)};
        config.undelimited_chunk_bound = 8192;
        config.largest_video_sample = 16384;
      }
      break;
    }
    case 5: {
      const auto record = take_record(rest);
      if (!record) return 0;
      const auto asc = parse_esds_config(*record);
      esds_object_type(*record);
      config.sounds = {aac(asc ? *asc : Bytes(record->begin(), record->end()))};
      break;
    }
    case 6:
      // MP3, AC-3, E-AC-3 or FLAC by the mode's upper part.
      switch (mode / 13 % 4) {
        case 0:
          config.sounds = {coded(codecs::mp3_codec(), {}, 2, (mode & 0x10) ? 48000 : 44100)};
          break;
        case 1:
          config.sounds = {coded(codecs::ac3_codec(), kDac3, 1, 48000)};
          break;
        case 2:
          config.sounds = {coded(codecs::eac3_codec(), kDec3, 1, 48000)};
          break;
        default:
          config.sounds = {coded(codecs::flac_codec(), kDfla, 1, 48000)};
          break;
      }
      break;
    case 7: {
      // An ALAC configuration from the input when it says so, else ffmpeg's.
      Bytes alac = alac_config((mode & 0x10) ? 2 : 1);
      if (mode & 0x20) {
        const auto record = take_record(rest);
        if (!record) return 0;
        alac.assign(record->begin(), record->end());
        if (!parse_alac_config(alac)) return 0;
      }
      config.sounds = {coded(codecs::alac_codec(), alac, (mode & 0x10) ? 2 : 1, 44100)};
      break;
    }
    case 8:
      config.video = pictures(codecs::prores_codec(), 160, 120);
      config.sounds = {coded(codecs::pcm_codec(), {}, 1, 48000)};
      config.sounds[0].bytes_per_frame = 2;
      config.sounds[0].chunk_bytes = {4096, 2048};
      break;
    case 9:
      config.video = pictures(codecs::mjpeg_codec(), (mode & 0x10) ? 0 : 160, 120);
      config.sounds = {aac(kAacMono)};
      break;
    case 10:
      // Two sound tracks of one coding and one of another, placed by their timing.
      config.sounds = {coded(codecs::aac_codec(), kAacStereo, 2, 48000), aac(kAacMono),
                       coded(codecs::mp3_codec(), {}, 2, 44100)};
      config.paces = {{1024, 48000, -1024}, {1024, 44100, -1024}, {1152, 44100, 0}};
      break;
    case 11:
      config.sounds = {coded(codecs::opus_codec(), {}, 1, 48000)};
      config.undelimited_chunk_bound = 1 + (mode & 0xF0) * 16;
      config.start_at_keyframe = (mode & 0x08) != 0;
      break;
    default: {
      // The input as a fragmented recording: its fragment headers read on their own, then the
      // whole recovery.
      const std::vector<TrackExtends> defaults = {{1, 1, 512, 0, 0x10000}, {2, 1, 1024, 0, 0}};
      for (std::uint64_t moof : find_movie_fragments(MemorySource(rest), rest.size()))
        read_movie_fragment(rest.subspan(moof), moof, defaults);
      config.sounds = {aac(kAacMono)};
      FragmentTracks tracks{1, {2}, defaults};
      const MemorySource source(rest);
      const FragmentRecovery recovery = recover_fragments(source, rest.size(), config, tracks);
      if (recovery.video_timing.size() != recovery.found.video.size() ||
          recovery.sound_timing.size() != recovery.found.sound.size())
        __builtin_trap();
      std::uint64_t end = 0;
      for (const VideoSample& v : recovery.found.video) {
        if (v.offset < end || v.offset + v.size > rest.size()) __builtin_trap();
        end = v.offset + v.size;
      }
      return 0;
    }
  }
  const MemorySource source(rest);
  check(walk_media(source, 0, rest.size(), config), rest.size());
  return 0;
}
