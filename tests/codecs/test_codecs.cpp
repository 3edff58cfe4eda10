// The codecs: the bit reader, parameter sets and decoder configuration records, the checks that
// tell NAL units from other bytes, and the AAC configuration and frame reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs/aac/aac.h"
#include "codecs/aac/raw_block.h"
#include "codecs/bit_reader.h"
#include "codecs/h264/h264.h"
#include "codecs/h265/h265.h"
#include "codecs/mpeg4_descriptor.h"
#include "io/probe_reader.h"
#include "support/avc_stream.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

using namespace norvante::codecs;

// ---------------------------------------------------------------------------------------------
TEST(DeepBits, ExpGolombCodesAndFailures) {
  // Each case pairs the bytes of one Exp-Golomb code with the unsigned value it stands for.
  struct Case {
    Bytes bytes;
    std::uint32_t ue;
  };
  // n leading zeros, a one and n more bits give 2^n - 1 plus those bits: 0x20 starts with 00100,
  // so 3 + 0 = 3. The last case has 15 zeros, a one and 15 zero bits, 31 bits in all, giving 32767
  // across byte borders.
  for (const Case& c : {Case{{0x80}, 0}, Case{{0x40}, 1}, Case{{0x60}, 2}, Case{{0x20}, 3},
                        Case{{0x00, 0x01, 0x00, 0x00}, 32767}}) {
    BitReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.ue(), c.ue);
    EXPECT_TRUE(r.ok());
  }
  const Bytes se_codes = {0x40 | 0x0C};  // 010 (=1 -> +1), 011 (=2 -> -1)
  BitReader se(se_codes.data(), se_codes.size());
  EXPECT_EQ(se.se(), 1);
  EXPECT_EQ(se.se(), -1);
  EXPECT_TRUE(se.ok());

  const Bytes zeros(5, 0);  // 40 zero bits: a code no 32-bit value has
  BitReader too_long(zeros.data(), zeros.size());
  // The returned value is ignored, because only ok() tells a failed read from a real value.
  too_long.ue();
  EXPECT_FALSE(too_long.ok());
  const Bytes one = {0xFF};
  BitReader past_end(one.data(), one.size());
  // Nine bits are asked of an eight-bit buffer. The read has to fail and leave bits_left() at 0,
  // not at a count wrapped below zero.
  past_end.bits(9);
  EXPECT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.bits_left(), 0u);
}

TEST(DeepBits, EmulationPreventionIsRemovedWithinTheBound) {
  // Three escapes: one before 0x01, one before 0x00 and one as the very last byte, with nothing
  // behind it. Each 0x03 after two zeros is dropped, so ten bytes become seven.
  const Bytes escaped = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03};
  EXPECT_EQ(unescape_rbsp(escaped.data(), escaped.size(), 100),
            (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  // The bound counts bytes written, not bytes read: three bytes of output take four of input here,
  // since the 0x03 is skipped.
  EXPECT_EQ(unescape_rbsp(escaped.data(), escaped.size(), 3), (Bytes{0x00, 0x00, 0x01}));
}

// ---------------------------------------------------------------------------------------------
TEST(DeepParameterSets, RealAvcRecordAndSets) {
  const auto format = parse_avcc(kAvcC);
  // The fatal form of the check is needed wherever the next lines dereference the optional or
  // index the sets.
  ASSERT_TRUE(format);
  // Codecs are compared by address, so h264_codec() has to return the same object on each call.
  EXPECT_EQ(format->codec, &h264_codec());
  EXPECT_EQ(format->nal_length_size, 4u);
  ASSERT_EQ(format->parameter_sets.size(), 2u);
  const auto sps = parse_avc_sps(format->parameter_sets[0]);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->id, 0u);
  EXPECT_EQ(sps->poc_type, 0u);
  EXPECT_TRUE(sps->frame_mbs_only);
  EXPECT_EQ(sps->pic_size_in_mbs, 10u * 8u);  // 160x120 in 16x16 macroblocks
  const auto pps = parse_avc_pps(format->parameter_sets[1]);
  ASSERT_TRUE(pps);
  EXPECT_EQ(pps->sps_id, 0u);

  // Cut short anywhere, the record or the set is refused rather than read past its end.
  for (std::size_t size = 0; size < kAvcC.size() - 4; ++size)
    EXPECT_FALSE(parse_avcc(ByteView(kAvcC).first(size))) << size;
  const Bytes& sps_bytes = format->parameter_sets[0];
  // The fields read end with frame_mbs_only_flag in byte 8 of this set: shorter is refused.
  for (std::size_t size = 0; size < 9; ++size)
    EXPECT_FALSE(parse_avc_sps(ByteView(sps_bytes).first(size))) << size;
  // Nine bytes give the same result as the whole set, which pins the limit of the loop above from
  // the other side.
  EXPECT_EQ(parse_avc_sps(ByteView(sps_bytes).first(9)), sps);
  Bytes three_byte_lengths = kAvcC;
  // The low two bits of byte 4 hold the length size minus one. 0xFE leaves the six reserved bits
  // set and makes that field 2, a length of three bytes, which is refused.
  three_byte_lengths[4] = 0xFE;
  EXPECT_FALSE(parse_avcc(three_byte_lengths));
}

TEST(DeepParameterSets, HevcRecordArraysAndBounds) {
  // hvcC: 22 bytes of profile fields, length size 4, two arrays of one unit each.
  Bytes hvcc(22, 0);
  hvcc[0] = 1;
  // The low two bits of byte 21 are the length size minus one, so 3 means four-byte lengths.
  hvcc[21] = 0x03;
  const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
  const Bytes pps = {0x44, 0x01, 0xc1, 0x72};
  hvcc.push_back(2);
  for (const Bytes* unit : {&vps, &pps}) {
    // An array opens with its NAL unit type, taken from bits 1 to 6 of the unit's first byte: 0x40
    // gives 32 (VPS) and 0x44 gives 34 (PPS).
    hvcc.push_back(static_cast<std::uint8_t>(((*unit)[0] >> 1) & 0x3F));
    // A 16-bit unit count of 1, then a 16-bit unit length whose high byte is fixed at zero, so a
    // unit here must stay below 256 bytes.
    hvcc.insert(hvcc.end(), {0x00, 0x01, 0x00, static_cast<std::uint8_t>(unit->size())});
    hvcc.insert(hvcc.end(), unit->begin(), unit->end());
  }
  const auto format = parse_hvcc(hvcc);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->codec, &h265_codec());
  EXPECT_EQ(format->nal_length_size, 4u);
  EXPECT_EQ(format->parameter_sets, (std::vector<Bytes>{vps, pps}));
  // With one byte gone, the length of the last unit reaches past the record.
  EXPECT_FALSE(parse_hvcc(ByteView(hvcc).first(hvcc.size() - 1)));
  // Without its sequence parameter set the picture parameter set cannot serve: no usable stream.
  EXPECT_FALSE(H265Parser(*format).usable());
}

namespace {

// An H.265 sequence parameter set of a 320x240 4:2:0 stream of 64x64 blocks, with this many
// temporal sub-layers, and its picture parameter set; both with their unit headers.
std::vector<Bytes> hevc_parameter_sets(unsigned sub_layers) {
  BitWriter sps;
  sps.bits(0, 4);               // video parameter set id
  sps.bits(sub_layers - 1, 3);  // sub-layers minus 1
  sps.bits(1, 1);               // temporal id nesting
  for (int i = 0; i < 12; ++i)
    sps.bits(0x11, 8);  // profile, tier and level
  for (unsigned i = 0; i + 1 < sub_layers; ++i)
    sps.bits(0, 2);  // no sub-layer profile or level
  if (sub_layers > 1)
    for (unsigned i = sub_layers - 1; i < 8; ++i)
      sps.bits(0, 2);
  sps.ue(0);    // id
  sps.ue(1);    // 4:2:0
  sps.ue(320);  // width
  sps.ue(240);  // height
  sps.bits(0, 1);
  sps.ue(0);  // bit depths
  sps.ue(0);
  sps.ue(4);  // 8 bits of picture order count
  sps.bits(1, 1);
  for (unsigned i = 0; i < sub_layers; ++i) {
    sps.ue(1);
    sps.ue(0);
    sps.ue(0);
  }
  sps.ue(0);  // smallest coding block 8x8
  sps.ue(3);  // largest 64x64
  Bytes sps_nal = {0x42, 0x01};
  const Bytes sps_body = sps.finish();
  sps_nal.insert(sps_nal.end(), sps_body.begin(), sps_body.end());
  BitWriter pps;
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 5);  // no dependent slices, no output flag, no extra header bits
  Bytes pps_nal = {0x44, 0x01};
  const Bytes pps_body = pps.finish();
  pps_nal.insert(pps_nal.end(), pps_body.begin(), pps_body.end());
  return {sps_nal, pps_nal};
}

// A first slice of a picture: its type, temporal id and slice type, with a body of filler.
Bytes hevc_slice(unsigned type, unsigned temporal_id, std::uint32_t slice_type) {
  BitWriter w;
  w.bits(1, 1);                                // first slice of the picture
  if (type >= 16 && type <= 23) w.bits(0, 1);  // no_output_of_prior_pics
  w.ue(0);                                     // picture parameter set
  w.ue(slice_type);
  if (type != 19 && type != 20) w.bits(5, 8);  // picture order count
  Bytes nal = {static_cast<std::uint8_t>(type << 1), static_cast<std::uint8_t>(temporal_id + 1)};
  const Bytes header = w.finish();
  nal.insert(nal.end(), header.begin(), header.end());
  for (std::size_t i = 0; i < 40; ++i)
    nal.push_back(static_cast<std::uint8_t>(0x11 + i));
  return nal;
}

}  // namespace

// Units of H.265 against the stream's parameter sets: a unit in a temporal sub-layer the stream
// does not have, or a sub-layer switching picture in the lowest one, is none. An H.264 unit of
// user data (header 0x06 0x05) reads as a switching slice of sub-layer 4 and must be refused, or
// a second video track of that coding lends its units to the H.265 pictures.
TEST(DeepNalUnits, HevcTemporalSubLayersTable) {
  struct Case {
    std::string name;
    unsigned sub_layers;
    Bytes nal;
    bool valid;
  };
  const Bytes h264_user_data = {0x06, 0x05, 0x10, 0xDC, 0x45, 0xE9, 0xBD, 0xE6,
                                0xD9, 0x48, 0xB7, 0x96, 0x2C, 0xD8, 0x20, 0xD9,
                                0x23, 0xEE, 0xEF, 0x78, 0x32, 0x36, 0x34, 0x80};
  const std::vector<Case> cases = {
      {"IDR slice", 1, hevc_slice(19, 0, 2), true},
      {"trailing P slice", 1, hevc_slice(1, 0, 1), true},
      {"trailing slice of a sub-layer the stream has", 2, hevc_slice(1, 1, 1), true},
      {"trailing slice of a sub-layer the stream lacks", 1, hevc_slice(1, 1, 1), false},
      {"switching slice of sub-layer 1", 2, hevc_slice(3, 1, 1), true},
      {"switching slice of the lowest sub-layer", 2, hevc_slice(3, 0, 1), false},
      {"step-wise switching slice of the lowest sub-layer", 2, hevc_slice(5, 0, 1), false},
      {"H.264 user data", 1, h264_user_data, false},
  };
  for (const Case& c : cases) {
    VideoFormat format;
    format.codec = &h265_codec();
    format.nal_length_size = 4;
    format.parameter_sets = hevc_parameter_sets(c.sub_layers);
    const H265Parser parser(format);
    ASSERT_TRUE(parser.usable()) << c.name;
    const auto unit = parser.inspect(c.nal.data(), c.nal.size(), c.nal.size());
    EXPECT_EQ(unit.has_value(), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
TEST(DeepNalUnits, ValidationTable) {
  const H264Parser parser(*parse_avcc(kAvcC));
  ASSERT_TRUE(parser.usable());
  struct Case {
    std::string name;
    Bytes nal;
    bool valid;
  };
  Bytes forbidden = avc_slice(true, 0, 7, 0);
  forbidden[0] |= 0x80;
  Bytes sei = {0x06, 0x05, 0x02, 0xAA, 0xBB, 0x80};  // user data of 2 bytes, trailing bits
  Bytes sei_overrun = {0x06, 0x05, 0x09, 0xAA, 0xBB, 0x80};
  Bytes sei_with_ref = sei;
  sei_with_ref[0] |= 0x20;
  const std::vector<Case> cases = {
      {"idr slice", avc_slice(true, 0, 7, 0), true},
      {"p slice", avc_slice(false, 0, 5, 4), true},
      {"second slice of a picture", avc_slice(false, 40, 0, 4), true},
      {"forbidden bit", forbidden, false},
      {"idr without reference", avc_slice(true, 0, 7, 0, 0, 40, 0), false},
      {"idr with a p slice type", avc_slice(true, 0, 5, 0), false},
      {"unknown picture parameter set", avc_slice(false, 0, 5, 4, 3), false},
      {"first macroblock beyond the picture", avc_slice(false, 80, 5, 4), false},
      {"slice type above 9", avc_slice(false, 0, 10, 4), false},
      {"sei", sei, true},
      {"sei message beyond the unit", sei_overrun, false},
      {"sei with a reference", sei_with_ref, false},
      {"access unit delimiter", {0x09, 0xF0}, true},
      {"access unit delimiter without trailing bits", {0x09, 0xE0}, false},
      {"end of stream", {0x0B}, true},
      {"reserved type", {0x17, 0x00}, false},
      {"data partition", {0x22, 0x80}, false},
      {"picture parameter set", {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0}, true},
      // An H.265 IDR slice (header 0x28 0x01) reads as a parameter set of id 214 of the known
      // sequence; its fields run out of range long before any trailing bits.
      {"H.265 slice read as a picture parameter set",
       {0x28, 0x01, 0xAF, 0x0B, 0xD0, 0xDD, 0xD4, 0x40, 0x91, 0x68, 0x93, 0x03, 0xBB, 0x1F, 0x95},
       false},
      {"picture parameter set without its trailing bits",
       {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC1},
       false},
  };
  for (const Case& c : cases) {
    const auto unit = parser.inspect(c.nal.data(), c.nal.size(), c.nal.size());
    EXPECT_EQ(unit.has_value(), c.valid) << c.name;
  }
  const Bytes second = avc_slice(false, 40, 0, 4);
  const auto unit = parser.inspect(second.data(), second.size(), second.size());
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->vcl);
  EXPECT_FALSE(unit->first_in_picture);
  EXPECT_EQ(unit->poc_lsb, 4u);
}

// ---------------------------------------------------------------------------------------------
Bytes esds_payload(std::uint8_t object_type, const Bytes& config) {
  const Bytes specific = concat({Bytes{0x05, static_cast<std::uint8_t>(config.size())}, config});
  // 13 is the object type, the stream type byte and the 11 buffer and bit rate bytes added next.
  // With a two-byte config, specific is 4 bytes and the size 17.
  Bytes decoder = {0x04, static_cast<std::uint8_t>(13 + specific.size()), object_type, 0x15};
  decoder.resize(decoder.size() + 11, 0);
  decoder.insert(decoder.end(), specific.begin(), specific.end());
  // The two 0x80 bytes are empty continuation groups, so the reader has to handle a size spread
  // over several bytes. The 3 counts the two-byte ES id and the flags.
  Bytes es = {0x03, 0x80, 0x80, static_cast<std::uint8_t>(3 + decoder.size()), 0x00, 0x01, 0x00};
  es.insert(es.end(), decoder.begin(), decoder.end());
  // Four zero bytes of version and flags precede the descriptors in an esds payload.
  return concat({Bytes(4, 0), es});
}

TEST(DeepSound, EsdsConfigAndRefusals) {
  const Bytes config = {0x12, 0x08};  // AAC LC, 44100 Hz, mono
  EXPECT_EQ(parse_esds_config(esds_payload(0x40, config)), config);
  EXPECT_FALSE(parse_esds_config(esds_payload(0x6B, config)));  // MP3
  const Bytes whole = esds_payload(0x40, config);
  for (std::size_t size = 0; size < whole.size(); ++size)
    EXPECT_FALSE(parse_esds_config(ByteView(whole).first(size))) << size;
}

// The descriptor reading AAC and MP3 share: the object type whatever the coding, the decoder's
// configuration bytes, and none for any truncation of either.
TEST(DeepSound, EsdsDescriptorSharedByTheSoundCodecs) {
  const Bytes config = {0x12, 0x08};
  for (const std::uint8_t object_type : {0x40, 0x66, 0x69, 0x6B}) {
    const Bytes whole = esds_payload(object_type, config);
    EXPECT_EQ(esds_object_type(whole), object_type);
    EXPECT_EQ(esds_decoder_specific_info(whole), config);
    // Only the AAC object types give an AudioSpecificConfig.
    EXPECT_EQ(parse_esds_config(whole).has_value(), object_type == 0x40 || object_type == 0x66);
    // The elementary-stream descriptor declares every byte that follows it, so any cut leaves
    // it running past the payload.
    for (std::size_t size = 0; size < whole.size(); ++size) {
      EXPECT_FALSE(esds_object_type(ByteView(whole).first(size))) << size;
      EXPECT_FALSE(esds_decoder_specific_info(ByteView(whole).first(size))) << size;
    }
  }
}

TEST(DeepSound, AacReaderRefusesWhatIsNoFrame) {
  auto reader = AacFrameReader::create({0x12, 0x08}, 1);
  ASSERT_TRUE(reader);
  // A fixed seed gives the same noise on every run, so the count below cannot vary between runs.
  std::mt19937 random(5);
  Bytes noise(4096);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros(4096, 0);
  EXPECT_EQ(reader->frame_size(zeros.data(), zeros.size()), 0u);
  // A channel pair element does not open a mono frame.
  const Bytes pair = {0x20, 0x00, 0x00, 0x00};
  EXPECT_EQ(reader->frame_size(pair.data(), pair.size()), 0u);
  // Noise can look like a frame by chance, so the test limits how often instead of demanding zero.
  // The loop tries 3296 offsets, and fewer than 40 may pass, about 1.2 percent.
  std::size_t accepted = 0;
  for (std::size_t at = 0; at + 800 < noise.size(); ++at)
    if (reader->frame_size(noise.data() + at, 800) > 0) ++accepted;
  EXPECT_LT(accepted, 40u);                         // the walk's chain check has to do the rest
  EXPECT_FALSE(AacFrameReader::create({0x02}, 1));  // too short for a configuration
}

// Raw AAC-LC blocks written bit by bit: each channel stream silent (no bands), so that what is
// tested is the order of the elements and the window information.
struct BlockBits {
  Bytes bytes;
  std::size_t bit = 0;
  BlockBits& put(unsigned value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (bit / 8 >= bytes.size()) bytes.push_back(0);
      if ((value >> i) & 1u) bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      ++bit;
    }
    return *this;
  }
  // A channel stream with its own window information: global gain, the reserved bit, a long
  // window, max_sfb, prediction; no pulse, noise shaping or gain control data.
  BlockBits& stream(unsigned max_sfb = 0, unsigned reserved = 0, unsigned prediction = 0) {
    put(100, 8).put(reserved, 1).put(0, 2).put(0, 1).put(max_sfb, 6).put(prediction, 1);
    for (unsigned band = 0; band < max_sfb; band += 31)  // one section of the zero book
      put(0, 4).put(max_sfb - band >= 31 ? 31 : max_sfb - band, 5);
    if (max_sfb % 31 == 0 && max_sfb > 0) put(0, 5);
    return put(0, 3);
  }
  BlockBits& single(unsigned max_sfb = 0, unsigned reserved = 0, unsigned prediction = 0) {
    put(0, 3).put(0, 4);
    return stream(max_sfb, reserved, prediction);
  }
  BlockBits& pair() { return put(1, 3).put(0, 4).put(0, 1).stream().stream(); }
  BlockBits& low_frequency() {
    put(3, 3).put(0, 4);
    return stream();
  }
  // A fill element of count bytes whose payload opens with the extension type.
  BlockBits& fill(unsigned extension, unsigned count) {
    put(6, 3).put(count, 4).put(extension, 4);
    for (unsigned i = 0; i < count * 8 - 4; ++i)
      put(0, 1);
    return *this;
  }
  Bytes end() {
    put(7, 3);
    Bytes out = bytes;
    out.resize(out.size() + 16, 0x5A);  // what follows the frame
    return out;
  }
};

TEST(DeepSound, RawBlocksWhoseWindowCannotBeAreNoFramesAndOtherLayoutsAreLeftToTheDecoder) {
  using Kind = RawBlockMeasure::Kind;
  struct Case {
    const char* name;
    unsigned channels;
    Bytes block;
    Kind kind;
  };
  const Case cases[] = {
      {"mono frame", 1, BlockBits().single(20).end(), Kind::kFrame},
      {"stereo frame", 2, BlockBits().pair().end(), Kind::kFrame},
      {"zeros", 1, Bytes(2048, 0), Kind::kUndecided},
      {"two single channel elements", 1, BlockBits().single().single().end(), Kind::kUndecided},
      {"a pair after the mono element", 1, BlockBits().single().pair().end(), Kind::kUndecided},
      {"two pairs", 2, BlockBits().pair().pair().end(), Kind::kUndecided},
      {"a single element in stereo", 2, BlockBits().pair().single().end(), Kind::kUndecided},
      {"the reserved bit", 1, BlockBits().single(0, 1).end(), Kind::kNotFrame},
      {"more bands than the window", 1, BlockBits().single(50).end(), Kind::kNotFrame},
      {"prediction", 1, BlockBits().single(20, 0, 1).end(), Kind::kUndecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parser = RawBlockParser::create(2, 3, c.channels);  // AAC-LC, 48 kHz
    ASSERT_TRUE(parser);
    const RawBlockMeasure measure = parser->measure(c.block.data(), c.block.size());
    EXPECT_EQ(measure.kind, c.kind);
    if (c.kind == Kind::kFrame) {
      EXPECT_EQ(measure.size, c.block.size() - 16);
    }
  }
}

// A parser of any layout reads every channel element and tells them in order; the standard
// configurations are the layouts of 1 to 7, anything else none.
TEST(DeepSound, AnyLayoutParserTellsTheChannelElements) {
  using Kind = RawBlockMeasure::Kind;
  struct Case {
    const char* name;
    Bytes block;
    Kind kind;
    unsigned configuration = 0;
    bool band_replication = false;
  };
  const Case cases[] = {
      {"mono", BlockBits().single(20).end(), Kind::kFrame, 1},
      {"stereo", BlockBits().pair().end(), Kind::kFrame, 2},
      {"3.0", BlockBits().single().pair().end(), Kind::kFrame, 3},
      {"4.0", BlockBits().single().pair().single().end(), Kind::kFrame, 4},
      {"5.0", BlockBits().single().pair().pair().end(), Kind::kFrame, 5},
      {"5.1", BlockBits().single().pair().pair().low_frequency().end(), Kind::kFrame, 6},
      {"7.1", BlockBits().single().pair().pair().pair().low_frequency().end(), Kind::kFrame, 7},
      {"2.1", BlockBits().pair().low_frequency().end(), Kind::kFrame, 0},
      {"dual mono", BlockBits().single().single().end(), Kind::kFrame, 0},
      {"pair before centre", BlockBits().pair().single().end(), Kind::kFrame, 0},
      {"band replication", BlockBits().single().fill(13, 6).end(), Kind::kFrame, 1, true},
      {"plain fill", BlockBits().fill(0, 6).pair().end(), Kind::kFrame, 2},
      {"no channel element", BlockBits().fill(0, 3).end(), Kind::kUndecided},
      {"zeros", Bytes(2048, 0), Kind::kUndecided},
      {"the reserved bit", BlockBits().single(0, 1).end(), Kind::kNotFrame},
  };
  for (unsigned index = 0; index < 12; ++index) {
    const auto parser = RawBlockParser::any_layout(index);
    ASSERT_TRUE(parser);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at index " + std::to_string(index));
      const RawBlockMeasure measure = parser->measure(c.block.data(), c.block.size());
      ASSERT_EQ(measure.kind, c.kind);
      if (c.kind != Kind::kFrame) continue;
      EXPECT_EQ(measure.size, c.block.size() - 16);
      EXPECT_EQ(channel_configuration_of(measure.elements), c.configuration);
      EXPECT_EQ(measure.band_replication, c.band_replication);
      // Cut short, the frame is no frame of those bytes.
      EXPECT_EQ(parser->measure(c.block.data(), measure.size - 1).kind, Kind::kNotFrame);
    }
  }
  EXPECT_FALSE(RawBlockParser::any_layout(12));
  // The parsers of one layout are unchanged: a second channel element is left to the decoder.
  const Bytes surround = BlockBits().single().pair().pair().low_frequency().end();
  EXPECT_EQ(RawBlockParser::create(2, 3, 1)->measure(surround.data(), surround.size()).kind,
            Kind::kUndecided);
}

// ---------------------------------------------------------------------------------------------
// The structure check of stored samples: an exact chain of length-prefixed NAL units with valid
// headers, read through the probe without reading the units' bodies.

// A unit of size bytes (header included) behind a length field of width bytes.
Bytes unit_of(unsigned width, std::initializer_list<std::uint8_t> header, std::size_t size) {
  Bytes unit(width + size, 0x5A);
  // The length is written big-endian and excludes itself: size 300 with width 4 gives 00 00 01 2C.
  // The size must fit in width bytes.
  for (unsigned i = 0; i < width; ++i)
    unit[i] = static_cast<std::uint8_t>(size >> (8 * (width - 1 - i)));
  // The header replaces the first filler bytes, so it must not be longer than size.
  std::copy(header.begin(), header.end(), unit.begin() + width);
  return unit;
}

SampleStructure check(const VideoCodec& codec, unsigned width, const Bytes& sample) {
  VideoFormat format;
  format.codec = &codec;
  format.nal_length_size = width;
  // The bytes around the sample mean a unit running past its end still finds data in the source,
  // so the refusal has to come from the sample's size. The offset of 7 shows up a check that
  // starts at 0.
  const Bytes data = concat({Bytes(7, 0xEE), sample, Bytes(9, 0xEE)});  // the sample at 7
  const MemorySource source(data);
  ProbeReader probe(source);
  return codec.check_sample(format, probe, 7, sample.size());
}

TEST(SampleStructure, NalChainsOfEachCoding) {
  const VideoCodec& avc = h264_codec();
  const VideoCodec& hevc = h265_codec();
  const auto intact = SampleStructure::kIntact;
  const auto broken = SampleStructure::kBroken;
  struct Case {
    const char* what;
    const VideoCodec* codec;
    unsigned width;
    Bytes sample;
    SampleStructure expected;
  };
  const Bytes avc_idr = unit_of(4, {0x65}, 300);
  const Bytes hevc_idr = unit_of(4, {0x26, 0x01}, 300);
  // Misread data fails on its header or length. The four-byte chain read with two-byte lengths
  // starts with a length of 0; 0x26 read as H.264 is an SEI with nal_ref_idc 1; 0x65 0x88 read as
  // H.265 has a temporal id plus one of 0.
  const std::vector<Case> cases = {
      {"H.264 SEI, SPS, PPS and an IDR slice", &avc, 4,
       concat({unit_of(4, {0x06}, 20), unit_of(4, {0x67}, 25), unit_of(4, {0x68}, 6), avc_idr}),
       intact},
      {"H.264 with 2-byte lengths", &avc, 2,
       concat({unit_of(2, {0x09}, 2), unit_of(2, {0x41}, 90)}), intact},
      {"H.264 with 1-byte lengths", &avc, 1, unit_of(1, {0x41}, 200), intact},
      {"H.264 MVC prefix and slice extension", &avc, 4,
       concat({unit_of(4, {0x6E}, 4), unit_of(4, {0x74}, 40)}), intact},
      {"last unit runs past the sample", &avc, 4, Bytes(avc_idr.begin(), avc_idr.end() - 1),
       broken},
      {"chain stops short of the sample's end", &avc, 4, concat({avc_idr, Bytes{0x00}}), broken},
      {"a zero length", &avc, 4, concat({avc_idr, u32(0)}), broken},
      {"forbidden bit set", &avc, 4, unit_of(4, {0xE5}, 300), broken},
      {"reserved type 17", &avc, 4, unit_of(4, {0x11}, 300), broken},
      {"type 0", &avc, 4, unit_of(4, {0x00}, 300), broken},
      {"IDR slice with nal_ref_idc 0", &avc, 4, unit_of(4, {0x05}, 300), broken},
      {"SEI with nal_ref_idc 3", &avc, 4, unit_of(4, {0x66}, 30), broken},
      {"the 4-byte chain read with 2-byte lengths", &avc, 2, avc_idr, broken},
      {"an empty sample", &avc, 4, Bytes{}, broken},
      {"H.265 VPS, SPS, PPS, prefix SEI and an IDR slice", &hevc, 4,
       concat({unit_of(4, {0x40, 0x01}, 24), unit_of(4, {0x42, 0x01}, 40),
               unit_of(4, {0x44, 0x01}, 7), unit_of(4, {0x4E, 0x01}, 30), hevc_idr}),
       intact},
      {"H.265 trailing picture of temporal layer 2", &hevc, 4, unit_of(4, {0x02, 0x03}, 80),
       intact},
      {"H.265 unit of a second layer (multi-layer streams)", &hevc, 4,
       concat({hevc_idr, unit_of(4, {0x02, 0x09}, 50)}), intact},
      {"H.265 unspecified type 62 (side data)", &hevc, 4,
       concat({unit_of(4, {0x7C, 0x01}, 12), hevc_idr}), intact},
      {"H.265 temporal id plus one of 0", &hevc, 4, unit_of(4, {0x02, 0x00}, 80), broken},
      {"H.265 IDR above temporal layer 0", &hevc, 4, unit_of(4, {0x26, 0x02}, 80), broken},
      {"H.265 reserved type 24", &hevc, 4, unit_of(4, {0x30, 0x01}, 80), broken},
      {"H.265 unit of one byte", &hevc, 4, concat({hevc_idr, u32(1), Bytes{0x02}}), broken},
      {"H.264 IDR slice read as H.265", &hevc, 4, unit_of(4, {0x65, 0x88}, 300), broken},
      {"H.265 data read as H.264", &avc, 4, hevc_idr, broken},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check(*c.codec, c.width, c.sample), c.expected) << c.what;
}

TEST(SampleStructure, ReadsTheLengthFieldsAndHeadersOnly) {
  // Three large units: the check reads a probe's worth at each length field, not the bodies.
  const Bytes sample =
      concat({unit_of(4, {0x65}, 400000), unit_of(4, {0x01}, 300000), unit_of(4, {0x01}, 500000)});
  VideoFormat format;
  format.nal_length_size = 4;
  const MemorySource source(sample);
  ProbeReader probe(source);
  EXPECT_EQ(h264_codec().check_sample(format, probe, 0, sample.size()), SampleStructure::kIntact);
  // The sample is over 1.2 million bytes, yet one window per unit has to do, as each header lies
  // directly behind its length field.
  EXPECT_LE(probe.bytes_read(), 3 * ProbeReader::kWindowSize);
}

}  // namespace
}  // namespace norvante::testing
