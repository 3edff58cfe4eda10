// The samples a deep walk finds, and the lists that hold millions of them compactly: each sample
// is a packed record of variable-length integers (samples/record_list.h), its position as the
// distance from the end of the sample before it (a byte for samples that follow each other), its
// size, and what else it carries as differences from the sample before.
#pragma once

#include <cstdint>

#include "repair/samples/record_list.h"

namespace norvante::deep {

struct VideoSample {
  std::uint64_t offset = 0;  // position in the damaged file
  std::uint32_t size = 0;
  bool keyframe = false;
  std::uint32_t period = 0;  // pictures of one period share a picture order count origin
  std::int64_t order = 0;    // picture order count inside its period
};
// Coded sound: one frame per entry. PCM: one run of whole frames per entry.
struct SoundSample {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t track = 0;  // index into WalkConfig::sounds
};

struct VideoSampleCoding {
  using Value = VideoSample;
  struct State {
    std::uint64_t end = 0;  // of the sample before (modulo 2^64)
    std::uint32_t period = 0;
    std::int64_t order = 0;
  };
  static std::uint8_t* put(std::uint8_t* p, const VideoSample& s, State& state) {
    p = packed::put_varint(p, packed::zigzag(s.offset - state.end));
    p = packed::put_varint(p, (std::uint64_t{s.size} << 1) | (s.keyframe ? 1u : 0u));
    p = packed::put_varint(p, packed::zigzag(std::uint64_t{s.period} - state.period));
    p = packed::put_varint(p, packed::zigzag(static_cast<std::uint64_t>(s.order) -
                                             static_cast<std::uint64_t>(state.order)));
    state = {s.offset + s.size, s.period, s.order};
    return p;
  }
  static VideoSample get(PackedRecords::Reader& reader, State& state) {
    VideoSample s;
    s.offset = state.end + packed::unzigzag(reader.varint());
    const std::uint64_t size_and_key = reader.varint();
    s.size = static_cast<std::uint32_t>(size_and_key >> 1);
    s.keyframe = (size_and_key & 1) != 0;
    s.period = static_cast<std::uint32_t>(state.period + packed::unzigzag(reader.varint()));
    s.order = static_cast<std::int64_t>(static_cast<std::uint64_t>(state.order) +
                                        packed::unzigzag(reader.varint()));
    state = {s.offset + s.size, s.period, s.order};
    return s;
  }
};

struct SoundSampleCoding {
  using Value = SoundSample;
  struct State {
    std::uint64_t end = 0;  // of the sample before (modulo 2^64)
  };
  static std::uint8_t* put(std::uint8_t* p, const SoundSample& s, State& state) {
    p = packed::put_varint(p, packed::zigzag(s.offset - state.end));
    p = packed::put_varint(p, s.size);
    p = packed::put_varint(p, s.track);
    state.end = s.offset + s.size;
    return p;
  }
  static SoundSample get(PackedRecords::Reader& reader, State& state) {
    SoundSample s;
    s.offset = state.end + packed::unzigzag(reader.varint());
    s.size = static_cast<std::uint32_t>(reader.varint());
    s.track = static_cast<std::uint32_t>(reader.varint());
    state.end = s.offset + s.size;
    return s;
  }
};

// Video samples in decoding order, sound samples in file order: a few bytes each.
using VideoSampleList = RecordList<VideoSampleCoding>;
using SoundSampleList = RecordList<SoundSampleCoding>;

}  // namespace norvante::deep
