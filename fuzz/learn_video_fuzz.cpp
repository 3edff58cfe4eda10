// libFuzzer entry point for learning a video coding from media data alone: the search for
// parameter sets before a keyframe (H.264 and H.265, lengths of 4, 2 and 1 bytes), whole JPEG and
// ProRes pictures, and the sample entries built from what is found. The search must not crash or
// read past the bytes, and every entry it builds must be one the registry reads back.
#include <cstddef>
#include <cstdint>

#include "codecs/registry.h"
#include "io/byte_source.h"
#include "repair/walk/learn_video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvante;
  const MemorySource source(ByteView(data, size));
  const auto learned = deep::learn_video(source, 0, size, nullptr);
  if (!learned) return 0;
  const Bytes entry = learned->sample_entry.to_bytes();
  if (!codecs::CodecRegistry::built_in().read_video_format(entry)) __builtin_trap();
  return 0;
}
