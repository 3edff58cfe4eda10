// The codecs whose frames delimit themselves: MP3 frame headers, ALAC frames walked to their end
// element, AC-3 and E-AC-3 sync frames and FLAC frames checked by their CRCs, ProRes frames and
// JPEG pictures measured from their own fields, and the registry's choice among the codecs of one
// sample-entry code.
#include <gtest/gtest.h>

#include "codecs/ac3/ac3.h"
#include "codecs/alac/alac.h"
#include "codecs/crc.h"
#include "codecs/flac/flac.h"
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

// Ends a frame with the CRC-16 over its bytes from skip on, so that the CRC over them all is 0.
void seal_crc16(Bytes& frame, std::size_t skip) {
  const std::uint16_t crc = crc16(frame.data() + skip, frame.size() - skip - 2);
  be::write_u16(frame.data() + frame.size() - 2, crc);
}

// Bytes of a frame's body that no rule of the coding constrains.
Bytes body_bytes(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 37 + seed * 101 + (i >> 3)) & 0xFF);
  return bytes;
}

// An AC-3 sync frame: sample-rate code, frame size code and channel mode, bsid 8, its CRC at the
// end.
Bytes ac3_frame(unsigned rate_code, unsigned size_code, unsigned channel_mode, unsigned bytes,
                unsigned seed = 0) {
  Bytes frame = body_bytes(bytes, seed);
  frame[0] = 0x0B;
  frame[1] = 0x77;
  frame[4] = static_cast<std::uint8_t>(rate_code << 6 | size_code);
  frame[5] = 8 << 3;
  frame[6] = static_cast<std::uint8_t>(channel_mode << 5 | (frame[6] & 0x1F));
  seal_crc16(frame, 2);
  return frame;
}

// An E-AC-3 sync frame of the stream type, substream and number of blocks (code), at 48 kHz,
// mono, its CRC at the end.
Bytes eac3_frame(unsigned stream_type, unsigned substream, unsigned blocks_code, unsigned bytes,
                 unsigned seed = 0) {
  Bytes frame = body_bytes(bytes, seed);
  const unsigned words = bytes / 2 - 1;
  frame[0] = 0x0B;
  frame[1] = 0x77;
  frame[2] = static_cast<std::uint8_t>(stream_type << 6 | substream << 3 | words >> 8);
  frame[3] = static_cast<std::uint8_t>(words & 0xFF);
  frame[4] = static_cast<std::uint8_t>(0 << 6 | blocks_code << 4 | 1 << 1);
  frame[5] = 16 << 3;
  seal_crc16(frame, 2);
  return frame;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(Ac3Frames, SyncFrameLengthsByRateAndSizeCode) {
  struct Case {
    unsigned rate_code;
    unsigned size_code;
    std::uint32_t bytes;  // 0: not a sync frame
    const char* what;
  };
  const Case cases[] = {
      {0, 0, 128, "32 kbit/s at 48 kHz"},
      {1, 0, 138, "32 kbit/s at 44.1 kHz"},
      {1, 1, 140, "the same, padded by a word"},
      {2, 0, 192, "32 kbit/s at 32 kHz"},
      {0, 20, 768, "192 kbit/s at 48 kHz"},
      {1, 37, 2788, "640 kbit/s at 44.1 kHz, padded"},
      {2, 37, 3840, "640 kbit/s at 32 kHz: the longest frame"},
      {0, 38, 0, "frame size code 38"},
      {3, 0, 0, "reserved sample-rate code"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 8> header = {
        0x0B, 0x77, 0, 0, static_cast<std::uint8_t>(c.rate_code << 6 | c.size_code), 8 << 3, 0, 0};
    const auto frame = read_ac3_sync_frame(header.data(), header.size());
    EXPECT_EQ(frame ? frame->frame_bytes : 0u, c.bytes) << c.what;
    EXPECT_FALSE(frame && frame->enhanced) << c.what;
  }
  // E-AC-3: the frame size field counts words less one; bsid 9 and 10 are neither syntax.
  const Bytes eac3 = eac3_frame(0, 0, 3, 512);
  const auto frame = read_ac3_sync_frame(eac3.data(), eac3.size());
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->enhanced);
  EXPECT_EQ(frame->frame_bytes, 512u);
  EXPECT_EQ(frame->blocks, 6u);
  Bytes odd = eac3;
  odd[5] = 10 << 3;
  EXPECT_FALSE(read_ac3_sync_frame(odd.data(), odd.size()));
}

TEST(Ac3Frames, TheReaderTakesWholeFramesWhoseCrcHoldsAndAgreeWithTheConfiguration) {
  const CodecRegistry& registry = CodecRegistry::built_in();
  ASSERT_EQ(registry.sound("ac-3").size(), 1u);
  SoundFormat format;
  format.codec = registry.sound("ac-3")[0];
  format.decoder_config = {0x10, 0x08, 0xc0};  // 48 kHz, mono (ffmpeg's)
  const auto reader = format.codec->make_reader(format);
  ASSERT_TRUE(reader);
  const Bytes frame = ac3_frame(0, 20, 1, 768);
  const Bytes data = joined({frame, ac3_frame(0, 20, 1, 768, 1)});
  EXPECT_EQ(reader->frame_size(data.data(), data.size(), true), 768u);
  EXPECT_EQ(reader->frame_size(frame.data(), frame.size(), false), 768u);
  // A frame cut off by the end of the data: its claimed size, only when not strict.
  EXPECT_EQ(reader->frame_size(frame.data(), 500, false), 768u);
  EXPECT_EQ(reader->frame_size(frame.data(), 500, true), 0u);
  // One byte changed anywhere after the sync word fails the CRC.
  for (const std::size_t at : {std::size_t{3}, std::size_t{100}, std::size_t{767}}) {
    Bytes broken = frame;
    broken[at] ^= 0x10;
    EXPECT_EQ(reader->frame_size(broken.data(), broken.size(), false), 0u) << at;
  }
  // Another sample rate or channel mode than the configuration's is another stream.
  const Bytes other_rate = ac3_frame(1, 20, 1, 834);
  EXPECT_EQ(reader->frame_size(other_rate.data(), other_rate.size(), false), 0u);
  const Bytes stereo = ac3_frame(0, 20, 2, 768);
  EXPECT_EQ(reader->frame_size(stereo.data(), stereo.size(), false), 0u);
}

TEST(Ac3Frames, AnEac3SampleHoldsSixBlocksOfSubstreamZeroAndTheSubstreamsAfterThem) {
  const CodecRegistry& registry = CodecRegistry::built_in();
  ASSERT_EQ(registry.sound("ec-3").size(), 1u);
  SoundFormat format;
  format.codec = registry.sound("ec-3")[0];
  format.decoder_config = {0x03, 0x00, 0x20, 0x02, 0x00};  // 48 kHz, mono (ffmpeg's)
  const auto reader = format.codec->make_reader(format);
  ASSERT_TRUE(reader);
  const Bytes six = eac3_frame(0, 0, 3, 400);
  const Bytes dependent = eac3_frame(1, 0, 3, 200, 1);
  const Bytes two = eac3_frame(0, 0, 1, 150, 2);
  struct Case {
    Bytes data;
    std::uint32_t size;
    const char* what;
  };
  const Case cases[] = {
      {joined({six, six}), 400, "one frame of six blocks"},
      {joined({six, dependent, six}), 600, "with a dependent substream"},
      {joined({two, two, two, six}), 450, "three frames of two blocks"},
      {joined({two, two}), 0, "four blocks, then the data ends"},
      {joined({dependent, six}), 0, "a dependent substream does not begin a sample"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reader->frame_size(c.data.data(), c.data.size(), true), c.size) << c.what;
  // A dependent substream cut off by the end of the data cuts the sample off.
  const Bytes cut = joined({six, dependent});
  EXPECT_EQ(reader->frame_size(cut.data(), 500, false), 600u);
  EXPECT_EQ(reader->frame_size(cut.data(), 500, true), 0u);
}

// A FLAC frame of 192 samples of 16-bit stereo at 48 kHz, as left/side: a constant left channel
// and a side channel (17 bits) predicted by the given subframe type (fixed order 2, or linear
// prediction of order 2), its residual Rice coded with parameter 3.
Bytes flac_frame(unsigned side_type) {
  BitWriter w;
  w.put(0xFFF8, 16);
  w.put(1, 4);   // 192 samples
  w.put(10, 4);  // 48 kHz
  w.put(8, 4);   // left/side
  w.put(4, 3);   // 16 bits
  w.put(0, 1);
  w.put(0, 8);  // frame number 0
  const Bytes header = w.bytes();
  w.put(crc8(header.data(), header.size()), 8);
  w.put(0, 8);  // constant subframe
  w.put(0x1234, 16);
  w.put(side_type << 1, 8);
  w.put(0x10000, 17);  // two warm-up samples of 17 bits
  w.put(0x0FFFF, 17);
  if (side_type >= 32) {
    w.put(11, 4);  // precision 12
    w.put(5, 5);   // shift
    w.put(0x123, 12);
    w.put(0x456, 12);
  }
  w.put(0, 2);  // 4-bit Rice parameters
  w.put(0, 4);  // one partition
  w.put(3, 4);
  for (unsigned i = 0; i < 190; ++i) {
    w.put(1, 1 + i % 5);  // a quotient of i % 5 in unary
    w.put(i & 7, 3);
  }
  Bytes frame = w.bytes();  // padded to the byte with zeros
  frame.resize(frame.size() + 2);
  seal_crc16(frame, 0);
  return frame;
}

// The stream information of 16-bit stereo at 48 kHz in blocks of up to 4096 samples.
Bytes flac_dfla(unsigned channels) {
  Bytes dfla = {0, 0, 0, 0, 0x80, 0, 0, 34};
  Bytes info(34, 0);
  be::write_u16(info.data(), 16);
  be::write_u16(info.data() + 2, 4096);
  info[10] = 48000 >> 12;
  info[11] = (48000 >> 4) & 0xFF;
  info[12] = static_cast<std::uint8_t>((48000 & 0xF) << 4 | (channels - 1) << 1);
  info[13] = 15 << 4;
  dfla.insert(dfla.end(), info.begin(), info.end());
  return dfla;
}

TEST(FlacFrames, AFrameEndsWhereItsSubframesEndAndItsCrcHolds) {
  const auto info = parse_flac_stream_info(flac_dfla(2));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 2u);
  EXPECT_EQ(info->bits_per_sample, 16u);
  EXPECT_EQ(info->max_block, 4096u);
  FlacFrameReader reader(*info);
  for (const unsigned type : {10u, 33u}) {
    const Bytes frame = flac_frame(type);
    const Bytes data = joined({frame, flac_frame(type), body_bytes(64, 3)});
    EXPECT_EQ(reader.frame_size(data.data(), data.size(), true), frame.size()) << type;
    // Cut off by the end of the data: longer than what there is, and only when not strict.
    const std::size_t cut = frame.size() - 7;
    EXPECT_GT(reader.frame_size(frame.data(), cut, false), cut) << type;
    EXPECT_EQ(reader.frame_size(frame.data(), cut, true), 0u) << type;
  }
  const Bytes frame = flac_frame(10);
  // A changed byte in the header fails its CRC-8, one in the body the frame's CRC-16.
  for (const std::size_t at : {std::size_t{4}, std::size_t{20}, frame.size() - 1}) {
    Bytes broken = frame;
    broken[at] ^= 0x01;
    EXPECT_EQ(reader.frame_size(broken.data(), broken.size(), false), 0u) << at;
  }
  // A stream of other channels is another stream.
  FlacFrameReader mono(*parse_flac_stream_info(flac_dfla(1)));
  EXPECT_EQ(mono.frame_size(frame.data(), frame.size(), false), 0u);
  // A short or foreign 'dfLa' is refused.
  Bytes wrong_block = flac_dfla(2);
  wrong_block[4] = 0x81;
  EXPECT_FALSE(parse_flac_stream_info(wrong_block));
  EXPECT_FALSE(parse_flac_stream_info(ByteView(flac_dfla(2)).first(30)));
}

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
