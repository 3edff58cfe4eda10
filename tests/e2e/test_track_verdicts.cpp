// Recordings as devices write them, repaired without deep repair: sound-only files (an .m4a, a
// sound-only MOV) by the methods that apply to them, and a timecode track kept beside the
// pictures. Clips are made by ffmpeg; ffmpeg and ffprobe judge the outputs, and the JSON report
// names every track of the reference with what came back of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "io/byte_stream.h"
#include "isobmff/parser.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::ProcessResult;

// The positions of the file's top-level boxes of a type.
struct Box {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
Box box_in(const Bytes& file, FourCC type) {
  BytesStream stream(file);
  while (const auto header = MP4Parser::read_header(stream, file.size())) {
    if (header->type == type) return {header->offset, header->size};
    stream.seek(header->end());
  }
  throw std::runtime_error("no " + type.text() + " box");
}

// A recording cut off mid-write: its movie box never written and its media data ending at 60 %.
Bytes cut_mid_write(const Bytes& file) {
  const Box mdat = box_in(file, "mdat");
  const Box moov = box_in(file, "moov");
  EXPECT_GT(moov.offset, mdat.offset) << "the movie box comes after the media data";
  return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(mdat.offset + 8 +
                                                                        (mdat.size - 8) * 6 / 10));
}

// The movie box's type overwritten, as a damaged header leaves it.
Bytes movie_type_lost(const Bytes& file) {
  Bytes damaged = file;
  std::copy_n("free", 4,
              damaged.begin() + static_cast<std::ptrdiff_t>(box_in(file, "moov").offset + 4));
  return damaged;
}

bool is_prefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class TrackVerdicts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  // Repairs damaged_bytes with the reference; the JSON object of the run in json.
  ProcessResult repair(const Bytes& damaged_bytes, const std::string& reference,
                       nlohmann::json& json) {
    std::filesystem::remove(output);
    testing::write_file(damaged, damaged_bytes);
    const ProcessResult run = testing::run_process(
        {NORVANTE_BINARY, "--cli", "-c", damaged, "-r", reference, "-o", output, "--json", report});
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    json = line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
    return run;
  }

  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string output = dir.file("repaired.mp4");
  std::string report = dir.file("report.jsonl");
};

// A sound-only recording comes back by header restoration and by reference-guided reconstruction:
// the sound frames are the original's first ones, they decode cleanly, and the verdict names the
// sound track alone with the frames written.
TEST_F(TrackVerdicts, SoundOnlyRecordingsAreRepairedWithTheirSound) {
  struct Kind {
    const char* name;
    testing::ClipOptions options;
    const char* codec;    // the sample entry
    const char* verdict;  // the sound track's words in the summary
  };
  testing::ClipOptions m4a;
  m4a.video_codec = "";
  m4a.audio_codec = "aac";
  m4a.seconds = 3;
  m4a.extra_args = {"-map_metadata", "-1", "-fflags", "+bitexact"};
  testing::ClipOptions mov = m4a;
  mov.audio_codec = "pcm_s16be";
  mov.container = "mov";
  mov.sample_rate = 48000;
  const Kind kinds[] = {{"voice.m4a", m4a, "mp4a", "sonido AAC: "},
                        {"voice.mov", mov, "twos", "sonido PCM: "}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string original = dir.file(kind.name);
    testing::make_clip(original, kind.options);
    // Another recording of the same settings, longer: PCM lies chunk for chunk like it.
    testing::ClipOptions longer = kind.options;
    longer.seconds = 4;
    longer.sound_source = "anoisesrc=color=pink";
    const std::string other = dir.file(std::string("other_") + kind.name);
    testing::make_clip(other, longer);
    const Bytes file = testing::read_file(original);
    const std::vector<std::string> sound = testing::frame_md5s(original, "a:0");
    ASSERT_FALSE(sound.empty());

    struct Case {
      const char* what;
      Bytes damaged;
      std::string reference;
      const char* success;
      bool whole;
    };
    std::vector<Case> cases = {
        {"movie type lost", movie_type_lost(file), other, "¡Cabecera 'moov' restaurada", true},
        {"cut mid-write, its own healthy copy as reference", cut_mid_write(file), original,
         "¡Reparación estructural guiada completada", false},
    };
    if (kind.options.container == "mov")
      cases.push_back({"cut mid-write, another recording as reference", cut_mid_write(file), other,
                       "¡Reparación estructural guiada completada", false});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      nlohmann::json json;
      const ProcessResult run = repair(c.damaged, c.reference, json);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find(c.success), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("pista de video"), std::string::npos) << run.out;
      const std::vector<std::string> repaired = testing::frame_md5s(output, "a:0");
      ASSERT_FALSE(repaired.empty());
      if (c.whole) {
        EXPECT_EQ(repaired, sound);
      } else {
        // The original's first frames; a decoder reads PCM in blocks, so the block the cut ends
        // is shorter than the original's.
        EXPECT_LT(repaired.size(), sound.size());
        EXPECT_TRUE(is_prefix({repaired.begin(), repaired.end() - 1}, sound))
            << repaired.size() << " of " << sound.size();
      }
      EXPECT_TRUE(testing::decodes_cleanly(output));
      EXPECT_EQ(testing::probe(output, "stream=codec_type"), "audio");

      ASSERT_EQ(json["track_verdicts"].size(), 1u) << json.dump();
      const nlohmann::json& track = json["track_verdicts"][0];
      EXPECT_EQ(track["handler"], "soun");
      EXPECT_EQ(track["codec"], kind.codec);
      const std::uint64_t samples = track["samples"];
      EXPECT_EQ(std::to_string(samples), testing::probe(output, "stream=nb_frames", "a:0"));
      EXPECT_EQ(track["fate"], c.whole ? "kept" : "recovered");
      EXPECT_NE(run.out.find(std::string("Pistas: ") + kind.verdict), std::string::npos) << run.out;
    }
  }
}

// A sound-only recording whose media data matches nothing the methods rebuild (its reference is
// another recording's AAC, whose frame sizes differ) fails with the frame scan's words for video
// it cannot look for, and writes nothing.
TEST_F(TrackVerdicts, SoundOnlyRecordingThatNoMethodFitsFailsAndWritesNothing) {
  testing::ClipOptions m4a;
  m4a.video_codec = "";
  m4a.seconds = 3;
  m4a.extra_args = {"-map_metadata", "-1"};
  const std::string original = dir.file("voice.m4a");
  testing::make_clip(original, m4a);
  m4a.sound_source = "anoisesrc=color=pink";
  const std::string other = dir.file("other.m4a");
  testing::make_clip(other, m4a);
  nlohmann::json json;
  const ProcessResult run = repair(cut_mid_write(testing::read_file(original)), other, json);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.out.find("guiada completada"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("La referencia es una grabación de solo sonido"), std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(output));
}

// H.264 with AAC and a timecode track in MP4, and a camcorder-like MOV (H.264 4:2:2 10-bit, PCM
// 'twos', timecode), each cut off mid-write, with another recording of the same settings as the
// reference: the frame scan rebuilds the pictures and the timecode track with the damaged file's
// own start time; where its sample is gone, the timecode is left out and the verdict says so.
TEST_F(TrackVerdicts, FrameScanKeepsTheDamagedFilesTimecode) {
  testing::ClipOptions mp4;
  mp4.extra_args = {"-bf", "0", "-map_metadata", "-1"};
  testing::ClipOptions mov = mp4;
  mov.container = "mov";
  mov.audio_codec = "pcm_s16be";
  mov.sample_rate = 48000;
  mov.pixel_format = "yuv422p10le";
  for (const testing::ClipOptions& kind : {mp4, mov}) {
    SCOPED_TRACE(kind.container);
    testing::ClipOptions options = kind;
    options.extra_args.insert(options.extra_args.end(), {"-timecode", "02:03:04:05"});
    const std::string original = dir.file("original." + kind.container);
    testing::make_clip(original, options);
    testing::ClipOptions reference_options = kind;
    reference_options.seconds = 3;
    reference_options.extra_args.insert(reference_options.extra_args.end(),
                                        {"-timecode", "01:00:00:00"});
    reference_options.video_filter = "noise=alls=20:allf=t+u";
    const std::string reference = dir.file("reference." + kind.container);
    testing::make_clip(reference, reference_options);
    ASSERT_EQ(testing::probe(reference, "stream=codec_tag_string", "d:0"), "tmcd");
    const Bytes file = testing::read_file(original);
    const std::vector<testing::Packet> timecode = testing::packets_of(original, "d:0");
    ASSERT_EQ(timecode.size(), 1u);

    Bytes without_timecode = cut_mid_write(file);
    std::fill_n(without_timecode.begin() + static_cast<std::ptrdiff_t>(timecode[0].pos), 4, 0xFF);
    const struct {
      const char* what;
      Bytes damaged;
      bool kept;
    } cases[] = {
        {"timecode sample present", cut_mid_write(file), true},
        {"timecode sample overwritten", without_timecode, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      nlohmann::json json;
      const ProcessResult run = repair(c.damaged, reference, json);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("¡Reparación completada con éxito"), std::string::npos) << run.out;
      const std::vector<std::string> pictures = testing::frame_md5s(output, "v:0");
      ASSERT_FALSE(pictures.empty());
      EXPECT_TRUE(is_prefix(pictures, testing::frame_md5s(original, "v:0")));
      EXPECT_TRUE(testing::decodes_cleanly(output));
      if (c.kept) {
        EXPECT_EQ(testing::probe(output, "stream=codec_tag_string", "d:0"), "tmcd");
        EXPECT_EQ(testing::probe(output, "stream_tags=timecode", "d:0"), "02:03:04:05");
        EXPECT_NE(run.out.find("código de tiempo: conservado"), std::string::npos) << run.out;
      } else {
        EXPECT_EQ(testing::probe(output, "stream=codec_tag_string", "d:0"), "");
        EXPECT_NE(run.out.find("código de tiempo: no recuperado"), std::string::npos) << run.out;
      }
      ASSERT_EQ(json["track_verdicts"].size(), 3u) << json.dump();
      EXPECT_EQ(json["track_verdicts"][0]["fate"], "recovered");
      EXPECT_EQ(json["track_verdicts"][0]["samples"].get<std::uint64_t>(), pictures.size());
      EXPECT_EQ(json["track_verdicts"][1]["fate"], "left_out");
      EXPECT_EQ(json["track_verdicts"][1]["reason"], "method_keeps_no_such");
      EXPECT_EQ(json["track_verdicts"][2]["handler"], "tmcd");
      EXPECT_EQ(json["track_verdicts"][2]["fate"], c.kept ? "kept" : "not_recovered");
    }
  }
}

}  // namespace
}  // namespace norvante
