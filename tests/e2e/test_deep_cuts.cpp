// The deep walk over recordings cut at many positions: around and inside the frames of every
// self-delimited sound coding (AAC, MP3, ALAC) and every picture coding (ProRes, Motion JPEG), as
// well as H.264 pictures. Whatever the cut, the walk takes exactly the samples that lie wholly
// before it, and never one that runs past the data.
#include <gtest/gtest.h>

#include <algorithm>

#include "io/byte_stream.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/messages.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

struct CutRecording {
  std::string name;
  ClipOptions options;
};

ClipOptions clip(std::string video, std::string pixels, std::string sound, std::string container,
                 std::vector<std::string> extra = {}) {
  ClipOptions o;
  o.video_codec = std::move(video);
  o.pixel_format = std::move(pixels);
  o.audio_codec = std::move(sound);
  o.container = std::move(container);
  o.seconds = 1.0;
  o.sample_rate = 48000;
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=1";
  o.extra_args = std::move(extra);
  return o;
}

const CutRecording kCutRecordings[] = {
    {"H264Aac", clip("libx264", "yuv420p", "aac", "mp4")},
    {"H264Mp3", clip("libx264", "yuv420p", "libmp3lame", "mp4")},
    {"H264Alac", clip("libx264", "yuv420p", "alac", "mov")},
    {"ProResAac", clip("prores_ks", "yuv422p10le", "aac", "mov", {"-profile:v", "0"})},
    {"MotionJpegMp3", clip("mjpeg", "yuvj420p", "libmp3lame", "mov", {"-q:v", "3"})},
};

// Cut positions around and inside a sample at pos of size bytes: its first and last bytes and
// their neighbours, and three places inside.
std::vector<std::uint64_t> cuts_around(std::uint64_t pos, std::uint64_t size) {
  std::vector<std::uint64_t> cuts;
  const std::uint64_t end = pos + size;
  for (std::uint64_t d = 0; d <= 3; ++d) {
    cuts.push_back(pos - d);
    cuts.push_back(pos + d + 1);
    cuts.push_back(end - d - 1);
    cuts.push_back(end + d);
  }
  cuts.push_back(pos + 8);
  for (std::uint64_t quarter = 1; quarter <= 3; ++quarter)
    cuts.push_back(pos + size * quarter / 4);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

using Span = std::pair<std::uint64_t, std::uint64_t>;  // offset, size

std::vector<Span> wholly_before(const std::vector<Packet>& packets, std::uint64_t from,
                                std::uint64_t cut) {
  std::vector<Span> spans;
  for (const Packet& p : packets)
    if (p.pos >= from && p.pos + p.size <= cut) spans.emplace_back(p.pos, p.size);
  return spans;
}

class DeepCutsTest : public ::testing::TestWithParam<CutRecording> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_P(DeepCutsTest, TheWalkTakesExactlyTheSamplesWhollyBeforeEveryCut) {
  const CutRecording& recording = GetParam();
  const std::string path = shared_clip("cuts" + recording.name, recording.options);
  const Bytes file = read_file(path);
  BytesStream stream(file);
  const auto atoms = MP4Parser::parse_stream(stream);
  const Atom* moov = MP4Parser::find_moov(atoms);
  ASSERT_TRUE(moov);
  const Atom* sound = nullptr;
  const Atom* video = nullptr;
  for (const Atom* trak : moov->find_all("trak"))
    (handler_type_of(*trak) == FourCC("soun") ? sound : video) = trak;
  ASSERT_TRUE(sound && video);
  const auto config = deep::learn_walk_config(*video, sound);
  ASSERT_TRUE(config);
  const auto pictures = packets_of(path, "v:0");
  const auto frames = packets_of(path, "a:0");
  ASSERT_GT(pictures.size(), 10u);
  ASSERT_GT(frames.size(), 10u);
  const std::uint64_t start = std::min(pictures.front().pos, frames.front().pos);

  // Three pictures and three sound frames from the middle of the recording.
  std::vector<std::uint64_t> cuts;
  for (const auto* packets : {&pictures, &frames})
    for (std::size_t quarter = 1; quarter <= 3; ++quarter) {
      const Packet& p = (*packets)[packets->size() * quarter / 4];
      const auto around = cuts_around(p.pos, p.size);
      cuts.insert(cuts.end(), around.begin(), around.end());
    }
  const MemorySource source(file);
  for (const std::uint64_t cut : cuts) {
    const deep::WalkResult result = deep::walk_media(source, start, cut, *config);
    std::vector<Span> found_pictures, found_frames;
    std::uint64_t recovered = 0;
    for (const deep::VideoSample& s : result.video) {
      found_pictures.emplace_back(s.offset, s.size);
      recovered += s.size;
    }
    for (const deep::SoundSample& s : result.sound) {
      found_frames.emplace_back(s.offset, s.size);
      recovered += s.size;
    }
    EXPECT_EQ(found_pictures, wholly_before(pictures, start, cut)) << "cut at " << cut;
    EXPECT_EQ(found_frames, wholly_before(frames, start, cut)) << "cut at " << cut;
    EXPECT_EQ(result.skipped_bytes, cut - start - recovered) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Codings, DeepCutsTest, ::testing::ValuesIn(kCutRecordings),
                         [](const auto& info) { return info.param.name; });

// A recording cut off mid-write with its movie box lost, at forty places through its media after
// the first picture: deep repair writes a file each time, whose pictures ffmpeg decodes.
TEST(DeepCuts, AnH264AndMp3RecordingCutAnywhereIsRepaired) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const CutRecording& recording = kCutRecordings[1];
  ClipOptions options = recording.options;
  options.seconds = 2.0;
  const std::string original = shared_clip("cutsOriginal" + recording.name, options);
  const std::string reference = shared_clip("cuts" + recording.name, recording.options);
  const Bytes bytes = read_file(original);
  const auto pictures = packets_of(original, "v:0");
  ASSERT_FALSE(pictures.empty());
  // From the end of the first picture, a keyframe, on: a repair has something to recover.
  const std::uint64_t media_start = pictures.front().pos + pictures.front().size;
  const std::uint64_t media_end = pictures.back().pos + pictures.back().size;
  TempDir dir;
  constexpr int kCuts = 40;
  for (int i = 1; i <= kCuts; ++i) {
    const std::uint64_t cut = media_start + (media_end - media_start) * i / (kCuts + 1);
    Bytes damaged(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string damaged_path = dir.file("damaged.mp4");
    const std::string repaired_path = dir.file("repaired" + std::to_string(i) + ".mp4");
    // The media-data header a recorder leaves until the end: size 0.
    const auto mdat =
        std::search(damaged.begin(), damaged.end(), std::begin("mdat"), std::begin("mdat") + 4);
    ASSERT_NE(mdat, damaged.end());
    std::fill(mdat - 4, mdat, 0);
    write_file(damaged_path, damaged);
    MP4RepairEngine engine(damaged_path, reference, repaired_path,
                           [](const std::string&, double) {});
    engine.deep_repair = true;
    try {
      engine.repair();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "cut at " << cut << ": " << messages::describe_failure(error);
      continue;
    }
    EXPECT_TRUE(first_keyframe_decodes(repaired_path)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace norvante::testing
