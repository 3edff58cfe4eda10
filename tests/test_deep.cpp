// Deep repair: the bit reader, parameter sets and codec records, the checks that tell NAL units
// from other bytes, the walk over synthetic media data (resynchronisation, cut-off units, no
// stall on garbage) and the composition offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "mp4_repair.h"
#include "mp4_repair_deep.h"
#include "test_support.h"

namespace norvante::testing {
namespace {

using namespace norvante::deep;

// An H.264 stream's parameter sets as x264 wrote them for a 160x120 clip (High profile,
// picture order count type 0): the avcC record of its sample description.
const Bytes kAvcC = {0x01, 0x64, 0x00, 0x0b, 0xff, 0xe1, 0x00, 0x19, 0x67, 0x64, 0x00,
                     0x0b, 0xac, 0xd9, 0x42, 0x84, 0x7e, 0x5c, 0x04, 0x40, 0x00, 0x00,
                     0x03, 0x00, 0x40, 0x00, 0x00, 0x0c, 0x83, 0xc5, 0x0a, 0x65, 0x80,
                     0x01, 0x00, 0x06, 0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};

// Bits written most significant first, with Exp-Golomb codes.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;)
      bit((value >> i) & 1u);
  }
  void ue(std::uint32_t value) {
    const std::uint64_t code = std::uint64_t{value} + 1;
    unsigned length = 0;
    while ((code >> length) > 1)
      ++length;
    bits(0, length);
    bits(static_cast<std::uint32_t>(code), length + 1);
  }
  // Ends with the trailing bits and returns the bytes.
  Bytes finish() {
    bit(1);
    while (count_ % 8)
      bit(0);
    return bytes_;
  }

 private:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  std::uint64_t count_ = 0;
};

const AvcSps& test_sps() {
  static const AvcSps sps = *parse_avc_sps(ByteView(kAvcC).subspan(8, 25));
  return sps;
}

// A slice NAL unit (header byte included) of the test stream with a body of filler bytes.
Bytes avc_slice(bool idr, std::uint32_t first_mb, std::uint32_t slice_type, std::uint32_t poc_lsb,
                std::uint32_t pps_id = 0, std::size_t body = 40, std::uint8_t ref_idc = 3) {
  BitWriter w;
  w.ue(first_mb);
  w.ue(slice_type);
  w.ue(pps_id);
  w.bits(0, test_sps().log2_max_frame_num);  // frame_num
  if (idr) w.ue(0);                          // idr_pic_id
  w.bits(poc_lsb, test_sps().log2_max_poc_lsb);
  Bytes nal = {static_cast<std::uint8_t>((ref_idc << 5) | (idr ? 5 : 1))};
  const Bytes header = w.finish();
  nal.insert(nal.end(), header.begin(), header.end());
  for (std::size_t i = 0; i < body; ++i)
    nal.push_back(static_cast<std::uint8_t>(0x11 + i % 200));
  return nal;
}

Bytes length_prefixed(const Bytes& nal) {
  return concat({u32(static_cast<std::uint32_t>(nal.size())), nal});
}

WalkConfig avc_config() {
  WalkConfig config;
  config.video = *parse_avcc(kAvcC);
  return config;
}

// ---------------------------------------------------------------------------------------------
TEST(DeepBits, ExpGolombCodesAndFailures) {
  struct Case {
    Bytes bytes;
    std::uint32_t ue;
  };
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
  too_long.ue();
  EXPECT_FALSE(too_long.ok());
  const Bytes one = {0xFF};
  BitReader past_end(one.data(), one.size());
  past_end.bits(9);
  EXPECT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.bits_left(), 0u);
}

TEST(DeepBits, EmulationPreventionIsRemovedWithinTheBound) {
  const Bytes escaped = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03};
  EXPECT_EQ(unescape_rbsp(escaped.data(), escaped.size(), 100),
            (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(unescape_rbsp(escaped.data(), escaped.size(), 3), (Bytes{0x00, 0x00, 0x01}));
}

// ---------------------------------------------------------------------------------------------
TEST(DeepParameterSets, RealAvcRecordAndSets) {
  const auto format = parse_avcc(kAvcC);
  ASSERT_TRUE(format);
  EXPECT_FALSE(format->h265);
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
  EXPECT_EQ(parse_avc_sps(ByteView(sps_bytes).first(9)), sps);
  Bytes three_byte_lengths = kAvcC;
  three_byte_lengths[4] = 0xFE;
  EXPECT_FALSE(parse_avcc(three_byte_lengths));
}

TEST(DeepParameterSets, HevcRecordArraysAndBounds) {
  // hvcC: 22 bytes of profile fields, length size 4, two arrays of one unit each.
  Bytes hvcc(22, 0);
  hvcc[0] = 1;
  hvcc[21] = 0x03;
  const Bytes vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
  const Bytes pps = {0x44, 0x01, 0xc1, 0x72};
  hvcc.push_back(2);
  for (const Bytes* unit : {&vps, &pps}) {
    hvcc.push_back(static_cast<std::uint8_t>(((*unit)[0] >> 1) & 0x3F));
    hvcc.insert(hvcc.end(), {0x00, 0x01, 0x00, static_cast<std::uint8_t>(unit->size())});
    hvcc.insert(hvcc.end(), unit->begin(), unit->end());
  }
  const auto format = parse_hvcc(hvcc);
  ASSERT_TRUE(format);
  EXPECT_TRUE(format->h265);
  EXPECT_EQ(format->nal_length_size, 4u);
  EXPECT_EQ(format->parameter_sets, (std::vector<Bytes>{vps, pps}));
  EXPECT_FALSE(parse_hvcc(ByteView(hvcc).first(hvcc.size() - 1)));
  // Without its sequence parameter set the picture parameter set cannot serve: no usable stream.
  EXPECT_FALSE(VideoParser(*format).usable());
}

// ---------------------------------------------------------------------------------------------
TEST(DeepNalUnits, ValidationTable) {
  const VideoParser parser(*parse_avcc(kAvcC));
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
// Access units of the test stream: an IDR picture in two slices, then P pictures.
Bytes idr_picture() {
  return concat({length_prefixed({0x06, 0x05, 0x01, 0x42, 0x80}),
                 length_prefixed(avc_slice(true, 0, 7, 0, 0, 300)),
                 length_prefixed(avc_slice(true, 40, 7, 0, 0, 300))});
}
Bytes p_picture(std::uint32_t poc_lsb, std::size_t body = 120) {
  return length_prefixed(avc_slice(false, 0, 5, poc_lsb, 0, body));
}

TEST(DeepWalk, AccessUnitsKeyframesAndExactSizes) {
  const Bytes idr = idr_picture();
  const Bytes p1 = p_picture(2);
  const Bytes p2 = p_picture(4, 500);
  const Bytes data = concat({idr, p1, p2});
  const MemoryMediaSource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), avc_config());
  ASSERT_EQ(result.video.size(), 3u);
  EXPECT_EQ(result.video[0].offset, 0u);
  EXPECT_EQ(result.video[0].size, idr.size());
  EXPECT_TRUE(result.video[0].keyframe);
  EXPECT_EQ(result.video[1].offset, idr.size());
  EXPECT_EQ(result.video[1].size, p1.size());
  EXPECT_FALSE(result.video[1].keyframe);
  EXPECT_EQ(result.video[2].size, p2.size());
  EXPECT_EQ(result.keyframes, 1u);
  EXPECT_EQ(result.skipped_bytes, 0u);
  EXPECT_EQ(result.video[1].order, 2);
  EXPECT_EQ(result.video[2].order, 4);
}

TEST(DeepWalk, ResynchronisesAfterGarbageAndZeroedStretches) {
  std::mt19937 random(7);
  Bytes garbage(3000);
  for (auto& b : garbage)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros(50000, 0);
  const Bytes head = concat({zeros, p_picture(2)});  // a picture before any keyframe: dropped
  const Bytes data = concat({head, idr_picture(), p_picture(2), garbage, idr_picture(),
                             p_picture(2), zeros, p_picture(4)});
  const MemoryMediaSource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), avc_config());
  ASSERT_EQ(result.video.size(), 5u);
  EXPECT_EQ(result.video[0].offset, head.size());
  EXPECT_TRUE(result.video[0].keyframe);
  EXPECT_TRUE(result.video[2].keyframe);
  EXPECT_EQ(result.keyframes, 2u);
  EXPECT_EQ(result.video[2].offset,
            head.size() + idr_picture().size() + p_picture(2).size() + garbage.size());
  // A new period of picture order counts begins at the second IDR picture.
  EXPECT_EQ(result.video[2].period, result.video[0].period + 1);
  std::uint64_t recovered = 0;
  for (const VideoSample& s : result.video)
    recovered += s.size;
  EXPECT_EQ(result.skipped_bytes, data.size() - recovered);
}

TEST(DeepWalk, TheSampleListsAreBounded) {
  const Bytes data = concat({idr_picture(), p_picture(2), p_picture(4), p_picture(6)});
  const MemoryMediaSource source(data);
  WalkConfig config = avc_config();
  config.max_video_samples = 4;
  EXPECT_EQ(walk_media(source, 0, data.size(), config).video.size(), 4u);
  config.max_video_samples = 3;
  try {
    walk_media(source, 0, data.size(), config);
    ADD_FAILURE() << "no error";
  } catch (const InvalidDataError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Reparación profunda: se encontraron más de 3 fotogramas de video; los datos dañados "
              "no parecen una grabación reparable.");
  }
}

TEST(DeepWalk, APictureCutShortLosesOnlyItself) {
  const Bytes whole = concat({idr_picture(), p_picture(2)});
  // A second picture whose second slice is cut: the data ends inside it.
  const Bytes cut_picture = concat({length_prefixed(avc_slice(false, 0, 5, 4, 0, 100)),
                                    length_prefixed(avc_slice(false, 40, 5, 4, 0, 100))});
  const Bytes data = concat({whole, Bytes(cut_picture.begin(), cut_picture.end() - 30)});
  const MemoryMediaSource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), avc_config());
  ASSERT_EQ(result.video.size(), 2u);
  EXPECT_EQ(result.video[1].offset + result.video[1].size, whole.size());

  // Cut inside the first slice of the next picture instead: the pictures before it are whole.
  const Bytes first_cut = concat({whole, Bytes(cut_picture.begin(), cut_picture.begin() + 60)});
  const MemoryMediaSource first_source(first_cut);
  EXPECT_EQ(walk_media(first_source, 0, first_cut.size(), avc_config()).video.size(), 2u);
}

TEST(DeepWalk, RandomBytesGiveNothingAndEveryWalkEnds) {
  std::mt19937 random(11);
  Bytes data(2 * 1024 * 1024);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(random());
  const MemoryMediaSource source(data);
  std::uint64_t last_progress = 0;
  const WalkResult result = walk_media(source, 0, data.size(), avc_config(),
                                       [&](std::uint64_t walked) { last_progress = walked; });
  EXPECT_TRUE(result.video.empty());
  EXPECT_EQ(result.skipped_bytes, data.size());
  EXPECT_EQ(last_progress, data.size());

  // Ranges that are empty or lie beyond the data.
  EXPECT_TRUE(walk_media(source, 10, 10, avc_config()).video.empty());
  EXPECT_TRUE(walk_media(source, data.size() + 5, data.size() + 100, avc_config()).video.empty());
}

TEST(DeepWalk, ParameterSetsCarriedInTheStreamAreLearned) {
  // avc3: the record holds no parameter sets; the stream repeats them before each keyframe.
  WalkConfig config = avc_config();
  const std::vector<Bytes> sets = config.video.parameter_sets;
  config.video.parameter_sets.clear();
  const Bytes in_band = concat({length_prefixed(sets[0]), length_prefixed(sets[1])});
  const Bytes data = concat({p_picture(2), in_band, idr_picture(), p_picture(2), p_picture(4)});
  const MemoryMediaSource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  ASSERT_EQ(result.video.size(), 3u);
  // The keyframe's sample begins with the parameter sets that belong to its access unit.
  EXPECT_EQ(result.video[0].offset, p_picture(2).size());
  EXPECT_EQ(result.video[0].size, in_band.size() + idr_picture().size());
  EXPECT_TRUE(result.video[0].keyframe);
}

TEST(DeepWalk, ProgressRisesWithTheBytesWalked) {
  const Bytes data = concat({idr_picture(), Bytes(40 * 1024 * 1024, 0), p_picture(2)});
  const MemoryMediaSource source(data);
  std::vector<std::uint64_t> reports;
  const WalkResult result = walk_media(source, 0, data.size(), avc_config(),
                                       [&](std::uint64_t walked) { reports.push_back(walked); });
  EXPECT_EQ(result.video.size(), 2u);
  ASSERT_GE(reports.size(), 4u);  // a 40 MiB walk reports more than its end
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), data.size());
}

TEST(DeepWalk, PcmRunsBetweenAccessUnitsFollowTheReferenceChunks) {
  WalkConfig config = avc_config();
  config.sound.coding = SoundCoding::kPcm;
  config.sound.bytes_per_frame = 4;
  config.sound.chunk_bytes = {4096, 8192, 4096};
  // A sine-like ramp of 16-bit samples: bytes no syntax check can reject.
  const auto pcm = [](std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 3));
    return bytes;
  };
  const Bytes data = concat({idr_picture(), pcm(4096), p_picture(2), pcm(8192), p_picture(4),
                             pcm(4096), p_picture(6), pcm(1000)});
  const MemoryMediaSource source(data);
  const WalkResult result = walk_media(source, 0, data.size(), config);
  EXPECT_EQ(result.video.size(), 4u);
  ASSERT_EQ(result.sound.size(), 4u);
  EXPECT_EQ(result.sound[0].size, 4096u);
  EXPECT_EQ(result.sound[1].size, 8192u);
  EXPECT_EQ(result.sound[2].size, 4096u);
  EXPECT_EQ(result.sound[3].size, 1000u);  // the last run, in whole frames, up to the end
  EXPECT_EQ(result.skipped_bytes, 0u);
}

// ---------------------------------------------------------------------------------------------
TEST(DeepOrder, CompositionOffsetsPlayPicturesInOrder) {
  struct Case {
    std::vector<std::int64_t> orders;  // one period, decoding order
    std::vector<std::uint32_t> offsets;
    std::uint32_t shift;
  };
  const std::vector<Case> cases = {
      {{0, 2, 4, 6}, {0, 0, 0, 0}, 0},
      {{0, 8, 4, 2, 6}, {2, 5, 2, 0, 1}, 2},  // I P B b b of a pyramid
      {{0, 4, 2, 8, 6}, {1, 2, 0, 2, 0}, 1},
  };
  for (const Case& c : cases) {
    std::vector<VideoSample> samples;
    for (std::int64_t order : c.orders)
      samples.push_back(VideoSample{0, 1, false, 1, order});
    const auto [offsets, shift] = composition_offsets(samples);
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(shift, c.shift);
  }
  // Pictures of a later period play after every picture of an earlier one.
  std::vector<VideoSample> periods = {
      {0, 1, true, 1, 0}, {0, 1, false, 1, 100}, {0, 1, true, 2, 0}, {0, 1, false, 2, 2}};
  EXPECT_EQ(composition_offsets(periods).first, (std::vector<std::uint32_t>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
Bytes esds_payload(std::uint8_t object_type, const Bytes& config) {
  const Bytes specific = concat({Bytes{0x05, static_cast<std::uint8_t>(config.size())}, config});
  Bytes decoder = {0x04, static_cast<std::uint8_t>(13 + specific.size()), object_type, 0x15};
  decoder.resize(decoder.size() + 11, 0);
  decoder.insert(decoder.end(), specific.begin(), specific.end());
  Bytes es = {0x03, 0x80, 0x80, static_cast<std::uint8_t>(3 + decoder.size()), 0x00, 0x01, 0x00};
  es.insert(es.end(), decoder.begin(), decoder.end());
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

TEST(DeepSound, AacReaderRefusesWhatIsNoFrame) {
  auto reader = AacFrameReader::create({0x12, 0x08}, 1);
  ASSERT_TRUE(reader);
  std::mt19937 random(5);
  Bytes noise(4096);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros(4096, 0);
  EXPECT_EQ(reader->frame_size(zeros.data(), zeros.size()), 0u);
  // A channel pair element does not open a mono frame.
  const Bytes pair = {0x20, 0x00, 0x00, 0x00};
  EXPECT_EQ(reader->frame_size(pair.data(), pair.size()), 0u);
  std::size_t accepted = 0;
  for (std::size_t at = 0; at + 800 < noise.size(); ++at)
    if (reader->frame_size(noise.data() + at, 800) > 0) ++accepted;
  EXPECT_LT(accepted, 40u);                         // the walk's chain check has to do the rest
  EXPECT_FALSE(AacFrameReader::create({0x02}, 1));  // too short for a configuration
}

}  // namespace
}  // namespace norvante::testing
