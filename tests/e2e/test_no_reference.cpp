// Deep repair without a reference: the damaged file's own settings are all there is. Recordings
// encoded by ffmpeg are damaged (their sample tables zeroed in a surviving movie box, a fragmented
// recording cut inside a fragment, a recording cut off with its movie box lost), repaired with an
// empty reference path, and judged by ffmpeg: every surviving picture and sound frame comes back
// bit-exactly, with the sound's settings the original's; a recording whose settings were only in
// the lost movie box fails with the reference-needed verdict and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "io/bytes.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/damaged_media.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/own_settings.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

struct Box {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

// The first top-level box of a type.
std::optional<Box> top_box(const Bytes& file, const std::string& type) {
  std::uint64_t pos = 0;
  while (pos + 8 <= file.size()) {
    std::uint64_t size = be::read_u32(file.data() + pos);
    if (size == 1) size = be::read_u64(file.data() + pos + 8);
    if (size < 8) break;
    if (std::string(file.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                    file.begin() + static_cast<std::ptrdiff_t>(pos + 8)) == type)
      return Box{pos, size};
    pos += size;
  }
  return std::nullopt;
}

// Zeroes the payload of every box of the types inside [begin, end), descending into containers;
// the number of boxes zeroed.
int zero_boxes(Bytes& file, std::uint64_t begin, std::uint64_t end,
               const std::set<std::string>& types) {
  static const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf",
                                                    "stbl", "edts", "dinf"};
  int zeroed = 0;
  std::uint64_t pos = begin;
  while (pos + 8 <= end) {
    const std::uint64_t size = be::read_u32(file.data() + pos);
    if (size < 8 || pos + size > end) break;
    const std::string type(file.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(pos + 8));
    if (kContainers.count(type)) {
      zeroed += zero_boxes(file, pos + 8, pos + size, types);
    } else if (types.count(type)) {
      std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(pos + 8), size - 8, 0);
      ++zeroed;
    }
    pos += size;
  }
  return zeroed;
}

// What a repair without a reference did.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<ErrorCode> error;
  std::string message;
  RepairReport report;
};

Outcome repair_without_reference(const std::string& damaged, const std::string& output) {
  Outcome run;
  MP4RepairEngine engine(damaged, "", output,
                         [&](const std::string& m, double) { run.lines.push_back(m); });
  engine.deep_repair = true;
  try {
    engine.repair();
  } catch (const RepairError& error) {
    run.error = error.code();
    run.message = messages::describe_failure(error);
  }
  run.report = engine.report();
  return run;
}

// The pictures that must come back, in output order: from each surviving keyframe on, the
// packets in decoding order up to the first that did not survive.
std::vector<std::string> decodable_video(const std::string& original, std::uint64_t cut) {
  std::set<std::int64_t> decodable;
  bool chain = false;
  for (const Packet& p : packets_of(original, "v:0")) {
    if (p.pos + p.size > cut) {
      chain = false;
    } else if (p.key) {
      chain = true;
    }
    if (chain) decodable.insert(p.pts_ms);
  }
  std::vector<std::string> md5s;
  for (const Frame& frame : frames_of(original, "v:0"))
    if (decodable.count(frame.pts_ms)) md5s.push_back(frame.md5);
  return md5s;
}

// The sound packets, as stored, that lie wholly before the cut.
std::vector<std::string> surviving_sound(const std::string& original, std::uint64_t cut) {
  const auto packets = packets_of(original, "a:0");
  const auto md5s = packet_md5s(original, "a:0");
  std::vector<std::string> surviving;
  for (std::size_t i = 0; i < packets.size() && i < md5s.size(); ++i)
    if (packets[i].pos + packets[i].size <= cut) surviving.push_back(md5s[i]);
  return surviving;
}

// The sound's settings as ffprobe reads them.
std::string sound_settings(const std::string& path) {
  return probe(path, "stream=codec_name,sample_rate,channels,extradata", "a:0");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

ClipOptions recording(std::string video, std::string sound, std::string container,
                      std::vector<std::string> extra) {
  ClipOptions o;
  o.video_codec = std::move(video);
  o.audio_codec = std::move(sound);
  o.container = std::move(container);
  o.sample_rate = 48000;
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=4";
  o.extra_args = std::move(extra);
  return o;
}

// ---------------------------------------------------------------------------------------------
// A movie box that survives with its sample tables zeroed (its sample descriptions, media headers
// and sound edits intact): the recording is rebuilt from them.
struct OwnMovieCase {
  std::string name;
  ClipOptions options;
  bool pcm = false;
  bool type_lost = false;  // the movie box's type is zeroed with its tables
};

class OwnMovieTest : public ::testing::TestWithParam<OwnMovieCase> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

TEST_P(OwnMovieTest, ZeroedTablesAreRebuiltFromTheFilesOwnSampleDescriptions) {
  const OwnMovieCase& c = GetParam();
  const std::string ext = "." + c.options.container;
  const std::string original = shared_clip("noRefOwn" + c.name, c.options);
  const std::string damaged = dir_.file("damaged" + ext);
  const std::string repaired = dir_.file("repaired" + ext);
  Bytes bytes = read_file(original);
  const auto moov = top_box(bytes, "moov");
  ASSERT_TRUE(moov);
  ASSERT_GE(
      zero_boxes(bytes, moov->pos, moov->pos + moov->size,
                 {"stts", "stsc", "stsz", "stco", "co64", "ctts", "stss", "sdtp", "sgpd", "sbgp"}),
      6);
  // Its type overwritten too: the movie header still tells where it begins.
  if (c.type_lost) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(moov->pos + 4), 4, 0);
  write_file(damaged, bytes);

  const Outcome run = repair_without_reference(damaged, repaired);
  ASSERT_FALSE(run.error) << run.message;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.report.method, MethodId::kDeepRepair) << run.lines.back();
  EXPECT_EQ(run.report.settings_origin, SettingsOrigin::kOwnMovie);
  EXPECT_TRUE(contains(run.lines.back(), "cabecera 'moov' del propio archivo")) << run.lines.back();
  // Header restoration would have copied a file that plays nothing.
  ASSERT_FALSE(run.report.declined.empty());
  EXPECT_EQ(run.report.declined.front(), MethodId::kHeaderRestoration);

  // The stream states its picture rate where the time table is lost: the pictures last what they
  // did.
  EXPECT_FALSE(run.report.picture_rate_assumed) << run.lines.back();
  EXPECT_EQ(probe(repaired, "stream=avg_frame_rate", "v:0"),
            probe(original, "stream=avg_frame_rate", "v:0"));
  const std::uint64_t whole = UINT64_MAX;
  EXPECT_EQ(md5s_of(frames_of(repaired, "v:0")), decodable_video(original, whole));
  EXPECT_EQ(sound_settings(repaired), sound_settings(original));
  if (c.pcm) {
    EXPECT_EQ(frame_md5s(repaired, "a:0"), frame_md5s(original, "a:0"));
  } else {
    EXPECT_EQ(packet_md5s(repaired, "a:0"), surviving_sound(original, whole));
    EXPECT_EQ(md5s_of(frames_of(repaired, "a:0")), md5s_of(frames_of(original, "a:0")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, OwnMovieTest,
    ::testing::Values(
        OwnMovieCase{"H264Aac", recording("libx264", "aac", "mp4", {"-g", "12"})},
        // Pictures out of decoding order: their composition offsets are worked out anew.
        OwnMovieCase{"H264BFrames", recording("libx264", "aac", "mp4", {"-g", "12", "-bf", "3"})},
        OwnMovieCase{"H265Aac",
                     recording("libx265", "aac", "mp4",
                               {"-x265-params", "log-level=error:keyint=12:open-gop=0"})},
        OwnMovieCase{"H264PcmMov", recording("libx264", "pcm_s16le", "mov", {"-g", "12"}), true},
        OwnMovieCase{"H264AacTypeLost", recording("libx264", "aac", "mp4", {"-g", "12"}), false,
                     true}),
    [](const auto& info) { return info.param.name; });

// A sound whose frames' length only the lost tables gave (FLAC's blocks vary) is left out, and the
// summary says so; the pictures come back.
TEST(NoReference, ASoundWhoseSettingsTheMovieBoxNoLongerShowsIsLeftOutAndNamed) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string original = shared_clip(
      "noRefOwnFlac", recording("libx264", "flac", "mp4", {"-g", "12", "-strict", "-2"}));
  Bytes bytes = read_file(original);
  const auto moov = top_box(bytes, "moov");
  ASSERT_TRUE(moov);
  zero_boxes(bytes, moov->pos, moov->pos + moov->size, {"stts", "stsc", "stsz", "stco", "stss"});
  TempDir dir;
  write_file(dir.file("damaged.mp4"), bytes);
  const Outcome run = repair_without_reference(dir.file("damaged.mp4"), dir.file("repaired.mp4"));
  ASSERT_FALSE(run.error) << run.message;
  EXPECT_EQ(run.report.sound_left_out, "FLAC");
  EXPECT_TRUE(contains(run.lines.back(),
                       "Se encontró sonido FLAC, pero sus ajustes no se pudieron "
                       "determinar sin una referencia: se omitió."))
      << run.lines.back();
  EXPECT_EQ(md5s_of(frames_of(dir.file("repaired.mp4"), "v:0")),
            decodable_video(original, UINT64_MAX));
  EXPECT_EQ(probe(dir.file("repaired.mp4"), "stream=codec_type", "a"), "");
}

// Settings learned, but no picture left in the media data: deep repair declines, the methods that
// need a recording of the same device do not run, and nothing is written.
TEST(NoReference, LearnedSettingsWithoutMediaWriteNothing) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string original =
      shared_clip("noRefAvc1", recording("libx264", "aac", "mp4", {"-g", "12"}));
  Bytes bytes = read_file(original);
  const auto mdat = top_box(bytes, "mdat");
  const auto moov = top_box(bytes, "moov");
  ASSERT_TRUE(mdat && moov);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(mdat->pos + 8), mdat->size - 8, 0);
  zero_boxes(bytes, moov->pos, moov->pos + moov->size, {"stts", "stsc", "stsz", "stco", "stss"});
  TempDir dir;
  write_file(dir.file("damaged.mp4"), bytes);
  const Outcome run = repair_without_reference(dir.file("damaged.mp4"), dir.file("repaired.mp4"));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(*run.error, ErrorCode::kNoFramesFound);
  EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), messages::kNeedsRecordingOfDevice),
            run.lines.end());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"damaged.mp4"});
}

// ---------------------------------------------------------------------------------------------
// A fragmented recording cut inside a fragment: its initialisation segment describes the tracks.
TEST(NoReference, FragmentedRecordingCutInsideAFragmentIsRebuiltFromItsInitSegment) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string original = shared_clip(
      "noRefFragmented",
      recording("libx264", "aac", "mp4",
                {"-g", "12", "-movflags", "frag_keyframe+empty_moov+default_base_moof"}));
  Bytes bytes = read_file(original);
  const auto moof = top_box(bytes, "moof");
  ASSERT_TRUE(moof);
  // Inside the fragment that holds the byte at 70% of the file, not at one of its ends.
  const std::uint64_t cut = bytes.size() * 7 / 10;
  ASSERT_GT(cut, moof->pos);
  bytes.resize(cut);
  TempDir dir;
  write_file(dir.file("damaged.mp4"), bytes);

  const Outcome run = repair_without_reference(dir.file("damaged.mp4"), dir.file("repaired.mp4"));
  ASSERT_FALSE(run.error) << run.message;
  EXPECT_EQ(run.report.method, MethodId::kDeepRepair);
  EXPECT_EQ(run.report.settings_origin, SettingsOrigin::kInitSegment);
  EXPECT_TRUE(contains(run.lines.back(), "segmento de inicio")) << run.lines.back();
  const std::string repaired = dir.file("repaired.mp4");
  EXPECT_FALSE(top_box(read_file(repaired), "moof"));
  EXPECT_EQ(md5s_of(frames_of(repaired, "v:0")), decodable_video(original, cut));
  EXPECT_EQ(packet_md5s(repaired, "a:0"), surviving_sound(original, cut));
  EXPECT_EQ(sound_settings(repaired), sound_settings(original));
}

// ---------------------------------------------------------------------------------------------
// An "avc1" recording keeps its parameter sets in its movie box only: with that box lost, nothing
// in the file says how to decode it.
TEST(NoReference, AnAvc1RecordingWhoseMovieIsLostNeedsAReferenceAndWritesNothing) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string original =
      shared_clip("noRefAvc1", recording("libx264", "aac", "mp4", {"-g", "12"}));
  Bytes bytes = read_file(original);
  const auto mdat = top_box(bytes, "mdat");
  ASSERT_TRUE(mdat);
  bytes.resize(mdat->pos + mdat->size / 2);
  be::write_u32(bytes.data() + mdat->pos, 0);  // the size a recorder leaves until the end
  TempDir dir;
  write_file(dir.file("damaged.mp4"), bytes);
  // An output already there is left as it was.
  for (const bool existing : {false, true}) {
    const std::string output = dir.file("repaired.mp4");
    if (existing) write_file(output, bytes_of("kept"));
    const Outcome run = repair_without_reference(dir.file("damaged.mp4"), output);
    ASSERT_TRUE(run.error) << (run.lines.empty() ? "" : run.lines.back());
    EXPECT_EQ(*run.error, ErrorCode::kReferenceNeeded);
    EXPECT_TRUE(contains(run.message, "grabado con la misma cámara y los mismos ajustes"))
        << run.message;
    if (existing) {
      EXPECT_EQ(read_file(output), bytes_of("kept"));
      EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "repaired.mp4"}));
    } else {
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"damaged.mp4"});
    }
  }
  EXPECT_EQ(read_file(dir.file("damaged.mp4")), bytes);
}

// Without deep repair an empty reference is what it always was: a reference that is missing.
TEST(NoReference, WithoutDeepRepairAnEmptyReferenceIsMissing) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string original =
      shared_clip("noRefAvc1", recording("libx264", "aac", "mp4", {"-g", "12"}));
  Bytes bytes = read_file(original);
  const auto moov = top_box(bytes, "moov");
  ASSERT_TRUE(moov);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(moov->pos), moov->size, 0);
  TempDir dir;
  write_file(dir.file("damaged.mp4"), bytes);
  MP4RepairEngine engine(dir.file("damaged.mp4"), "", dir.file("out.mp4"),
                         [](const std::string&, double) {});
  try {
    engine.repair();
    FAIL() << "repaired without a reference";
  } catch (const RepairError& error) {
    EXPECT_EQ(error.code(), ErrorCode::kReferenceMissing);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.mp4")));
}

// ---------------------------------------------------------------------------------------------
// Encoders that write their parameter sets before every keyframe ("avc3", "hev1"): cut off with
// the movie box lost, the recording holds all it needs. The sound beside the pictures is AAC,
// framed by its own syntax, its rate measured against the pictures' time.
struct InBandCase {
  std::string name;
  ClipOptions options;
  std::string tag;   // the sample entry the encoder wrote
  double cut = 0.6;  // where in the media data the recording stops
};

// The AudioSpecificConfig and the settings ffprobe reads from the sound's sample entry.
std::string sound_configuration(const std::string& path) {
  return run_process({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_data",
                      "-show_entries", "stream=codec_name,profile,sample_rate,channels,extradata",
                      "-of", "compact", path})
      .out;
}

class InBandTest : public ::testing::TestWithParam<InBandCase> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir_;
};

TEST_P(InBandTest, CutOffWithItsMovieLostIsRepairedFromTheStreamItself) {
  const InBandCase& c = GetParam();
  const std::string original = shared_clip("noRefInBand" + c.name, c.options);
  ASSERT_EQ(probe(original, "stream=codec_tag_string", "v:0"), c.tag);
  Bytes bytes = read_file(original);
  const auto mdat = top_box(bytes, "mdat");
  ASSERT_TRUE(mdat);
  const std::uint64_t cut = mdat->pos + 8 + static_cast<std::uint64_t>(c.cut * double(mdat->size));
  bytes.resize(cut);
  be::write_u32(bytes.data() + mdat->pos, 0);  // the size a recorder leaves until the end
  const std::string damaged = dir_.file("damaged.mp4");
  const std::string repaired = dir_.file("repaired.mp4");
  write_file(damaged, bytes);

  const Outcome run = repair_without_reference(damaged, repaired);
  ASSERT_FALSE(run.error) << run.message;
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.report.method, MethodId::kDeepRepair) << run.lines.back();
  EXPECT_EQ(run.report.settings_origin, SettingsOrigin::kMedia);
  EXPECT_TRUE(contains(run.lines.back(), "propios datos de video")) << run.lines.back();
  EXPECT_TRUE(run.report.sound_left_out.empty()) << run.lines.back();

  EXPECT_EQ(md5s_of(frames_of(repaired, "v:0")), decodable_video(original, cut));
  EXPECT_EQ(packet_md5s(repaired, "a:0"), surviving_sound(original, cut));
  EXPECT_EQ(sound_configuration(repaired), sound_configuration(original));
  EXPECT_EQ(probe(repaired, "stream=width,height", "v:0"),
            probe(original, "stream=width,height", "v:0"));
  // The stream states its picture rate: the pictures last what they did.
  EXPECT_FALSE(run.report.picture_rate_assumed);
  EXPECT_EQ(probe(repaired, "stream=avg_frame_rate", "v:0"),
            probe(original, "stream=avg_frame_rate", "v:0"));
}

ClipOptions in_band(std::string video, std::vector<std::string> extra, double seconds = 2.0) {
  ClipOptions o = recording(std::move(video), "aac", "mp4", std::move(extra));
  o.extra_args.insert(o.extra_args.end(), {"-ac", "2"});
  o.seconds = seconds;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, InBandTest,
    ::testing::Values(
        InBandCase{
            "Avc3Aac",
            in_band("libx264", {"-g", "12", "-tag:v", "avc3", "-x264-params", "repeat-headers=1"}),
            "avc3"},
        InBandCase{"Hev1Aac",
                   in_band("libx265", {"-tag:v", "hev1", "-x265-params",
                                       "log-level=error:keyint=12:open-gop=0:repeat-headers=1"}),
                   "hev1"},
        // A few minutes of noisy sound: its rate is measured along the whole interleave.
        InBandCase{
            "Avc3AacLong",
            in_band("libx264", {"-g", "50", "-tag:v", "avc3", "-x264-params", "repeat-headers=1"},
                    150.0),
            "avc3", 0.85}),
    [](const auto& info) { return info.param.name; });

// Pictures that describe themselves but state no rate (Motion JPEG): they come back, at a rate the
// summary says was assumed.
TEST(NoReference, SelfDescribingPicturesWithoutARateComeBackAtAnAssumedRate) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  ClipOptions options = recording("mjpeg", "", "mov", {"-q:v", "3"});
  options.pixel_format = "yuvj420p";
  const std::string original = shared_clip("noRefMotionJpeg", options);
  Bytes bytes = read_file(original);
  const auto mdat = top_box(bytes, "mdat");
  ASSERT_TRUE(mdat);
  const std::uint64_t cut = mdat->pos + mdat->size * 7 / 10;
  bytes.resize(cut);
  be::write_u32(bytes.data() + mdat->pos, 0);
  TempDir dir;
  write_file(dir.file("damaged.mov"), bytes);
  const Outcome run = repair_without_reference(dir.file("damaged.mov"), dir.file("repaired.mov"));
  ASSERT_FALSE(run.error) << run.message;
  EXPECT_EQ(run.report.settings_origin, SettingsOrigin::kMedia);
  EXPECT_TRUE(run.report.picture_rate_assumed);
  EXPECT_TRUE(contains(run.lines.back(),
                       "(JPEG). El video no indica su velocidad de fotogramas: "
                       "se supuso una."))
      << run.lines.back();
  EXPECT_EQ(md5s_of(frames_of(dir.file("repaired.mov"), "v:0")), decodable_video(original, cut));
}

// The same pictures beside AAC, which lies before the first picture and between them all: the
// sound's rate is measured against the pictures' time, which they do not state, so the sound
// cannot be shown; it is left out and named, and the pictures come back around it.
TEST(NoReference, SoundBesidePicturesWithoutARateIsLeftOutAndNamed) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  ClipOptions options = recording("mjpeg", "aac", "mov", {"-q:v", "3"});
  options.pixel_format = "yuvj420p";
  const std::string original = shared_clip("noRefMotionJpegAac", options);
  const auto sound = packets_of(original, "a:0");
  const auto pictures = packets_of(original, "v:0");
  ASSERT_FALSE(sound.empty());
  ASSERT_FALSE(pictures.empty());
  ASSERT_LT(sound.front().pos, pictures.front().pos) << "the layout this test needs";
  Bytes bytes = read_file(original);
  const auto mdat = top_box(bytes, "mdat");
  ASSERT_TRUE(mdat);
  const std::uint64_t cut = mdat->pos + mdat->size * 7 / 10;
  bytes.resize(cut);
  be::write_u32(bytes.data() + mdat->pos, 0);
  TempDir dir;
  write_file(dir.file("damaged.mov"), bytes);
  const Outcome run = repair_without_reference(dir.file("damaged.mov"), dir.file("repaired.mov"));
  ASSERT_FALSE(run.error) << run.message;
  EXPECT_EQ(run.report.settings_origin, SettingsOrigin::kMedia);
  EXPECT_EQ(run.report.sound_left_out, "AAC");
  EXPECT_TRUE(contains(run.lines.back(),
                       "Se encontró sonido AAC, pero sus ajustes no se pudieron "
                       "determinar sin una referencia: se omitió."))
      << run.lines.back();
  EXPECT_EQ(md5s_of(frames_of(dir.file("repaired.mov"), "v:0")), decodable_video(original, cut));
  EXPECT_EQ(probe(dir.file("repaired.mov"), "stream=codec_type", "a"), "");
}

// ---------------------------------------------------------------------------------------------
// Learning reads untrusted bytes: truncations and corruptions of a real recording and of its
// movie box, and files that are no recording at all, never crash it; what it learns is either
// nothing or a movie whose tracks each describe a coding and hold no sample.
TEST(NoReference, LearningFromDamagedOrForeignBytesNeverFailsAndKeepsItsPromise) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  ClipOptions options = recording("libx264", "aac", "mp4", {"-g", "12"});
  options.seconds = 1.0;
  options.faststart = true;  // the movie box first, where truncations reach it
  const Bytes clip = read_file(shared_clip("noRefLearnFuzz", options));
  const auto moov = top_box(clip, "moov");
  ASSERT_TRUE(moov);

  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("empty", Bytes{});
  inputs.emplace_back("seven bytes", Bytes(7, 0xFF));
  inputs.emplace_back("zeros", Bytes(64 * 1024, 0));
  std::mt19937 random(7);
  Bytes noise(64 * 1024);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  inputs.emplace_back("noise", noise);
  // A movie box that claims a terabyte, and one of a million empty traks.
  inputs.emplace_back("huge moov", concat({u32(1), bytes_of("moov"), u64(1ull << 40), noise}));
  Bytes empty_traks = concat({u32(8 + 8 * 100000), bytes_of("moov")});
  for (int i = 0; i < 100000; ++i)
    empty_traks.insert(empty_traks.end(), {0, 0, 0, 8, 't', 'r', 'a', 'k'});
  inputs.emplace_back("empty traks", empty_traks);
  for (std::uint64_t at = 8; at < moov->pos + moov->size + 4096; at += 97)
    inputs.emplace_back("cut at " + std::to_string(at),
                        Bytes(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(at)));
  for (int i = 0; i < 60; ++i) {
    Bytes flipped = clip;
    const std::uint64_t at = moov->pos + random() % moov->size;
    flipped[at] = static_cast<std::uint8_t>(random());
    inputs.emplace_back("flipped at " + std::to_string(at), flipped);
  }
  // The media data alone, of a stream that carries its parameter sets: cut anywhere, or with
  // bytes overwritten in its first pictures, where the coding is learned.
  ClipOptions in_band = options;
  in_band.faststart = false;
  in_band.extra_args.insert(in_band.extra_args.end(),
                            {"-tag:v", "avc3", "-x264-params", "repeat-headers=1"});
  const Bytes stream = read_file(shared_clip("noRefLearnFuzzInBand", in_band));
  const auto mdat = top_box(stream, "mdat");
  ASSERT_TRUE(mdat);
  const std::uint64_t media_end = mdat->pos + mdat->size;
  for (std::uint64_t at = mdat->pos + 8; at < media_end; at += (media_end - mdat->pos) / 23)
    inputs.emplace_back("media cut at " + std::to_string(at),
                        Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at)));
  for (int i = 0; i < 30; ++i) {
    Bytes flipped(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(media_end));
    for (int k = 0; k < 8; ++k)
      flipped[mdat->pos + 8 + random() % 4096] = static_cast<std::uint8_t>(random());
    inputs.emplace_back("media flipped " + std::to_string(i), flipped);
  }

  TempDir dir;
  const std::string path = dir.file("input.mp4");
  int learned = 0;
  for (const auto& [name, bytes] : inputs) {
    write_file(path, bytes);
    DamagedMedia media;
    ASSERT_NO_THROW(media = locate_damaged_media(path)) << name;
    OwnSettings settings;
    ASSERT_NO_THROW(settings = learn_own_settings(path, media, nullptr)) << name;
    EXPECT_EQ(settings.source == OwnSettingsSource::kNone, settings.movie == nullptr) << name;
    if (!settings.movie) continue;
    ++learned;
    ASSERT_FALSE(settings.movie->tracks.empty()) << name;
    for (const TrackInfo& track : settings.movie->tracks) {
      EXPECT_TRUE(track.codec_type) << name;
      EXPECT_GT(track.default_sample_delta, 0u) << name;
      const Atom* stsz = sample_table_box(*track.trak_atom, "stsz");
      ASSERT_TRUE(stsz) << name;
      EXPECT_EQ(SampleSizeTable::read(*stsz)->sample_count, 0u) << name;
    }
  }
  // The truncations past the movie box, and most flips, leave its descriptions readable.
  EXPECT_GT(learned, 30);
  EXPECT_EQ(read_file(path), inputs.back().second);
}

TEST(NoReference, LearningStopsOnceCancelled) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string original =
      shared_clip("noRefAvc1", recording("libx264", "aac", "mp4", {"-g", "12"}));
  CancelToken cancel;
  cancel.cancel();
  try {
    learn_own_settings(original, locate_damaged_media(original), &cancel);
    FAIL() << "learning went on after the cancellation";
  } catch (const RepairError& error) {
    EXPECT_EQ(error.code(), ErrorCode::kCancelled);
  }
}

}  // namespace
}  // namespace norvante::testing
