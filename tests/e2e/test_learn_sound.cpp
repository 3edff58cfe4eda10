// Sound settings learned from the media data alone, against recordings made by ffmpeg: the gaps
// between the video chunks (where ffprobe says the pictures lie) are handed to the learner with the
// picture duration, and what it learns must be the original's coding, layout and rate, written as
// a sample entry the registry reads into the original's configuration. Where a setting cannot be
// shown (no picture time, a rate no standard one fits) nothing is guessed; bytes that are no sound
// are no sound found.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codecs/aac/aac.h"
#include "codecs/registry.h"
#include "io/byte_source.h"
#include "io/bytes.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"
#include "repair/errors.h"
#include "repair/walk/learn_sound.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

using deep::LearnedSound;
using deep::SoundFinding;
using deep::SoundGap;

constexpr int kFps = 25;
constexpr double kPictureSeconds = 1.0 / kFps;

// layout: ffmpeg's name of the channel layout ("mono", "stereo", "5.1", ...).
ClipOptions sound_clip(const std::string& codec, const std::string& layout, int rate,
                       double seconds) {
  ClipOptions o;
  o.audio_codec = codec;
  o.sample_rate = rate;
  o.seconds = seconds;
  o.fps = kFps;
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=4";
  o.extra_args = {"-af", "aformat=channel_layouts=" + layout, "-preset", "ultrafast"};
  return o;
}

// What ffprobe and the file's own sample entry say of its sound.
struct Original {
  Bytes file;
  std::vector<SoundGap> gaps;  // the stretches between the video chunks, to the media data's end
  Bytes entry;                 // the sound track's sample entry
  std::optional<codecs::SoundFormat> format;
  unsigned channels = 0;
  std::uint32_t sample_rate = 0;
};

// The body's end of the file's media data box.
std::uint64_t media_data_end(const std::vector<Atom>& boxes, const Bytes& file) {
  for (const Atom& box : boxes)
    if (box.type_code == FourCC("mdat")) return box.offset + box.serialized_size();
  return file.size();
}

Original original_of(const std::string& path) {
  Original o;
  o.file = read_file(path);
  const std::vector<Atom> boxes = MP4Parser::parse_file(path);
  std::vector<Packet> video = packets_of(path, "v:0");
  std::sort(video.begin(), video.end(),
            [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
  const std::uint64_t end = media_data_end(boxes, o.file);
  for (std::size_t i = 0; i < video.size(); ++i) {
    const std::uint64_t after = video[i].pos + video[i].size;
    const std::uint64_t next = i + 1 < video.size() ? video[i + 1].pos : end;
    if (next > after) o.gaps.push_back({{after, next}, i + 1});
  }
  const Atom* moov = MP4Parser::find_moov(boxes);
  if (!moov) return o;
  for (const Atom* trak : moov->find_all("trak"))
    if (handler_type_of(*trak) == FourCC("soun"))
      if (const auto entry = first_sample_entry(*trak)) {
        o.entry.assign(entry->begin(), entry->end());
        o.format = codecs::CodecRegistry::built_in().read_sound_format(*entry);
      }
  o.channels = static_cast<unsigned>(std::stoul(probe(path, "stream=channels", "a:0")));
  o.sample_rate = static_cast<std::uint32_t>(std::stoul(probe(path, "stream=sample_rate", "a:0")));
  return o;
}

// The learned sound is the original's: its coding, channels and rate, and a sample entry the
// registry reads into the original's configuration.
void expect_learned(const LearnedSound& learned, const Original& original) {
  ASSERT_EQ(learned.finding, SoundFinding::kShown);
  EXPECT_EQ(learned.coding, "AAC");
  EXPECT_EQ(learned.sample_rate, original.sample_rate);
  EXPECT_EQ(learned.channels, original.channels);
  EXPECT_EQ(learned.frame_duration, codecs::kAacFrameSamples);
  const Bytes entry = learned.sample_entry.to_bytes();
  ASSERT_GE(entry.size(), kAudioEntryChildren[0]);
  EXPECT_EQ(learned.sample_entry.type_code, FourCC("mp4a"));
  EXPECT_EQ(be::read_u16(entry.data() + kAudioEntryChannels), original.channels);
  const auto format = codecs::CodecRegistry::built_in().read_sound_format(entry);
  ASSERT_TRUE(format);
  ASSERT_TRUE(original.format);
  EXPECT_EQ(format->codec, original.format->codec);
  EXPECT_EQ(format->decoder_config, original.format->decoder_config);
  EXPECT_EQ(format->sample_rate, original.format->sample_rate);
  // ffmpeg's muxer writes 2 channels into every mp4 sound entry; the entry learned holds the
  // stream's own count.
  EXPECT_EQ(format->channels, original.channels);
  // The decoder takes the configuration.
  EXPECT_TRUE(codecs::AacFrameReader::create(format->decoder_config, format->channels));

  // Laid out as ffmpeg writes it, but for the fields a muxer fills from the whole track (its id,
  // the bit rates) and the channel count.
  constexpr std::size_t kEsId = 53;
  constexpr std::size_t kBitRates = 63;  // buffer size, largest and average bit rate
  constexpr std::size_t kBitRatesBytes = 11;
  constexpr std::size_t kBitRateBox = 20;
  ASSERT_EQ(entry.size(), original.entry.size());
  Bytes theirs = original.entry;
  const auto ours = [&](std::size_t pos, std::size_t size) {
    std::copy_n(entry.begin() + static_cast<std::ptrdiff_t>(pos), size,
                theirs.begin() + static_cast<std::ptrdiff_t>(pos));
  };
  ours(kAudioEntryChannels, 2);
  ours(kEsId, 2);
  ours(kBitRates, kBitRatesBytes);
  ours(entry.size() - kBitRateBox + 8, kBitRateBox - 8);
  EXPECT_EQ(entry, theirs);
  // The average bit rate measured over the frames is the one ffmpeg counted.
  const double measured = be::read_u32(entry.data() + kBitRates + 7);
  const double counted = be::read_u32(original.entry.data() + kBitRates + 7);
  EXPECT_NEAR(measured, counted, 0.03 * counted);
  EXPECT_GE(be::read_u32(entry.data() + kBitRates + 3), be::read_u32(entry.data() + kBitRates + 7));
}

enum class Damage {
  kNone,
  kCutInLastGap,     // the data ends inside a sound chunk halfway through the recording
  kFirstGapEntered,  // the data before a byte inside the first sound chunk is lost
};

struct LearnCase {
  std::string name;
  std::string layout;
  int rate;
  Damage damage = Damage::kNone;
};

class LearnSoundTest : public ::testing::TestWithParam<LearnCase> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(LearnSoundTest, LearnsTheOriginalsSettingsFromTheGapsBetweenThePictures) {
  const LearnCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("clip.mp4");
  make_clip(path, sound_clip("aac", c.layout, c.rate, 3.0));
  Original original = original_of(path);
  ASSERT_GT(original.gaps.size(), 20u);

  Bytes data = original.file;
  if (c.damage == Damage::kCutInLastGap) {
    // Cut inside the gap halfway through, past its first frame: the rest is lost.
    const std::size_t half = original.gaps.size() / 2;
    const SoundGap gap = original.gaps[half];
    ASSERT_GT(gap.range.end - gap.range.begin, 40u);
    const std::uint64_t cut = gap.range.end - 17;
    data.resize(cut);
    original.gaps.resize(half + 1);
    original.gaps.back().range.end = cut;
  }
  if (c.damage == Damage::kFirstGapEntered) original.gaps.front().range.begin += 7;
  MemorySource source(data);
  const LearnedSound learned = deep::learn_sound(source, original.gaps, kPictureSeconds, nullptr);
  expect_learned(learned, original);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LearnSoundTest,
    ::testing::Values(LearnCase{"Stereo48000", "stereo", 48000},
                      LearnCase{"Stereo44100", "stereo", 44100},
                      LearnCase{"Mono32000", "mono", 32000}, LearnCase{"Mono22050", "mono", 22050},
                      LearnCase{"Surround48000", "5.1", 48000},
                      LearnCase{"Three16000", "3.0", 16000}, LearnCase{"Four24000", "4.0", 24000},
                      LearnCase{"Five11025", "5.0", 11025}, LearnCase{"Eight8000", "7.1", 8000},
                      LearnCase{"Mono96000", "mono", 96000},
                      LearnCase{"Stereo44100Cut", "stereo", 44100, Damage::kCutInLastGap},
                      LearnCase{"Surround48000Cut", "5.1", 48000, Damage::kCutInLastGap},
                      LearnCase{"Mono44100FirstEntered", "mono", 44100, Damage::kFirstGapEntered}),
    [](const ::testing::TestParamInfo<LearnCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Settings that cannot be shown: AAC is found, nothing of it is guessed.
struct NotShownCase {
  std::string name;
  std::string layout;
  double picture_seconds;
};

class LearnSoundNotShownTest : public ::testing::TestWithParam<NotShownCase> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(LearnSoundNotShownTest, FindsAacAndShowsNoSetting) {
  const NotShownCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("clip.mp4");
  make_clip(path, sound_clip("aac", c.layout, 48000, 3.0));
  const Original original = original_of(path);
  MemorySource source(original.file);
  const LearnedSound learned = deep::learn_sound(source, original.gaps, c.picture_seconds, nullptr);
  EXPECT_EQ(learned.finding, SoundFinding::kNotShown);
  EXPECT_EQ(learned.coding, "AAC");
  EXPECT_EQ(learned.sample_rate, 0u);
  EXPECT_EQ(learned.channels, 0u);
  EXPECT_TRUE(learned.sample_entry.to_bytes().size() <= 8);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, LearnSoundNotShownTest,
    ::testing::Values(
        // The stream shows no picture time.
        NotShownCase{"NoPictureTime", "stereo", 0.0},
        // Pictures of 48 ms put the sound at 40000 samples a second: no standard rate.
        NotShownCase{"NoStandardRate", "stereo", 1.2 * kPictureSeconds},
        // At 80 ms, 24000 a second: a standard rate, but not one whose band tables read these
        // frames (they were coded at 48000).
        NotShownCase{"RateOfOtherBandTables", "stereo", 2.0 * kPictureSeconds},
        // A channel pair and a low-frequency channel: no channel configuration has that layout.
        NotShownCase{"LayoutOfNoConfiguration", "2.1", kPictureSeconds}),
    [](const ::testing::TestParamInfo<NotShownCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// PCM: no syntax. The layout shows in the samples, the rate in the bytes against the pictures'
// time; the sample entry learned is the one ffmpeg wrote, byte for byte.
struct PcmCase {
  std::string name;
  std::string codec;   // ffmpeg's encoder
  std::string filter;  // the channels made of the mono noise
  int rate;
  double picture_seconds = kPictureSeconds;
  SoundFinding finding = SoundFinding::kShown;
};

// Two channels that differ: the second a delayed copy of the first, or a quieter one.
constexpr const char* kDelayedStereo = "pan=stereo|c0=c0|c1=c0,adelay=0|20";
constexpr const char* kQuieterStereo = "pan=stereo|c0=c0|c1=0.6*c0";
constexpr const char* kMono = "anull";
// Two channels that copy each other: one channel at twice the rate reads the same.
constexpr const char* kCopiedStereo = "pan=stereo|c0=c0|c1=c0";

class LearnPcmTest : public ::testing::TestWithParam<PcmCase> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

ClipOptions pcm_clip(const std::string& codec, const std::string& filter, int rate,
                     double seconds) {
  ClipOptions o = sound_clip(codec, "mono", rate, seconds);
  o.container = "mov";
  o.extra_args = {"-af", filter, "-preset", "ultrafast"};
  return o;
}

void expect_learned_pcm(const LearnedSound& learned, const Original& original,
                        const std::string& path) {
  ASSERT_EQ(learned.finding, SoundFinding::kShown);
  EXPECT_EQ(learned.coding, "PCM");
  EXPECT_EQ(learned.sample_rate, original.sample_rate);
  EXPECT_EQ(learned.channels, original.channels);
  EXPECT_EQ(learned.frame_duration, 1u);
  const Bytes entry = learned.sample_entry.to_bytes();
  const auto format = codecs::CodecRegistry::built_in().read_sound_format(entry);
  ASSERT_TRUE(format);
  ASSERT_TRUE(original.format);
  EXPECT_EQ(format->codec, original.format->codec);
  EXPECT_EQ(format->bytes_per_frame, original.format->bytes_per_frame);
  EXPECT_EQ(format->channels, original.format->channels);
  // The entry ffmpeg wrote, byte for byte.
  const std::vector<Atom> boxes = MP4Parser::parse_file(path);
  for (const Atom* trak : MP4Parser::find_moov(boxes)->find_all("trak"))
    if (handler_type_of(*trak) == FourCC("soun")) {
      const auto stored = first_sample_entry(*trak);
      ASSERT_TRUE(stored);
      EXPECT_EQ(Bytes(stored->begin(), stored->end()), entry);
    }
}

TEST_P(LearnPcmTest, LearnsTheLayoutFromTheSamplesAndTheRateFromTheBytes) {
  const PcmCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("clip.mov");
  make_clip(path, pcm_clip(c.codec, c.filter, c.rate, 3.0));
  const Original original = original_of(path);
  MemorySource source(original.file);
  const LearnedSound learned = deep::learn_sound(source, original.gaps, c.picture_seconds, nullptr);
  if (c.finding == SoundFinding::kShown) {
    expect_learned_pcm(learned, original, path);
    return;
  }
  EXPECT_EQ(learned.finding, c.finding);
  EXPECT_EQ(learned.coding, "PCM");
  EXPECT_EQ(learned.sample_rate, 0u);
  EXPECT_EQ(learned.channels, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LearnPcmTest,
    ::testing::Values(PcmCase{"SowtStereo48000", "pcm_s16le", kDelayedStereo, 48000},
                      PcmCase{"SowtQuieterStereo44100", "pcm_s16le", kQuieterStereo, 44100},
                      PcmCase{"TwosMono44100", "pcm_s16be", kMono, 44100},
                      PcmCase{"TwosStereo32000", "pcm_s16be", kDelayedStereo, 32000},
                      PcmCase{"In24LittleStereo48000", "pcm_s24le", kDelayedStereo, 48000},
                      PcmCase{"In24BigMono16000", "pcm_s24be", kMono, 16000},
                      PcmCase{"SowtCopiedChannels", "pcm_s16le", kCopiedStereo, 48000,
                              kPictureSeconds, SoundFinding::kNotShown},
                      PcmCase{"SowtNoPictureTime", "pcm_s16le", kDelayedStereo, 48000, 0.0,
                              SoundFinding::kNotShown},
                      PcmCase{"SowtNoStandardRate", "pcm_s16le", kMono, 48000,
                              1.2 * kPictureSeconds, SoundFinding::kNotShown}),
    [](const ::testing::TestParamInfo<PcmCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// A camera's interleave: chunks of many pictures, each followed by the sound of about their time,
// the sound running ahead of the pictures or not. Laid out anew from the frames of a recording.
struct ChunkCase {
  std::string name;
  std::string codec;  // "aac", or ffmpeg's PCM encoder
  std::size_t pictures_per_chunk;
  double sound_ahead;  // seconds
  double seconds;
};

class LearnSoundChunksTest : public ::testing::TestWithParam<ChunkCase> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(LearnSoundChunksTest, MeasuresTheRateAlongLongChunks) {
  const ChunkCase& c = GetParam();
  TempDir dir;
  const bool pcm = c.codec != "aac";
  const std::string path = dir.file(pcm ? "clip.mov" : "clip.mp4");
  make_clip(path, pcm ? pcm_clip(c.codec, kDelayedStereo, 48000, c.seconds)
                      : sound_clip("aac", "stereo", 48000, c.seconds));
  const Original original = original_of(path);
  const std::vector<Packet> video = packets_of(path, "v:0");
  const std::vector<Packet> sound = packets_of(path, "a:0");
  const auto append = [&](Bytes& media, const Packet& p) {
    const auto at = original.file.begin() + static_cast<std::ptrdiff_t>(p.pos);
    media.insert(media.end(), at, at + static_cast<std::ptrdiff_t>(p.size));
  };
  Bytes media;
  std::vector<SoundGap> gaps;
  std::size_t next_sound = 0;
  for (std::size_t v = 0; v < video.size(); v += c.pictures_per_chunk) {
    const std::size_t end = std::min(video.size(), v + c.pictures_per_chunk);
    for (std::size_t i = v; i < end; ++i)
      append(media, video[i]);
    const double until_ms = (static_cast<double>(end) * kPictureSeconds + c.sound_ahead) * 1000;
    const std::uint64_t begin = media.size();
    while (next_sound < sound.size() && static_cast<double>(sound[next_sound].pts_ms) < until_ms)
      append(media, sound[next_sound++]);
    if (media.size() > begin) gaps.push_back({{begin, media.size()}, end});
  }
  ASSERT_EQ(next_sound, sound.size());
  MemorySource source(media);
  const LearnedSound learned = deep::learn_sound(source, gaps, kPictureSeconds, nullptr);
  if (pcm)
    expect_learned_pcm(learned, original, path);
  else
    expect_learned(learned, original);
}

INSTANTIATE_TEST_SUITE_P(
    Interleaves, LearnSoundChunksTest,
    ::testing::Values(ChunkCase{"HalfSecondsSoundAhead", "aac", 12, 0.3, 6.0},
                      ChunkCase{"Seconds", "aac", 25, 0.0, 4.0},
                      ChunkCase{"PcmHalfSecondsSoundAhead", "pcm_s16le", 12, 0.3, 6.0}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Gaps that hold no sound: nothing is found, and the bounds hold whatever the gaps claim.
TEST(LearnSoundBytesTest, GapsOfNoiseOrZerosHoldNoSound) {
  std::mt19937 random(7);
  Bytes noise(400 * 1024);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const Bytes zeros(400 * 1024, 0);
  for (const Bytes* bytes : std::vector<const Bytes*>{&noise, &zeros}) {
    std::vector<SoundGap> gaps;
    for (std::uint64_t pos = 0, picture = 0; pos + 900 < bytes->size(); pos += 1500, ++picture)
      gaps.push_back({{pos + 200, pos + 200 + 300 + pos % 700}, picture});
    MemorySource source(*bytes);
    const LearnedSound learned = deep::learn_sound(source, gaps, kPictureSeconds, nullptr);
    EXPECT_EQ(learned.finding, SoundFinding::kNone);
    EXPECT_TRUE(learned.coding.empty());
  }
}

TEST(LearnSoundBytesTest, GapsClaimingMoreThanTheSourceReadOnlyBoundedBytes) {
  const Bytes zeros(64 * 1024, 0);
  const MemorySource inner(zeros);
  CountingSource source(inner);
  std::vector<SoundGap> gaps = {
      {{0, 1000}, 0},
      {{500, 600}, 1},                   // overlaps the one before it
      {{2000, UINT64_MAX}, 2},           // runs past the end of the source
      {{UINT64_MAX - 1, UINT64_MAX}, 3}  // lies past it
  };
  for (std::uint64_t i = 0; i < 100000; ++i)
    gaps.push_back({{70000 + i, 70001 + i}, 4 + i});
  EXPECT_EQ(deep::learn_sound(source, gaps, kPictureSeconds, nullptr).finding, SoundFinding::kNone);
  EXPECT_LE(source.bytes(), zeros.size());
  EXPECT_EQ(deep::learn_sound(source, {}, kPictureSeconds, nullptr).finding, SoundFinding::kNone);
}

TEST(LearnSoundBytesTest, StopsWhenCancelled) {
  const Bytes zeros(64 * 1024, 0);
  const MemorySource source(zeros);
  CancelToken cancel;
  cancel.cancel();
  const std::vector<SoundGap> gaps = {{{0, 1000}, 0}, {{2000, 3000}, 2}};
  try {
    deep::learn_sound(source, gaps, kPictureSeconds, &cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const RepairError& e) {
    EXPECT_EQ(e.code(), ErrorCode::kCancelled);
  }
}

// ---------------------------------------------------------------------------------------------
// Minutes of noisy sound: thousands of gaps, bounded reads, the rate measured along all of them.
TEST(LearnSoundLongTest, LearnsMinutesOfNoisySound) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string path = shared_clip("longAacStereo", sound_clip("aac", "stereo", 44100, 180.0));
  const Original original = original_of(path);
  ASSERT_GT(original.gaps.size(), 2000u);
  MemorySource inner(original.file);
  CountingSource source(inner);
  const LearnedSound learned = deep::learn_sound(source, original.gaps, kPictureSeconds, nullptr);
  expect_learned(learned, original);
  EXPECT_LE(source.bytes(), 32u * 1024 * 1024);
}

TEST(LearnSoundLongTest, LearnsMinutesOfNoisyPcm) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  // The long recording of the deep walk's tests, shared with them.
  ClipOptions o;
  o.audio_codec = "pcm_s16le";
  o.container = "mov";
  o.seconds = 180.0;
  o.width = 320;
  o.height = 240;
  o.fps = kFps;
  o.sample_rate = 48000;
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=2";
  o.extra_args = {"-preset", "ultrafast", "-g", "50"};
  const std::string path = shared_clip("longSowt", o);
  const Original original = original_of(path);
  ASSERT_GT(original.gaps.size(), 2000u);
  MemorySource inner(original.file);
  CountingSource source(inner);
  const LearnedSound learned = deep::learn_sound(source, original.gaps, kPictureSeconds, nullptr);
  expect_learned_pcm(learned, original, path);
  // The samples are looked at over a few seconds; the rest is measured by the gaps' sizes.
  EXPECT_LE(source.bytes(), 4u * 1024 * 1024);
}

}  // namespace
}  // namespace norvante::testing
