// The codecs whose frames delimit themselves: MP3 frame headers, ALAC frames walked to their end
// element, ProRes frames and JPEG pictures measured from their own fields, and the registry's
// choice among the codecs of one sample-entry code.
#include <gtest/gtest.h>

#include "codecs/alac/alac.h"
#include "codecs/mjpeg/mjpeg.h"
#include "codecs/mp3/mp3.h"
#include "codecs/prores/prores.h"
#include "codecs/registry.h"
#include "io/probe_reader.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

using namespace norvante::codecs;

// Bits written most significant first.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
      ++bits_;
    }
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::uint64_t bits_ = 0;
};

// ---------------------------------------------------------------------------------------------
TEST(Mp3Frames, HeaderLengthsByVersionLayerRateAndPadding) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    std::uint32_t bytes;  // 0: not a frame header
    const char* what;
  };
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, 417, "MPEG-1 layer III, 128 kbit/s, 44.1 kHz"},
      {{0xFF, 0xFB, 0x92, 0x64}, 418, "the same, padded"},
      {{0xFF, 0xFB, 0x94, 0x64}, 384, "MPEG-1 layer III, 128 kbit/s, 48 kHz"},
      {{0xFF, 0xF3, 0x90, 0x64}, 261, "MPEG-2 layer III, 80 kbit/s, 22.05 kHz"},
      {{0xFF, 0xFD, 0x90, 0x64}, 522, "MPEG-1 layer II, 160 kbit/s, 44.1 kHz"},
      {{0xFF, 0xFB, 0x00, 0x64}, 0, "free format"},
      {{0xFF, 0xFB, 0xF0, 0x64}, 0, "bit rate index 15"},
      {{0xFF, 0xFB, 0x9C, 0x64}, 0, "sample rate index 3"},
      {{0xFF, 0xEB, 0x90, 0x64}, 0, "reserved version"},
      {{0xFF, 0xF9, 0x90, 0x64}, 0, "reserved layer"},
      {{0xFE, 0xFB, 0x90, 0x64}, 0, "no sync"},
  };
  for (const Case& c : cases) {
    const auto header = read_mpeg_audio_header(c.header.data(), c.header.size());
    EXPECT_EQ(header ? header->frame_bytes : 0u, c.bytes) << c.what;
  }
}

TEST(Mp3Frames, TheReaderKeepsToTheStreamsSampleRateAndLayer) {
  SoundFormat format;
  format.codec = &mp3_codec();
  format.sample_rate = 44100;
  auto reader = mp3_codec().make_reader(format);
  Bytes frame(417, 0);
  std::copy_n(std::array<std::uint8_t, 4>{0xFF, 0xFB, 0x90, 0x64}.begin(), 4, frame.begin());
  EXPECT_EQ(reader->frame_size(frame.data(), frame.size(), true), 417u);
  EXPECT_EQ(reader->frame_size(frame.data(), frame.size(), false), 417u);  // in step: layer III
  frame[2] = 0x94;                                                         // 48 kHz
  EXPECT_EQ(reader->frame_size(frame.data(), frame.size(), false), 0u);
  frame[2] = 0x90;
  frame[1] = 0xFD;  // layer II after layer III frames in step
  EXPECT_EQ(reader->frame_size(frame.data(), frame.size(), false), 0u);
  frame[1] = 0xFB;
  EXPECT_EQ(reader->frame_size(frame.data(), 100, true), 0u);  // cut short
}

// ---------------------------------------------------------------------------------------------
// ffmpeg's configuration for 16-bit sound: 4096 samples a frame, pb 40, mb 10, kb 14.
Bytes alac_config(std::uint8_t channels) {
  return {0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x28, 0x0a, 0x0e, channels, 0x00, 0xff,
          0x00, 0x00, 0x20, 0x04, 0x00, 0x0a, 0xc4, 0x40, 0x00, 0x00,     0xac, 0x44};
}

// An uncompressed frame of samples 16-bit samples per channel, optionally with a fill element.
Bytes verbatim_alac_frame(unsigned channels, std::uint32_t samples, bool fill = false) {
  BitWriter w;
  if (fill) {
    w.put(6, 3);  // fill element of two bytes
    w.put(2, 4);
    w.put(0xABCD, 16);
  }
  w.put(channels == 2 ? 1 : 0, 3);  // CPE or SCE
  w.put(0, 4);                      // instance
  w.put(0, 12);                     // unused
  w.put(1, 1);                      // has size
  w.put(0, 2);                      // no bytes shifted
  w.put(1, 1);                      // uncompressed
  w.put(samples, 32);
  for (std::uint32_t i = 0; i < samples * channels; ++i)
    w.put((i * 7919) & 0xFFFF, 16);
  w.put(7, 3);  // end
  return w.bytes();
}

// A compressed mono frame whose residuals are all coded as escapes (nine ones, then the value).
Bytes escaped_alac_frame(std::uint32_t samples) {
  BitWriter w;
  w.put(0, 3);
  w.put(0, 4);
  w.put(0, 12);
  w.put(1, 1);
  w.put(0, 2);
  w.put(0, 1);  // compressed
  w.put(samples, 32);
  w.put(0, 8);  // mix shift
  w.put(0, 8);  // mix weight
  w.put(0, 4);  // mode
  w.put(9, 4);  // quantisation shift
  w.put(4, 3);  // history multiplier
  w.put(2, 5);  // predictor order
  w.put(0x1234, 16);
  w.put(0x0567, 16);
  for (std::uint32_t i = 0; i < samples; ++i) {
    w.put(0x1FF, 9);                 // escape
    w.put(0x8000 + (i & 0xFF), 16);  // a value large enough to keep the history high
  }
  w.put(7, 3);
  return w.bytes();
}

TEST(AlacFrames, FramesAreMeasuredToTheirEndElement) {
  const auto mono = parse_alac_config(alac_config(1));
  const auto stereo = parse_alac_config(alac_config(2));
  ASSERT_TRUE(mono && stereo);
  EXPECT_EQ(mono->frame_length, 4096u);
  EXPECT_EQ(mono->bit_depth, 16u);
  AlacFrameReader mono_reader(*mono);
  AlacFrameReader stereo_reader(*stereo);
  struct Case {
    Bytes frame;
    AlacFrameReader* reader;
    bool whole;
    const char* what;
  };
  const Case cases[] = {
      {verbatim_alac_frame(1, 100), &mono_reader, true, "uncompressed mono"},
      {verbatim_alac_frame(2, 100), &stereo_reader, true, "uncompressed stereo"},
      {verbatim_alac_frame(1, 10, true), &mono_reader, true, "after a fill element"},
      {escaped_alac_frame(64), &mono_reader, true, "compressed, escaped residuals"},
      {verbatim_alac_frame(2, 100), &mono_reader, false, "two channels for a mono stream"},
      {verbatim_alac_frame(1, 100), &stereo_reader, false, "one channel for a stereo stream"},
      {verbatim_alac_frame(1, 5000), &mono_reader, false, "more samples than a frame holds"},
  };
  for (const Case& c : cases) {
    Bytes data = c.frame;
    data.resize(data.size() + 50, 0x5A);  // what follows the frame
    const std::uint32_t size = c.reader->frame_size(data.data(), data.size(), true);
    EXPECT_EQ(size, c.whole ? c.frame.size() : 0u) << c.what;
    if (c.whole) {
      EXPECT_EQ(c.reader->frame_size(data.data(), c.frame.size() - 1, true), 0u)
          << c.what << ": cut short";
    }
  }
  Bytes unused_bits = verbatim_alac_frame(1, 10);
  unused_bits[1] |= 0x01;  // one of the twelve unused header bits
  EXPECT_EQ(mono_reader.frame_size(unused_bits.data(), unused_bits.size(), true), 0u);
}

TEST(AlacFrames, ConfigurationsOutOfRangeAreRefused) {
  Bytes config = alac_config(1);
  EXPECT_FALSE(parse_alac_config(ByteView(config).first(20)));
  config[5] = 40;  // bit depth
  EXPECT_FALSE(parse_alac_config(config));
  config = alac_config(0);
  EXPECT_FALSE(parse_alac_config(config));
  config = alac_config(1);
  be::write_u32(config.data(), 0);  // frame length
  EXPECT_FALSE(parse_alac_config(config));
}

// ---------------------------------------------------------------------------------------------
// A ProRes frame of one picture: frame header of 20 bytes, a picture header of 8.
Bytes prores_frame(std::uint16_t width, std::uint16_t height, std::uint32_t picture_bytes,
                   bool interlaced = false) {
  Bytes header(20, 0);
  be::write_u16(header.data(), 20);
  std::copy_n("fmpg", 4, header.begin() + 4);
  be::write_u16(header.data() + 8, width);
  be::write_u16(header.data() + 10, height);
  header[12] = static_cast<std::uint8_t>(0x80 | (interlaced ? 0x04 : 0x00));
  Bytes pictures;
  for (int i = 0; i < (interlaced ? 2 : 1); ++i) {
    Bytes picture(picture_bytes, 0x33);
    picture[0] = 8 << 3;
    be::write_u32(picture.data() + 1, picture_bytes);
    pictures.insert(pictures.end(), picture.begin(), picture.end());
  }
  const Bytes body = concat({bytes_of("icpf"), header, pictures});
  return concat({u32(static_cast<std::uint32_t>(body.size() + 4)), body});
}

TEST(ProresFrames, AFrameIsWholeWhenItsPicturesFitItsSize) {
  const Bytes frame = prores_frame(160, 120, 500);
  EXPECT_EQ(whole_prores_frame(frame, 160, 120), frame.size());
  EXPECT_EQ(whole_prores_frame(frame, 0, 0), frame.size());
  EXPECT_EQ(whole_prores_frame(frame, 320, 120), 0u);  // another picture size
  EXPECT_EQ(whole_prores_frame(ByteView(frame).first(frame.size() - 1), 160, 120), 0u);
  const Bytes interlaced = prores_frame(160, 120, 300, true);
  EXPECT_EQ(whole_prores_frame(interlaced, 160, 120), interlaced.size());
  Bytes overlong = frame;
  be::write_u32(overlong.data() + 8 + 20 + 1, 600);  // the picture claims more than the frame
  EXPECT_EQ(whole_prores_frame(overlong, 160, 120), 0u);
  Bytes not_prores = frame;
  not_prores[4] = 'x';
  EXPECT_EQ(whole_prores_frame(not_prores, 160, 120), 0u);
}

// ---------------------------------------------------------------------------------------------
// A baseline JPEG of one component: SOF0, a scan whose data holds stuffed bytes and a restart
// marker, and the end of image.
Bytes jpeg_picture(std::uint16_t width, std::uint16_t height) {
  Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08};
  sof.push_back(static_cast<std::uint8_t>(height >> 8));
  sof.push_back(static_cast<std::uint8_t>(height));
  sof.push_back(static_cast<std::uint8_t>(width >> 8));
  sof.push_back(static_cast<std::uint8_t>(width));
  sof.insert(sof.end(), {0x01, 0x01, 0x11, 0x00});
  const Bytes app0 = {0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  const Bytes data = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xFF, 0xD9};
  return concat({Bytes{0xFF, 0xD8}, app0, sof, sos, data});
}

TEST(JpegPictures, APictureRunsFromItsStartToItsEndMarker) {
  const Bytes picture = jpeg_picture(160, 120);
  Bytes followed = picture;
  followed.insert(followed.end(), {0x00, 0x11, 0xFF, 0xD9});
  EXPECT_EQ(whole_jpeg_picture(followed, 160, 120), picture.size());
  EXPECT_EQ(whole_jpeg_picture(jpeg_picture(160, 60), 160, 120), picture.size());  // a field
  EXPECT_EQ(whole_jpeg_picture(picture, 320, 240), 0u);
  EXPECT_EQ(whole_jpeg_picture(ByteView(picture).first(picture.size() - 2), 160, 120), 0u);
  Bytes no_frame = picture;
  no_frame[11] = 0xC4;  // the frame header becomes a table: no frame before the scan
  EXPECT_EQ(whole_jpeg_picture(no_frame, 160, 120), 0u);
}

// ---------------------------------------------------------------------------------------------
// The per-sample check that reference-guided reconstruction asks of picture codings: a sample
// whose front is a frame of that coding of the sample's own size passes, anything else fails.
TEST(PictureSampleCheck, TheFrontOfEachSampleTellsAFrameFromOtherBytes) {
  const Bytes frame = prores_frame(160, 120, 500);
  const Bytes picture = jpeg_picture(160, 120);
  Bytes padded_picture = picture;
  padded_picture.resize(picture.size() + 64, 0);  // padding after the end-of-image marker
  struct Case {
    const char* what;
    const VideoCodec& codec;
    Bytes data;
    std::uint64_t sample_size;
    SampleStructure expected;
  };
  const std::vector<Case> cases = {
      {"prores frame", prores_codec(), frame, frame.size(), SampleStructure::kIntact},
      {"prores frame in a larger sample", prores_codec(), concat({frame, Bytes(16, 0)}),
       frame.size() + 16, SampleStructure::kBroken},
      {"prores frame of another picture size", prores_codec(), prores_frame(320, 240, 500),
       prores_frame(320, 240, 500).size(), SampleStructure::kBroken},
      {"prores sample of other bytes", prores_codec(), Bytes(600, 0x41), 600,
       SampleStructure::kBroken},
      {"jpeg picture", mjpeg_codec(), picture, picture.size(), SampleStructure::kIntact},
      {"jpeg picture padded after its end", mjpeg_codec(), padded_picture, padded_picture.size(),
       SampleStructure::kIntact},
      {"jpeg sample of other bytes", mjpeg_codec(), Bytes(600, 0x41), 600,
       SampleStructure::kBroken},
      {"jpeg sample of zeros", mjpeg_codec(), Bytes(600, 0), 600, SampleStructure::kBroken},
  };
  for (const Case& c : cases) {
    VideoFormat format;
    format.codec = &c.codec;
    format.width = 160;
    format.height = 120;
    const Bytes source = concat({Bytes(7, 0x99), c.data});
    const MemorySource memory(source);
    ProbeReader probe(memory);
    EXPECT_EQ(c.codec.check_sample(format, probe, 7, c.sample_size), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// mp4a names AAC or MPEG audio by the object type of its decoder configuration; the registry
// gives each entry to the codec that reads it.
Bytes mp4a_entry(std::uint8_t object_type, const Bytes& specific_info) {
  Bytes decoder = {object_type, 0x15, 0x00, 0x00, 0x00, 0x00, 0x01,
                   0xF4,        0x00, 0x00, 0x01, 0xF4, 0x00};
  if (!specific_info.empty()) {
    decoder.push_back(0x05);
    decoder.push_back(static_cast<std::uint8_t>(specific_info.size()));
    decoder.insert(decoder.end(), specific_info.begin(), specific_info.end());
  }
  Bytes es = {0x00, 0x01, 0x00, 0x04, static_cast<std::uint8_t>(decoder.size())};
  es.insert(es.end(), decoder.begin(), decoder.end());
  Bytes descriptor = {0x03, static_cast<std::uint8_t>(es.size())};
  descriptor.insert(descriptor.end(), es.begin(), es.end());
  const Bytes esds = full_box("esds", 0, descriptor);
  Bytes fields(28, 0);
  be::write_u16(fields.data() + 6, 1);    // data reference index
  be::write_u16(fields.data() + 16, 2);   // channels
  be::write_u16(fields.data() + 18, 16);  // sample size
  be::write_u32(fields.data() + 24, 44100u << 16);
  return box("mp4a", concat({fields, esds}));
}

TEST(SoundRegistry, Mp4aGoesToAacOrMp3ByItsObjectType) {
  const CodecRegistry& registry = CodecRegistry::built_in();
  const auto aac = registry.read_sound_format(mp4a_entry(0x40, {0x12, 0x10}));
  ASSERT_TRUE(aac);
  EXPECT_EQ(aac->codec->name(), "AAC");
  const auto mp3 = registry.read_sound_format(mp4a_entry(0x6B, {}));
  ASSERT_TRUE(mp3);
  EXPECT_EQ(mp3->codec->name(), "MP3");
  EXPECT_EQ(mp3->sample_rate, 44100u);
  EXPECT_FALSE(registry.read_sound_format(mp4a_entry(0xDD, {})));
  EXPECT_EQ(registry.video("apcn")->framing(), VideoFraming::kPictures);
  EXPECT_EQ(registry.video("mjpa")->framing(), VideoFraming::kPictures);
  EXPECT_EQ(registry.video("avc1")->framing(), VideoFraming::kNalUnits);
}

}  // namespace
}  // namespace norvante::testing
