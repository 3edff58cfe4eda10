// The decoding check judged by ffmpeg: repaired recordings whose keyframes' pictures must be the
// pictures ffmpeg decodes at the same times, outputs that do not decode and must fail the run, and
// the check's counts against what ffprobe lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "check/decoding_check.h"
#include "io/bytes.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::ClipOptions;
using testing::ProcessResult;

constexpr char kFfmpeg[] = "/usr/bin/ffmpeg";

// A clip with a keyframe every second (at 25 pictures a second) and none else, so that start,
// middle and end are different pictures.
ClipOptions keyframe_clip(double seconds) {
  ClipOptions options;
  options.seconds = seconds;
  options.width = 320;
  options.height = 240;
  options.video_filter = "noise=alls=20:allf=t+u";
  options.extra_args = {"-g", "25", "-sc_threshold", "0", "-bf", "0", "-map_metadata", "-1"};
  return options;
}

// The clip's first video frame alone: a reference that makes reference-guided reconstruction
// decline, so that deep repair (or the frame scan) rebuilds the damaged file.
std::string one_frame_reference(const testing::TempDir& dir, const ClipOptions& clip) {
  ClipOptions one = clip;
  one.extra_args.insert(one.extra_args.end(), {"-frames:v", "1", "-use_editlist", "0"});
  const std::string path = dir.file("reference.mp4");
  testing::make_clip(path, one);
  return path;
}

std::size_t find_tag(const Bytes& file, const char* tag, std::size_t from = 0) {
  const auto at =
      std::search(file.begin() + static_cast<std::ptrdiff_t>(from), file.end(), tag, tag + 4);
  if (at == file.end()) throw std::runtime_error(std::string("no ") + tag + " in the clip");
  return static_cast<std::size_t>(at - file.begin());
}

// The recording cut off mid-write: no movie box, the media data whole; with hole, a run of zeros
// over a twentieth of the payload, from a tenth of it on (inside the first second).
Bytes movie_cut(const Bytes& file, bool hole) {
  const std::size_t moov = find_tag(file, "moov") - 4;
  const std::uint32_t moov_size = be::read_u32(file.data() + moov);
  Bytes damaged(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(moov));
  damaged.insert(damaged.end(), file.begin() + static_cast<std::ptrdiff_t>(moov + moov_size),
                 file.end());
  if (hole) {
    const std::size_t mdat = find_tag(damaged, "mdat") + 4;
    const std::size_t payload = damaged.size() - mdat;
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(mdat + payload / 10), payload / 20,
                std::uint8_t{0});
  }
  return damaged;
}

// The avcC's sequence and picture parameter sets overwritten with zeros, their counts and lengths
// kept: the index still names them, but no decoder can use them.
Bytes parameter_sets_zeroed(const Bytes& file) {
  Bytes damaged = file;
  std::size_t at = find_tag(file, "avcC") + 4 + 5;
  const unsigned sps_count = damaged[at++] & 0x1F;
  for (unsigned i = 0; i < sps_count; ++i) {
    const std::size_t size = be::read_u16(damaged.data() + at);
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at + 2), size, std::uint8_t{0});
    at += 2 + size;
  }
  const unsigned pps_count = damaged[at++];
  for (unsigned i = 0; i < pps_count; ++i) {
    const std::size_t size = be::read_u16(damaged.data() + at);
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(at + 2), size, std::uint8_t{0});
    at += 2 + size;
  }
  return damaged;
}

// ffmpeg's picture at seconds as 8-bit RGB at its decoded size.
Bytes ffmpeg_picture(const std::string& video, double seconds, const testing::TempDir& dir) {
  const std::string raw = dir.file("ffmpeg_picture.rgb");
  const ProcessResult result =
      testing::run_process({kFfmpeg, "-v", "error", "-y", "-ss", std::to_string(seconds), "-i",
                            video, "-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", raw});
  if (result.status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  return testing::read_file(raw);
}

// A PNG file's pixels as 8-bit RGB, decoded by ffmpeg.
Bytes png_pixels(const std::string& png, const testing::TempDir& dir) {
  const std::string raw = dir.file("png_pixels.rgb");
  const ProcessResult result = testing::run_process(
      {kFfmpeg, "-v", "error", "-y", "-i", png, "-pix_fmt", "rgb24", "-f", "rawvideo", raw});
  if (result.status != 0) throw std::runtime_error("ffmpeg failed: " + result.err);
  return testing::read_file(raw);
}

// "keyframe-00h01m02.345s.png" -> 62.345.
double seconds_in_name(const std::string& name) {
  static const std::regex pattern(R"(keyframe-(\d+)h(\d\d)m(\d\d)\.(\d\d\d)s\.png)");
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) throw std::runtime_error("not a keyframe: " + name);
  return std::stoi(match[1]) * 3600.0 + std::stoi(match[2]) * 60.0 + std::stoi(match[3]) +
         std::stoi(match[4]) / 1000.0;
}

class DecodingCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  testing::TempDir dir;
};

// Cut-off recordings, with and without a stretch of zeros, rebuilt by deep repair and by the frame
// scan: each picture
// written is ffmpeg's picture of the output at the time in its name, and the start, the middle,
// the end and the keyframe after the stretch left out each have one.
TEST_F(DecodingCheck, ThumbnailsAreTheIndependentDecodersPictures) {
  const ClipOptions clip = keyframe_clip(6.0);
  const std::string original = dir.file("original.mp4");
  testing::make_clip(original, clip);
  const std::string reference = one_frame_reference(dir, clip);
  for (const bool hole : {false, true}) {
    SCOPED_TRACE(hole ? "with a stretch of zeros" : "cut off");
    const std::string damaged = dir.file("damaged.mp4");
    const std::string output = dir.file("output.mp4");
    const std::string folder = dir.file(hole ? "pictures_hole" : "pictures");
    testing::write_file(damaged, movie_cut(testing::read_file(original), hole));
    // Deep repair rebuilds the cut-off recording; the frame scan the one with zeros in it.
    std::vector<std::string> command = {NORVANTE_BINARY, "--cli", "-c",   damaged,        "-r",
                                        reference,       "-o",    output, "--thumbnails", folder};
    if (!hole) command.push_back("--deep");
    const ProcessResult run = testing::run_process(command);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("decodificadas sin errores, 320x240 como la referencia"),
              std::string::npos)
        << run.out;

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Start, middle (the third keyframe of six) and end; after the stretch of zeros the keyframe
    // at one second as well.
    EXPECT_GE(names.size(), hole ? 4u : 3u) << run.out;
    EXPECT_NE(run.out.find(std::to_string(names.size()) + " imágenes clave guardadas"),
              std::string::npos);
    ASSERT_FALSE(names.empty());
    // The start: the first keyframe (the frame scan's output may begin a picture later).
    EXPECT_LT(seconds_in_name(names.front()), 0.1) << names.front();
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const double seconds = seconds_in_name(name);
      const Bytes ours = png_pixels((std::filesystem::path(folder) / name).string(), dir);
      const Bytes theirs = ffmpeg_picture(output, seconds, dir);
      ASSERT_EQ(ours.size(), theirs.size());
      ASSERT_EQ(ours.size(), 320u * 240u * 3u);
      // The same decoder and the same conversion to RGB: a rounding step at most.
      std::uint64_t differing = 0;
      int largest = 0;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        const int difference = std::abs(int{ours[i]} - int{theirs[i]});
        largest = std::max(largest, difference);
        if (difference > 0) ++differing;
      }
      EXPECT_LE(largest, 2);
      EXPECT_LE(differing, ours.size() / 100);
    }
  }
}

// A repair whose output keeps an index with its parameter sets zeroed (header restoration writes
// the damaged file as it is) does not decode: the run fails and says so, and keeps the output.
TEST_F(DecodingCheck, AnOutputThatDoesNotDecodeFailsTheRun) {
  const ClipOptions clip = keyframe_clip(3.0);
  const std::string original = dir.file("original.mp4");
  testing::make_clip(original, clip);
  const std::string damaged = dir.file("damaged.mp4");
  const std::string output = dir.file("output.mp4");
  testing::write_file(damaged, parameter_sets_zeroed(testing::read_file(original)));

  const ProcessResult run =
      testing::run_process({NORVANTE_BINARY, "--cli", "-c", damaged, "-r", original, "-o", output});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("Repair completed successfully!"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Error during video repair: El archivo reparado no se pudo decodificar"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(output), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(output));

  check::CheckRequest request;
  request.output_path = output;
  request.reference_path = original;
  const DecodingReport report = check::check_decoding(request);
  EXPECT_EQ(report.verdict, DecodingReport::Verdict::kNotDecoded);
  EXPECT_GT(report.pictures_tried, 0u);
  EXPECT_EQ(report.pictures_decoded, 0u);
  EXPECT_EQ(report.decoding_errors, report.pictures_tried);
}

// The check's verdicts and counts on files whose content is known: a healthy clip, the same
// against a reference of another size, every picture of every track, and bytes that are no video.
TEST_F(DecodingCheck, VerdictsAndCountsFollowTheFile) {
  const ClipOptions clip = keyframe_clip(3.0);
  const std::string healthy = dir.file("healthy.mp4");
  testing::make_clip(healthy, clip);
  ClipOptions small = clip;
  small.width = 160;
  small.height = 120;
  const std::string other_size = dir.file("other_size.mp4");
  testing::make_clip(other_size, small);
  const std::string not_video = dir.file("not_video.mp4");
  testing::write_file(not_video, Bytes(4096, 0x5A));

  const std::uint64_t video_packets = testing::packets_of(healthy, "v:0").size();
  const std::uint64_t sound_packets = testing::packets_of(healthy, "a:0").size();
  ASSERT_EQ(video_packets, 75u);

  struct Case {
    const char* name;
    std::string output;
    std::string reference;
    bool every_picture;
    DecodingReport::Verdict verdict;
    std::uint64_t tried;  // pictures tried
    bool size_differs;
  };
  const std::vector<Case> cases = {
      // Keyframes at 0, 1 and 2 s: first, between and last (the between ones fall on the same).
      {"keyframes", healthy, healthy, false, DecodingReport::Verdict::kDecodes, 3, false},
      {"other size", healthy, other_size, false, DecodingReport::Verdict::kDecodes, 3, true},
      {"every picture", healthy, healthy, true, DecodingReport::Verdict::kDecodes,
       video_packets + sound_packets, false},
      {"no video", not_video, healthy, false, DecodingReport::Verdict::kNotDecoded, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check::CheckRequest request;
    request.output_path = c.output;
    request.reference_path = c.reference;
    request.every_picture = c.every_picture;
    const DecodingReport report = check::check_decoding(request);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(report.pictures_tried, c.tried);
    EXPECT_EQ(report.size_differs(), c.size_differs);
    if (c.verdict == DecodingReport::Verdict::kDecodes) {
      EXPECT_EQ(report.pictures_decoded, c.tried);
      EXPECT_EQ(report.decoding_errors, 0u);
      EXPECT_EQ(report.width, 320);
      EXPECT_EQ(report.height, 240);
      EXPECT_EQ(report.codec, "h264");
    }
  }
}

// Keyframes after skipped stretches are decoded, each once, and a resume past the last keyframe
// adds none; pictures come in time order at the height asked for.
TEST_F(DecodingCheck, ResumePointsAddTheirKeyframesInTimeOrder) {
  const ClipOptions clip = keyframe_clip(6.0);
  const std::string healthy = dir.file("healthy.mp4");
  testing::make_clip(healthy, clip);
  check::CheckRequest request;
  request.output_path = healthy;
  request.picture_height = 60;
  // Samples 30 and 40 resume in the keyframe at 50 (2 s); 1000 lies past the end.
  request.resume_samples = {30, 40, 1000};
  std::vector<KeyframePicture> pictures;
  const DecodingReport report = check::check_decoding(
      request, [&](KeyframePicture&& picture) { pictures.push_back(std::move(picture)); });
  EXPECT_EQ(report.verdict, DecodingReport::Verdict::kDecodes);
  std::vector<double> times;
  for (const KeyframePicture& picture : pictures) {
    times.push_back(picture.seconds);
    EXPECT_EQ(picture.height, 60);
    EXPECT_EQ(picture.width, 80);
    EXPECT_EQ(picture.rgb.size(), 80u * 60u * 3u);
  }
  // Start, the keyframe at 2 s (resume and middle), end.
  EXPECT_EQ(times, (std::vector<double>{0.0, 2.0, 5.0}));
}

// --verify decodes every picture and sound frame of the bundled sample's repair: as many as
// ffprobe lists packets of its two tracks.
TEST_F(DecodingCheck, VerifyDecodesEveryPictureOfEveryTrack) {
  const std::string samples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";
  const std::string output = dir.file("repaired.mp4");
  const ProcessResult run =
      testing::run_process({NORVANTE_BINARY, "--cli", "-c", samples + "overwritten_moov.mp4", "-r",
                            samples + "reference.mp4", "-o", output, "--verify"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t packets =
      testing::packets_of(output, "v:0").size() + testing::packets_of(output, "a:0").size();
  ASSERT_GT(packets, 0u);
  const std::string counted = std::to_string(packets) + " de " + std::to_string(packets);
  EXPECT_NE(run.out.find("Verificando la decodificación de todas las imágenes y tramas"),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      run.out.find("Decodificación: " + counted +
                   " imágenes y tramas decodificadas sin errores, 320x240 como la referencia."),
      std::string::npos)
      << run.out;
}

TEST(PictureFileName, CarriesTheTime) {
  EXPECT_EQ(check::picture_file_name(0.0), "keyframe-00h00m00.000s.png");
  EXPECT_EQ(check::picture_file_name(62.3456), "keyframe-00h01m02.346s.png");
  EXPECT_EQ(check::picture_file_name(3725.0), "keyframe-01h02m05.000s.png");
  EXPECT_EQ(check::picture_file_name(-1.0), "keyframe-00h00m00.000s.png");
}

}  // namespace
}  // namespace norvante
