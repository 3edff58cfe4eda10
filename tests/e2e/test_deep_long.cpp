// Deep repair of long recordings: three minutes of H.264 with noisy sound (PCM of three sample
// layouts, or Opus), as a phone or a camera records them. Short clips hide what goes wrong only
// after thousands of chunks: sound whose first bytes read as the length of a unit, a unit start
// found inside sound the walk steps over, zeros taken as sound, inserted bytes that move the end
// of the media past the end its header declares. Each recording is encoded once by ffmpeg and
// shared by the tests; every picture that survives the damage must come back bit-exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "io/bytes.h"
#include "repair/diagnosis.h"
#include "repair/engine.h"
#include "repair/messages.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr double kLongSeconds = 180.0;
constexpr double kReferenceSeconds = 5.0;
constexpr int kKeyframeInterval = 50;
constexpr std::uint64_t kInserted = 64 * 1024;
constexpr std::uint64_t kTrailingZeros = 1024 * 1024;

struct LongRecording {
  std::string name;
  std::string sound_codec;  // ffmpeg's encoder
  std::string container;
  bool pcm = true;
  // The seed of the pink noise: the same sound every run. Which bytes of sound read as the start
  // of a unit depends on it, so a recording of the same kind with other noise walks differently.
  int noise_seed = 2;
};

const LongRecording kLongRecordings[] = {
    {"Twos", "pcm_s16be", "mov"},
    {"Sowt", "pcm_s16le", "mov"},
    {"In24", "pcm_s24le", "mov"},
    {"Opus", "libopus", "mp4", false},
};

// Opus recordings with other noise, where the first bytes of a chunk of packets read as a
// parameter set that seemed to end on media: with seed 1 six pictures were lost, with seed 3
// forty-five (and many more decoded wrongly after them).
const LongRecording kOtherNoise[] = {
    {"OpusSeed1", "libopus", "mp4", false, 1},
    {"OpusSeed3", "libopus", "mp4", false, 3},
};

ClipOptions long_options(const LongRecording& r, double seconds) {
  ClipOptions o;
  o.audio_codec = r.sound_codec;
  o.container = r.container;
  o.seconds = seconds;
  o.width = 320;
  o.height = 240;
  o.fps = 25;
  o.sample_rate = 48000;
  // A noisy microphone.
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=" + std::to_string(r.noise_seed);
  o.extra_args = {"-preset", "ultrafast", "-g", std::to_string(kKeyframeInterval)};
  return o;
}

enum class Damage { kZeroedMovie, kCut90, kCut90ThenZeros, kInsertedUndeclared };

struct LongCase {
  Damage damage;
  std::string name;
};

struct Box {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

std::optional<Box> top_box(const Bytes& file, const char* type) {
  std::uint64_t pos = 0;
  while (pos + 8 <= file.size()) {
    std::uint64_t size = be::read_u32(file.data() + pos);
    if (size == 1) size = be::read_u64(file.data() + pos + 8);
    if (size < 8) break;
    if (std::equal(type, type + 4, file.begin() + static_cast<std::ptrdiff_t>(pos + 4)))
      return Box{pos, size};
    pos += size;
  }
  return std::nullopt;
}

// Which bytes of the original survive in the damaged file.
struct Survival {
  std::uint64_t to = UINT64_MAX;           // bytes from this on are gone
  std::uint64_t inserted_at = UINT64_MAX;  // bytes inserted before this one
  bool intact(const Packet& p) const {
    return p.pos + p.size <= to && !(p.pos < inserted_at && p.pos + p.size > inserted_at);
  }
};

Survival damage_file(const Bytes& original, Damage damage, const std::string& path) {
  Bytes d = original;
  const auto moov = top_box(original, "moov");
  const auto mdat = top_box(original, "mdat");
  Survival s;
  switch (damage) {
    case Damage::kZeroedMovie:
      std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(moov->pos), moov->size, 0);
      break;
    case Damage::kCut90:
    case Damage::kCut90ThenZeros: {
      const std::uint64_t cut = mdat->pos + 8 + (mdat->size - 8) * 9 / 10;
      d.resize(cut);
      be::write_u32(d.data() + mdat->pos, 0);  // the size a recorder leaves until the end
      if (damage == Damage::kCut90ThenZeros) d.resize(cut + kTrailingZeros, 0);
      s.to = cut;
      break;
    }
    case Damage::kInsertedUndeclared: {
      // The media data's header keeps its size: its declared end falls inside the media.
      std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(moov->pos), moov->size, 0);
      const std::uint64_t middle = mdat->pos + mdat->size / 2;
      std::mt19937 random(29);
      Bytes garbage(kInserted);
      for (auto& b : garbage)
        b = static_cast<std::uint8_t>(random());
      d.insert(d.begin() + static_cast<std::ptrdiff_t>(middle), garbage.begin(), garbage.end());
      s.inserted_at = middle;
      break;
    }
  }
  write_file(path, d);
  return s;
}

// The frames whose decoding survives: from each intact keyframe on, the intact packets in
// decoding order up to the first that is not.
std::vector<std::string> decodable_video(const std::vector<Packet>& packets,
                                         const std::vector<Frame>& frames, const Survival& s) {
  std::set<std::int64_t> decodable;
  bool chain = false;
  for (const Packet& p : packets) {
    chain = s.intact(p) && (chain || p.key);
    if (chain) decodable.insert(p.pts_ms);
  }
  std::vector<std::string> md5s;
  for (const Frame& f : frames)
    if (decodable.count(f.pts_ms)) md5s.push_back(f.md5);
  return md5s;
}

// Whether every element of part appears in whole, in order; extra counts the others of whole.
bool in_order(const std::vector<std::string>& part, const std::vector<std::string>& whole,
              std::size_t& extra) {
  std::size_t at = 0;
  for (const std::string& item : part) {
    const auto found =
        std::find(whole.begin() + static_cast<std::ptrdiff_t>(at), whole.end(), item);
    if (found == whole.end()) return false;
    at = static_cast<std::size_t>(found - whole.begin()) + 1;
  }
  extra = whole.size() - part.size();
  return true;
}

std::string raw_sound(const std::string& path) {
  return run_process({kFfmpeg, "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s32le", "-"}).out;
}

class DeepLongTest : public ::testing::TestWithParam<std::tuple<LongRecording, LongCase>> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

TEST_P(DeepLongTest, EverySurvivingPictureComesBackAndNoBytesPassAsSound) {
  const auto& [recording, damage] = GetParam();
  const std::string original =
      shared_clip("long" + recording.name, long_options(recording, kLongSeconds));
  const std::string reference =
      shared_clip("reference" + recording.name, long_options(recording, kReferenceSeconds));
  const std::string ext = "." + recording.container;
  const std::string damaged = dir_.file("damaged" + ext);
  const std::string repaired = dir_.file("repaired" + ext);
  const Survival survival = damage_file(read_file(original), damage.damage, damaged);

  std::vector<std::string> lines;
  MP4RepairEngine engine(damaged, reference, repaired,
                         [&](const std::string& m, double) { lines.push_back(m); });
  engine.deep_repair = true;
  ASSERT_NO_THROW(engine.repair());
  ASSERT_FALSE(lines.empty());
  const std::string& summary = lines.back();
  ASSERT_NE(summary.find("Reparación profunda completada"), std::string::npos) << summary;

  const auto expected =
      decodable_video(packets_of(original, "v:0"), frames_of(original, "v:0"), survival);
  ASSERT_GT(expected.size(), 2000u);
  const auto got = md5s_of(frames_of(repaired, "v:0"));
  std::size_t extra = 0;
  EXPECT_TRUE(in_order(expected, got, extra))
      << summary << ": " << got.size() << " pictures of " << expected.size();
  // Inside the media, the pictures after the damage up to the next keyframe may come back too;
  // before zeros after a cut, the picture the cut falls in (its length ends among the zeros).
  const bool inside = survival.inserted_at != UINT64_MAX;
  const std::size_t allowed = inside ? std::size_t{kKeyframeInterval}
                              : damage.damage == Damage::kCut90ThenZeros ? 1u
                                                                         : 0u;
  EXPECT_LE(extra, allowed) << summary;
  if (!recording.pcm) return;
  // With the movie box zeroed, every byte of the media data is video or sound.
  if (survival.to == UINT64_MAX && !inside) {
    EXPECT_NE(summary.find(", 0 bytes omitidos."), std::string::npos) << summary;
  }
  // PCM: the sound comes back as it was, up to the damage, and nothing else is taken as sound
  // (zeros after the cut least of all).
  const std::string original_sound = raw_sound(original);
  const std::string repaired_sound = raw_sound(repaired);
  if (survival.to == UINT64_MAX && !inside) {
    EXPECT_TRUE(repaired_sound == original_sound)
        << summary << ": " << repaired_sound.size() << " bytes of sound for "
        << original_sound.size();
  } else if (!inside) {
    ASSERT_LE(repaired_sound.size(), original_sound.size()) << summary;
    EXPECT_TRUE(original_sound.compare(0, repaired_sound.size(), repaired_sound) == 0) << summary;
    EXPECT_GT(repaired_sound.size(), original_sound.size() * 85 / 100) << summary;
  } else {
    EXPECT_LE(repaired_sound.size(), original_sound.size()) << summary;
  }
}

// The diagnosis of a three-minute recording cut off at 90 % with its movie box: longer than the
// stretch it walks, it says so, estimates the recording's length from the walked stretch's rate,
// and names deep repair; the zeros after the cut are listed where they lie.
TEST(DeepLongDiagnosis, DiagnosisEstimatesTheLengthBeyondTheWalkedStretch) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const LongRecording& recording = kLongRecordings[0];
  TempDir dir_;
  const std::string original =
      shared_clip("long" + recording.name, long_options(recording, kLongSeconds));
  const std::string reference =
      shared_clip("reference" + recording.name, long_options(recording, kReferenceSeconds));
  const std::string damaged = dir_.file("damaged." + recording.container);
  const Survival survival = damage_file(read_file(original), Damage::kCut90ThenZeros, damaged);

  // A stretch of a quarter of the media data, as the bound is to a recording of an hour.
  constexpr std::uint64_t kWalked = 8 * 1024 * 1024;
  const Diagnosis d = diagnose(damaged, reference, true, nullptr, kWalked);
  ASSERT_GT(d.media_end - d.payload_start, 3 * kWalked) << "the recording is short";
  ASSERT_EQ(d.chosen, MethodId::kDeepRepair) << messages::diagnosis_text(d);
  EXPECT_TRUE(d.verdict_of(MethodId::kDeepRepair)->partial);
  ASSERT_TRUE(d.with_reference);
  EXPECT_FALSE(d.with_reference->whole_media);
  EXPECT_GT(d.with_reference->sound_frames, 0u);
  ASSERT_TRUE(d.recognisable);
  EXPECT_EQ(d.recognisable->source, RecognisableTime::Source::kWalkEstimated);
  const double kept_seconds = kLongSeconds * 9 / 10;
  EXPECT_NEAR(d.recognisable->last_seconds, kept_seconds, kept_seconds / 10)
      << messages::diagnosis_text(d);
  // The media ends at the cut; the zeros after it are one stretch to the end of the file.
  EXPECT_EQ(d.media_end, d.size);
  ASSERT_EQ(d.zero_stretches.size(), 1u) << messages::diagnosis_text(d);
  EXPECT_GE(d.zero_stretches[0].begin, survival.to - 16);
  EXPECT_LE(d.zero_stretches[0].begin, survival.to);
  EXPECT_EQ(d.zero_stretches[0].end, d.size);
  EXPECT_NE(messages::diagnosis_text(d).find("en los primeros 8.0 MB"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Recordings, DeepLongTest,
                         ::testing::Combine(::testing::ValuesIn(kLongRecordings),
                                            ::testing::Values(LongCase{Damage::kZeroedMovie,
                                                                       "ZeroedMovie"},
                                                              LongCase{Damage::kCut90, "Cut90"})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(OtherNoise, DeepLongTest,
                         ::testing::Combine(::testing::ValuesIn(kOtherNoise),
                                            ::testing::Values(LongCase{Damage::kZeroedMovie,
                                                                       "ZeroedMovie"},
                                                              LongCase{Damage::kCut90, "Cut90"})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Zeros after a cut (a preallocated file) and bytes inserted into media whose header keeps its
// declared size: one recording of each sound kind.
INSTANTIATE_TEST_SUITE_P(
    Tails, DeepLongTest,
    ::testing::Combine(::testing::Values(kLongRecordings[0], kLongRecordings[3]),
                       ::testing::Values(LongCase{Damage::kCut90ThenZeros, "Cut90ThenZeros"},
                                         LongCase{Damage::kInsertedUndeclared,
                                                  "InsertedUndeclared"})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace norvante::testing
