// The length of AAC frames read from their syntax, against real encoder output: every frame's
// length must be the size the muxer stored for it and the bytes libfaad2 consumes decoding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codecs/aac/aac.h"
#include "codecs/aac/raw_block.h"
#include "codecs/registry.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using codecs::RawBlockMeasure;
using testing::Packet;

struct Encoding {
  const char* name;
  int channels;
  int sample_rate;
  const char* bit_rate;
  // The sound: a tone with noise (the encoder spends its bits on spectral data), or silence (fill
  // elements, zero sections), or clicks (short windows, temporal noise shaping).
  const char* source;
};

constexpr const char* kToneAndNoise = "0.3*sin(440*2*PI*t)+0.2*(random(0)-0.5)";
constexpr const char* kSilence = "0";
// A single channel element whose reserved bit is set: bytes the decoder refuses.
const Bytes kRefused = [] {
  Bytes bytes(64, 0);
  bytes[1] = 0xC9;  // global gain 100, then the reserved bit
  return bytes;
}();
// (Commas inside a filter's arguments are escaped.)
constexpr const char* kClicks =
    "0.8*lt(mod(t\\,0.25)\\,0.004)*sin(3000*2*PI*t)+0.05*(random(0)-0.5)";

class AacFramesTest : public ::testing::TestWithParam<Encoding> {
 protected:
  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// The sample entry of the file's first sound track.
Bytes sound_entry(const std::string& path) {
  const std::vector<Atom> boxes = MP4Parser::parse_file(path);
  const Atom* moov = MP4Parser::find_moov(boxes);
  if (!moov) return {};
  for (const Atom* trak : moov->find_all("trak")) {
    if (handler_type_of(*trak) != FourCC("soun")) continue;
    const Atom* stsd = trak->find_path({"mdia", "minf", "stbl", "stsd"});
    if (!stsd || stsd->data.size() < 16) return {};
    const Bytes& payload = stsd->data.bytes();
    return Bytes(payload.begin() + 8, payload.end());
  }
  return {};
}

TEST_P(AacFramesTest, EveryFrameMeasuresAsStoredAndAsTheDecoderConsumesIt) {
  const Encoding& e = GetParam();
  testing::TempDir dir;
  const std::string path = dir.file("sound.mp4");
  std::string expression = e.source;
  if (e.channels == 2) expression += std::string("|") + e.source;
  const auto made = testing::run_process(
      {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "aevalsrc=" + expression + ":s=" + std::to_string(e.sample_rate) + ":d=10", "-c:a", "aac",
       "-b:a", e.bit_rate, "-f", "mp4", path});
  ASSERT_EQ(made.status, 0) << made.err;

  const auto format = codecs::CodecRegistry::built_in().read_sound_format(sound_entry(path));
  ASSERT_TRUE(format);
  const auto reader = codecs::AacFrameReader::create(format->decoder_config, format->channels);
  ASSERT_TRUE(reader);
  // The configuration the encoder wrote: AAC-LC, its frequency index and channel count.
  const auto& asc = format->decoder_config;
  ASSERT_GE(asc.size(), 2u);
  const unsigned object_type = asc[0] >> 3;
  const unsigned frequency_index = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
  const unsigned channel_configuration = (asc[1] >> 3) & 15u;
  ASSERT_EQ(object_type, 2u);
  ASSERT_EQ(channel_configuration, static_cast<unsigned>(e.channels));
  const auto parser =
      codecs::RawBlockParser::create(object_type, frequency_index, channel_configuration);
  ASSERT_TRUE(parser);

  const Bytes file = testing::read_file(path);
  const std::vector<Packet> packets = testing::packets_of(path, "a:0");
  ASSERT_GT(packets.size(), 60u);
  std::size_t measured = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = packets[i];
    ASSERT_LE(packet.pos + packet.size, file.size());
    const std::uint8_t* frame = file.data() + packet.pos;
    // As the walk sees it: the frame and whatever follows it, up to the largest frame.
    const std::size_t available =
        std::min<std::size_t>(file.size() - packet.pos, reader->max_frame_bytes());
    const RawBlockMeasure alone = parser->measure(frame, packet.size);
    const RawBlockMeasure followed = parser->measure(frame, available);
    SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(packet.size) + " bytes");
    // The encoder's first frame carries its name in an extension the decoder reads itself.
    if (alone.kind == RawBlockMeasure::Kind::kUndecided && i == 0) continue;
    ASSERT_EQ(alone.kind, RawBlockMeasure::Kind::kFrame);
    EXPECT_EQ(alone.size, packet.size);
    ASSERT_EQ(followed.kind, RawBlockMeasure::Kind::kFrame);
    EXPECT_EQ(followed.size, packet.size);
    // The decoder is kept across bytes it refused: each frame comes after a failed decode.
    EXPECT_EQ(reader->decoded_size(kRefused.data(), kRefused.size()), 0u);
    EXPECT_EQ(reader->decoded_size(frame, available), packet.size);
    EXPECT_EQ(reader->frame_size(frame, available, false), packet.size);
    EXPECT_EQ(reader->frame_size(frame, available, true), packet.size);
    // Cut short by one byte, the frame is no frame of those bytes.
    EXPECT_EQ(parser->measure(frame, packet.size - 1).kind, RawBlockMeasure::Kind::kNotFrame);
    ++measured;
  }
  EXPECT_GE(measured + 1, packets.size());
  RecordProperty("frames", static_cast<int>(measured));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, AacFramesTest,
    ::testing::Values(Encoding{"Mono44k32", 1, 44100, "32k", kToneAndNoise},
                      Encoding{"Mono48k96", 1, 48000, "96k", kToneAndNoise},
                      Encoding{"Mono44kClicks", 1, 44100, "64k", kClicks},
                      Encoding{"Stereo44k64", 2, 44100, "64k", kToneAndNoise},
                      Encoding{"Stereo48k128", 2, 48000, "128k", kToneAndNoise},
                      Encoding{"Stereo48k256", 2, 48000, "256k", kToneAndNoise},
                      Encoding{"Stereo48k320Clicks", 2, 48000, "320k", kClicks},
                      Encoding{"Stereo44kSilence", 2, 44100, "128k", kSilence},
                      Encoding{"Stereo32k96", 2, 32000, "96k", kToneAndNoise},
                      Encoding{"Mono24k48", 1, 24000, "48k", kToneAndNoise},
                      Encoding{"Stereo16k32", 2, 16000, "32k", kClicks},
                      Encoding{"Mono8k16", 1, 8000, "16k", kToneAndNoise}),
    [](const ::testing::TestParamInfo<Encoding>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvante
