// Deep repair end to end: recordings encoded by ffmpeg, damaged the way interrupted recordings are
// (cut off with the movie box lost, the movie box zeroed, the head zeroed), repaired, and judged
// by ffmpeg itself: every original frame whose bytes and references survive must decode
// bit-exactly from the repaired file, and every surviving sound frame with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "codecs/aac/aac.h"
#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/walk/walk_config.h"
#include "repair/walk/walker.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr std::uint64_t kZeroedHead = 4096;
// A file whose first bytes are gone altogether; the repair looks for media from byte 32 on.
constexpr std::uint64_t kMissingHead = 10000;
constexpr std::uint64_t kDefaultPayloadStart = 32;

// The decoded sound as 16-bit samples.
std::string raw_sound_of(const std::string& path) {
  return run_process({kFfmpeg, "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"}).out;
}

double duration_of(const std::string& path) {
  const std::string value = probe(path, "format=duration");
  return value.empty() || value == "N/A" ? -1.0 : std::stod(value);
}

// ---------------------------------------------------------------------------------------------
// The boxes at the top level of a file ffmpeg wrote: file type, free space, media data, movie.
struct TopBox {
  std::string type;
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
};

std::vector<TopBox> top_boxes(const Bytes& file) {
  std::vector<TopBox> boxes;
  std::uint64_t pos = 0;
  while (pos + 8 <= file.size()) {
    std::uint64_t size = be::read_u32(file.data() + pos);
    if (size == 1) size = be::read_u64(file.data() + pos + 8);
    if (size < 8) break;
    boxes.push_back({std::string(file.begin() + pos + 4, file.begin() + pos + 8), pos, size});
    pos += size;
  }
  return boxes;
}

const TopBox& box_named(const std::vector<TopBox>& boxes, const std::string& type) {
  for (const TopBox& box : boxes)
    if (box.type == type) return box;
  throw std::runtime_error("no " + type + " box");
}

// ---------------------------------------------------------------------------------------------
enum class Damage { kCutSizeZero, kCutLargePlaceholder, kZeroedMovie, kZeroedHead, kMissingHead };

struct DamageCase {
  Damage damage;
  double fraction = 1.0;  // where the media data is cut, for the cuts
  std::string name;
};

// What survives of the original: the byte range that still holds its bytes.
struct Survival {
  std::uint64_t intact_from = 0;  // bytes before this are gone
  std::uint64_t intact_to = 0;    // bytes from this on are gone
  bool intact(const Packet& p) const { return p.pos >= intact_from && p.pos + p.size <= intact_to; }
};

// Writes the damaged copy of original and says which bytes survive.
Survival damage_file(const Bytes& original, const DamageCase& c, const std::string& path) {
  const auto boxes = top_boxes(original);
  const TopBox& mdat = box_named(boxes, "mdat");
  const TopBox& moov = box_named(boxes, "moov");
  const std::uint64_t payload = mdat.pos + 8;
  Bytes damaged = original;
  Survival survival{0, moov.pos};
  switch (c.damage) {
    case Damage::kCutSizeZero:
    case Damage::kCutLargePlaceholder: {
      const auto cut = payload + static_cast<std::uint64_t>(c.fraction * double(mdat.size - 8));
      damaged.resize(cut);
      survival.intact_to = cut;
      if (c.damage == Damage::kCutSizeZero) {
        be::write_u32(damaged.data() + mdat.pos, 0);  // the size a recorder leaves until the end
      } else {
        // The free box before the media data becomes the front of a 16-byte header whose
        // 64-bit size is still the placeholder 0.
        const std::uint64_t header = mdat.pos - 8;
        be::write_u32(damaged.data() + header, 1);
        std::copy_n("mdat", 4, damaged.begin() + header + 4);
        be::write_u64(damaged.data() + header + 8, 0);
      }
      break;
    }
    case Damage::kZeroedMovie:
      std::fill_n(damaged.begin() + moov.pos, moov.size, 0);
      break;
    case Damage::kZeroedHead:
      std::fill_n(damaged.begin(), kZeroedHead, 0);
      survival.intact_from = kZeroedHead;
      break;
    case Damage::kMissingHead:
      damaged.erase(damaged.begin(), damaged.begin() + kMissingHead);
      survival.intact_from = kMissingHead + kDefaultPayloadStart;
      break;
  }
  write_file(path, damaged);
  return survival;
}

// The video frames that must come back: from each surviving keyframe on, the packets in decoding
// order up to the first that did not survive; their pictures, in output order.
std::vector<std::string> expected_video(const std::vector<Packet>& packets,
                                        const std::vector<Frame>& frames, const Survival& s,
                                        std::size_t& count) {
  std::set<std::int64_t> decodable;
  bool chain = false;
  for (const Packet& p : packets) {
    if (!s.intact(p)) {
      chain = false;
    } else if (p.key) {
      chain = true;
    }
    if (chain) decodable.insert(p.pts_ms);
  }
  std::vector<std::string> md5s;
  for (const Frame& frame : frames)
    if (decodable.count(frame.pts_ms)) md5s.push_back(frame.md5);
  count = decodable.size();
  return md5s;
}

// The decoded AAC frames that must come back bit-exactly: those whose whole decoding history
// survives. (The decoder's noise substitution carries state from the first frame on, so after a
// loss the packets come back exactly but their decoded samples may differ in the last bit.)
std::vector<std::string> expected_aac(const std::vector<Packet>& packets,
                                      const std::vector<Frame>& frames, const Survival& s) {
  std::set<std::int64_t> decodable;
  for (const Packet& p : packets) {
    if (!s.intact(p)) break;
    decodable.insert(p.pts_ms);
  }
  std::vector<std::string> md5s;
  for (const Frame& frame : frames)
    if (decodable.count(frame.pts_ms)) md5s.push_back(frame.md5);
  return md5s;
}

// ---------------------------------------------------------------------------------------------
struct Recording {
  std::string name;
  ClipOptions options;
  bool pcm = false;
  bool sound = true;
};

class DeepMediaTest : public ::testing::TestWithParam<std::tuple<Recording, DamageCase>> {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }

  // Runs the engine with deep repair; the lines it reported.
  std::vector<std::pair<std::string, double>> repair(const std::string& damaged,
                                                     const std::string& reference,
                                                     const std::string& output) {
    std::vector<std::pair<std::string, double>> lines;
    MP4RepairEngine engine(damaged, reference, output,
                           [&](const std::string& m, double p) { lines.emplace_back(m, p); });
    engine.deep_repair = true;
    engine.repair();
    return lines;
  }

  TempDir dir_;
};

ClipOptions with(ClipOptions options, std::vector<std::string> extra, double seconds = 2.0) {
  options.extra_args.insert(options.extra_args.end(), extra.begin(), extra.end());
  options.seconds = seconds;
  return options;
}

TEST_P(DeepMediaTest, RecoversEverySurvivingFrameBitExactly) {
  const auto& [recording, damage] = GetParam();
  const std::string original = dir_.file("original." + recording.options.container);
  const std::string reference = dir_.file("reference." + recording.options.container);
  const std::string damaged = dir_.file("damaged." + recording.options.container);
  const std::string repaired = dir_.file("repaired." + recording.options.container);
  make_clip(original, recording.options);
  // The reference: another, shorter recording with the same settings.
  ClipOptions reference_options = recording.options;
  reference_options.seconds = 1.0;
  make_clip(reference, reference_options);

  const Survival survival = damage_file(read_file(original), damage, damaged);
  const auto lines = repair(damaged, reference, repaired);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().first.find("Reparación profunda completada"), std::string::npos)
      << lines.back().first;
  EXPECT_EQ(lines.back().second, 100.0);

  // The media data lies at the same place within a page as in the damaged file, so that the
  // kernel copies it page by page; a free box before it makes up the difference.
  {
    const Bytes out = read_file(repaired);
    const Bytes in = read_file(damaged);
    const std::vector<TopBox> boxes = top_boxes(out);
    const TopBox& mdat = box_named(boxes, "mdat");
    const std::uint64_t payload = mdat.pos + (be::read_u32(out.data() + mdat.pos) == 1 ? 16 : 8);
    constexpr std::size_t kProbe = 256;
    ASSERT_GE(out.size(), payload + kProbe);
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(payload);
    const auto found = std::search(in.begin(), in.end(), first, first + kProbe);
    ASSERT_NE(found, in.end());
    EXPECT_EQ((payload - static_cast<std::uint64_t>(found - in.begin())) % 4096, 0u);
  }

  // Video: every decodable original frame, bit-exact, in order, and nothing else.
  std::size_t video_count = 0;
  const auto expected = expected_video(packets_of(original, "v:0"), frames_of(original, "v:0"),
                                       survival, video_count);
  ASSERT_GT(expected.size(), 0u);
  EXPECT_EQ(md5s_of(frames_of(repaired, "v:0")), expected);

  // Sound.
  double sound_seconds = 0;
  if (recording.sound && !recording.pcm) {
    // Every surviving AAC frame comes back as stored; with its history intact, it also decodes
    // bit-exactly.
    const auto packets = packets_of(original, "a:0");
    const auto original_md5s = packet_md5s(original, "a:0");
    ASSERT_EQ(packets.size(), original_md5s.size());
    std::vector<std::string> surviving;
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (survival.intact(packets[i])) surviving.push_back(original_md5s[i]);
    EXPECT_EQ(packet_md5s(repaired, "a:0"), surviving);
    if (survival.intact_from == 0) {
      EXPECT_EQ(md5s_of(frames_of(repaired, "a:0")),
                expected_aac(packets, frames_of(original, "a:0"), survival));
    }
    sound_seconds = double(surviving.size()) * 1024.0 / 44100.0;
  } else if (recording.sound) {
    // PCM decodes to its own bytes. After a cut the repaired sound is the original's up to the
    // cut, in whole frames.
    const std::string original_sound = raw_sound_of(original);
    const std::string repaired_sound = raw_sound_of(repaired);
    std::uint64_t surviving = 0;
    for (const Packet& p : packets_of(original, "a:0")) {
      if (p.pos >= survival.intact_from && p.pos + p.size <= survival.intact_to) {
        surviving += p.size;
      } else if (p.pos >= survival.intact_from && p.pos < survival.intact_to) {
        surviving += (survival.intact_to - p.pos) / 2 * 2;
      }
    }
    if (survival.intact_from == 0) {
      ASSERT_GE(original_sound.size(), surviving);
      EXPECT_EQ(repaired_sound.size(), surviving);
      EXPECT_TRUE(repaired_sound == original_sound.substr(0, surviving))
          << "the repaired sound differs from the original's surviving sound";
    } else {
      // After damage at the head, PCM (which has no syntax to check) is recognised only next to
      // recognised video: the chunk between the damage and the first whole access unit is lost.
      // What comes back is the original's sound from a chunk boundary to the end.
      constexpr std::uint64_t kLargestChunk = 4096;
      EXPECT_GE(repaired_sound.size() + kLargestChunk, surviving);
      EXPECT_LE(repaired_sound.size(), surviving);
      EXPECT_TRUE(repaired_sound ==
                  original_sound.substr(original_sound.size() - repaired_sound.size()))
          << "the repaired sound is not the end of the original's";
    }
    sound_seconds = double(repaired_sound.size()) / 2.0 / 44100.0;
  }

  // Duration: the surviving media, within one frame.
  const double fps = recording.options.fps;
  const double expected_seconds = std::max(double(video_count) / fps, sound_seconds);
  EXPECT_NEAR(duration_of(repaired), expected_seconds, 1.0 / fps + 1024.0 / 44100.0 + 1e-3);
}

const ClipOptions kH264Aac = with(ClipOptions{}, {"-g", "12"});
const ClipOptions kH265Aac = [] {
  ClipOptions o;
  o.video_codec = "libx265";
  o.extra_args = {"-x265-params", "log-level=error:keyint=12:open-gop=0"};
  return o;
}();
const ClipOptions kBFramesSlices = with(ClipOptions{}, {"-g", "12", "-bf", "3", "-slices", "4"});
const ClipOptions kPcmMov = [] {
  ClipOptions o;
  o.audio_codec = "pcm_s16le";
  o.container = "mov";
  o.extra_args = {"-map", "1:a", "-map", "0:v", "-timecode", "00:00:00:00", "-g", "12"};
  return o;
}();
const ClipOptions kVideoOnly = [] {
  ClipOptions o;
  o.audio_codec = "";
  o.extra_args = {"-g", "12"};
  return o;
}();

INSTANTIATE_TEST_SUITE_P(
    Recordings, DeepMediaTest,
    ::testing::Combine(
        ::testing::Values(Recording{"H264Aac", kH264Aac}, Recording{"H265Aac", kH265Aac},
                          Recording{"BFramesSlices", kBFramesSlices},
                          Recording{"H264PcmMovTimecode", kPcmMov, true},
                          Recording{"VideoOnly", kVideoOnly, false, false}),
        ::testing::Values(DamageCase{Damage::kCutSizeZero, 0.30, "Cut30"},
                          DamageCase{Damage::kCutSizeZero, 0.70, "Cut70"},
                          DamageCase{Damage::kCutSizeZero, 0.99, "Cut99"},
                          DamageCase{Damage::kCutLargePlaceholder, 0.55, "Cut55LargeHeader"},
                          DamageCase{Damage::kZeroedMovie, 1.0, "ZeroedMovie"},
                          DamageCase{Damage::kZeroedHead, 1.0, "ZeroedHead"},
                          DamageCase{Damage::kMissingHead, 1.0, "MissingHead"})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

// x265's default open groups of pictures: clean random access pictures whose leading pictures
// refer to the group before. Cut recordings keep every such reference; after damage at the head
// the decoder rightly drops the leading pictures of the first random access point, which the
// expectation above does not model, so only cuts and a lost movie box are judged here.
const ClipOptions kH265OpenGop = [] {
  ClipOptions o;
  o.video_codec = "libx265";
  o.extra_args = {"-x265-params", "log-level=error:keyint=12:min-keyint=12:open-gop=1"};
  return o;
}();

INSTANTIATE_TEST_SUITE_P(
    OpenGop, DeepMediaTest,
    ::testing::Combine(::testing::Values(Recording{"H265OpenGop", kH265OpenGop}),
                       ::testing::Values(DamageCase{Damage::kCutSizeZero, 0.45, "Cut45"},
                                         DamageCase{Damage::kCutSizeZero, 0.80, "Cut80"},
                                         DamageCase{Damage::kZeroedMovie, 1.0, "ZeroedMovie"})),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace norvante::testing

namespace norvante::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// The rest of the program is untouched by deep repair: without it, and wherever it does not apply.
using Lines = std::vector<std::pair<std::string, double>>;

// The lines of a repair and the bytes it wrote, or the message it failed with.
struct Outcome {
  Lines lines;
  std::string error;
  Bytes output;
};

Outcome run_repair(const std::string& damaged, const std::string& reference,
                   const std::string& output, bool deep) {
  Outcome outcome;
  std::filesystem::remove(output);
  MP4RepairEngine engine(damaged, reference, output,
                         [&](const std::string& m, double p) { outcome.lines.emplace_back(m, p); });
  engine.deep_repair = deep;
  try {
    engine.repair();
  } catch (const std::exception& error) {
    outcome.error = messages::describe_failure(error);
  }
  if (std::filesystem::exists(output)) outcome.output = read_file(output);
  // Elapsed times differ from run to run.
  for (auto& [message, percent] : outcome.lines) {
    const auto at = message.find(" s!");
    if (at != std::string::npos) {
      const auto from = message.rfind(' ', at - 1);
      message.replace(from + 1, at - from - 1, "T");
    }
  }
  return outcome;
}

bool is_deep_line(const std::pair<std::string, double>& line) {
  return line.first.find("profunda") != std::string::npos;
}

class DeepPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
    make_clip(original_, kH264Aac);
    ClipOptions reference_options = kH264Aac;
    reference_options.seconds = 1.0;
    make_clip(reference_, reference_options);
  }
  TempDir dir_;
  const std::string original_ = dir_.file("original.mp4");
  const std::string reference_ = dir_.file("reference.mp4");
};

TEST_F(DeepPipelineTest, WithoutTheSwitchNothingOfItRuns) {
  const std::string damaged = dir_.file("damaged.mp4");
  damage_file(read_file(original_), DamageCase{Damage::kCutSizeZero, 0.5, ""}, damaged);
  const Outcome outcome = run_repair(damaged, reference_, dir_.file("out.mp4"), false);
  ASSERT_FALSE(outcome.lines.empty());
  for (const auto& line : outcome.lines) {
    EXPECT_FALSE(is_deep_line(line)) << line.first;
    const std::set<double> specified = {0.0, 5.0, 15.0, 30.0, 50.0, 100.0};
    EXPECT_TRUE(specified.count(line.second)) << line.second;
  }
}

TEST_F(DeepPipelineTest, AnIntactMovieBoxIsRestoredAsBeforeWithTheSwitch) {
  const std::string damaged = dir_.file("damaged.mp4");
  Bytes bytes = read_file(original_);
  const TopBox moov = box_named(top_boxes(bytes), "moov");
  std::copy_n("free", 4, bytes.begin() + moov.pos + 4);  // the movie box's type overwritten
  write_file(damaged, bytes);
  const Outcome with = run_repair(damaged, reference_, dir_.file("out.mp4"), true);
  const Outcome without = run_repair(damaged, reference_, dir_.file("out.mp4"), false);
  EXPECT_EQ(with.error, "");
  EXPECT_EQ(with.lines, without.lines);
  EXPECT_EQ(with.output, without.output);
  EXPECT_EQ(with.output.size(), bytes.size());
}

TEST_F(DeepPipelineTest, WithoutVideoInTheDataTheStandardMethodsRunAsBefore) {
  // Media data with no unit of the reference's video: deep repair declines and writes nothing,
  // and the other methods then run exactly as without the switch.
  std::mt19937 random(3);
  Bytes noise(200000);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  const std::string damaged = dir_.file("damaged.mp4");
  write_file(damaged, concat({ftyp_isom(), u32(0), bytes_of("mdat"), noise}));
  const Outcome with = run_repair(damaged, reference_, dir_.file("out.mp4"), true);
  const Outcome without = run_repair(damaged, reference_, dir_.file("out.mp4"), false);
  Lines standard;
  for (const auto& line : with.lines)
    if (!is_deep_line(line)) standard.push_back(line);
  EXPECT_EQ(standard, without.lines);
  EXPECT_LT(standard.size(), with.lines.size());
  EXPECT_EQ(with.error, without.error);
  EXPECT_EQ(with.output, without.output);
}

TEST_F(DeepPipelineTest, ProgressNeverMovesBackAfterALongWalkThatFoundNoVideo) {
  // Megabytes of noise: the walk reports well past 30 % before it declines; the standard methods
  // that follow keep their messages but give no lower percentage.
  const std::string reference = dir_.file("video_only.mp4");
  ClipOptions options = kVideoOnly;
  options.seconds = 1.0;
  make_clip(reference, options);
  const std::string damaged = dir_.file("damaged.mp4");
  std::mt19937 random(5);
  Bytes noise(40 << 20);  // the walk reports every 8 MiB
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  write_file(damaged, concat({ftyp_isom(), u32(0), bytes_of("mdat"), noise}));
  const Outcome outcome = run_repair(damaged, reference, dir_.file("out.mp4"), true);
  double highest = -1.0;
  bool walked_past_30 = false;
  std::set<std::string> steps;
  for (const auto& [message, percent] : outcome.lines) {
    if (percent >= 0) {
      EXPECT_GE(percent, highest) << message;
    }
    highest = std::max(highest, percent);
    walked_past_30 = walked_past_30 || (is_deep_line({message, percent}) && percent > 30.0);
    steps.insert(message.substr(0, 8));
  }
  EXPECT_TRUE(walked_past_30) << [&] {
    std::string all;
    for (const auto& [m, p] : outcome.lines)
      all += std::to_string(p) + " " + m + "\n";
    return all;
  }();
  EXPECT_TRUE(steps.count("Probando")) << "reference-guided reconstruction was tried";
}

// ---------------------------------------------------------------------------------------------
std::uint64_t duration_field(const Atom* header) {
  const ByteView p = header->data.view();
  const bool tkhd = header->type_code == FourCC("tkhd");
  if (p[0] == 1) return be::read_u64(p.data() + (tkhd ? 28 : 24));
  return be::read_u32(p.data() + (tkhd ? 20 : 16));
}

TEST_F(DeepPipelineTest, TheMovieBoxKeepsOnlyRecoveredTracksWithTheirOwnDurations) {
  // A MOV with the sound track first and a timecode track the video refers to.
  const std::string original = dir_.file("original.mov");
  const std::string reference = dir_.file("reference.mov");
  make_clip(original, kPcmMov);
  ClipOptions reference_options = kPcmMov;
  reference_options.seconds = 1.0;
  make_clip(reference, reference_options);
  const std::string damaged = dir_.file("damaged.mov");
  damage_file(read_file(original), DamageCase{Damage::kZeroedMovie, 1.0, ""}, damaged);
  const Outcome outcome = run_repair(damaged, reference, dir_.file("out.mov"), true);
  ASSERT_EQ(outcome.error, "");
  ASSERT_FALSE(outcome.lines.empty());
  EXPECT_NE(outcome.lines.back().first.find("50 fotogramas de video (5 clave)"), std::string::npos)
      << outcome.lines.back().first;

  BytesStream stream(outcome.output);
  const auto atoms = MP4Parser::parse_stream(stream);
  const Atom* moov = MP4Parser::find_moov(atoms);
  ASSERT_TRUE(moov);
  const auto traks = moov->find_all("trak");
  // The timecode's one sample opens the media data, where the damaged file still has it: the
  // timecode track stays, and the video's reference to it with it.
  ASSERT_EQ(traks.size(), 3u);
  EXPECT_EQ(handler_type_of(*traks[0]), FourCC("soun"));
  EXPECT_EQ(handler_type_of(*traks[1]), FourCC("vide"));
  EXPECT_EQ(handler_type_of(*traks[2]), FourCC("tmcd"));
  const Atom* tref = traks[1]->find_child("tref");
  ASSERT_TRUE(tref);
  const ByteView references = tref->data.view();
  ASSERT_GE(references.size(), 12u);
  EXPECT_EQ(FourCC::from_bytes(references.data() + 4), FourCC("tmcd"));
  const auto timecode_sizes =
      SampleSizeTable::read(*traks[2]->find_path({"mdia", "minf", "stbl", "stsz"}));
  ASSERT_TRUE(timecode_sizes);
  EXPECT_EQ(timecode_sizes->sample_count, 1u);
  EXPECT_EQ(largest_sample_size_of(*traks[2]), 4u);  // a frame number

  const Atom& video = *traks[1];
  const auto sizes = sample_sizes_of(video);
  EXPECT_EQ(sizes.size(), 50u);
  const Atom* stss = video.find_path({"mdia", "minf", "stbl", "stss"});
  ASSERT_TRUE(stss);
  EXPECT_EQ(be::read_u32(stss->data.view().data() + 4), 5u);  // a keyframe every 12 pictures
  EXPECT_TRUE(video.find_path({"mdia", "minf", "stbl", "ctts"}));

  // Durations: the media's in its own time scale, the track's and the movie's in the movie's.
  const std::uint32_t movie_scale = be::read_u32(moov->find_child("mvhd")->data.view().data() + 12);
  const std::uint32_t video_scale =
      be::read_u32(video.find_path({"mdia", "mdhd"})->data.view().data() + 12);
  EXPECT_EQ(duration_field(video.find_path({"mdia", "mdhd"})), 50u * video_scale / 25);
  EXPECT_NEAR(double(duration_field(video.find_child("tkhd"))) / movie_scale, 2.0, 0.001);
  const std::uint32_t sound_scale =
      be::read_u32(traks[0]->find_path({"mdia", "mdhd"})->data.view().data() + 12);
  EXPECT_EQ(duration_field(traks[0]->find_path({"mdia", "mdhd"})), 2u * sound_scale);
  // The timecode lasts as long as the video it times.
  EXPECT_NEAR(double(duration_field(traks[2]->find_child("tkhd"))) / movie_scale, 2.0, 0.001);
  EXPECT_NEAR(double(duration_field(moov->find_child("mvhd"))) / movie_scale, 2.0, 0.001);
}

TEST_F(DeepPipelineTest, ADurationBeyond32BitsWidensTheHeader) {
  // A reference whose video counts time so finely that 50 frames overflow a 32-bit duration.
  Bytes reference = read_file(reference_);
  {
    BytesStream stream(reference);
    const auto atoms = MP4Parser::parse_stream(stream);
    const Atom* moov = MP4Parser::find_moov(atoms);
    ASSERT_TRUE(moov);
    const Atom* video = moov->find_all("trak")[0];
    ASSERT_EQ(handler_type_of(*video), FourCC("vide"));
    const Atom* mdhd = video->find_path({"mdia", "mdhd"});
    const Atom* stts = video->find_path({"mdia", "minf", "stbl", "stts"});
    ASSERT_EQ(mdhd->data.view()[0], 0);
    be::write_u32(reference.data() + mdhd->offset + 8 + 12, 1u << 30);  // time scale
    const std::uint32_t entries = be::read_u32(stts->data.view().data() + 4);
    for (std::uint32_t i = 0; i < entries; ++i)
      be::write_u32(reference.data() + stts->offset + 8 + 8 + 8 * i + 4, 1u << 28);  // delta
  }
  const std::string fine_reference = dir_.file("fine.mp4");
  write_file(fine_reference, reference);
  const std::string damaged = dir_.file("damaged.mp4");
  damage_file(read_file(original_), DamageCase{Damage::kZeroedMovie, 1.0, ""}, damaged);
  const Outcome outcome = run_repair(damaged, fine_reference, dir_.file("out.mp4"), true);
  ASSERT_EQ(outcome.error, "");

  BytesStream stream(outcome.output);
  const auto atoms = MP4Parser::parse_stream(stream);
  const Atom* mdhd = MP4Parser::find_moov(atoms)->find_path({"trak", "mdia", "mdhd"});
  ASSERT_TRUE(mdhd);
  const ByteView p = mdhd->data.view();
  ASSERT_EQ(p[0], 1);
  EXPECT_EQ(be::read_u32(p.data() + 20), 1u << 30);              // time scale kept
  EXPECT_EQ(be::read_u64(p.data() + 24), 50ull * (1ull << 28));  // duration, 64-bit
  // 50 frames of a quarter of a second each, as players read them.
  EXPECT_NEAR(duration_of(dir_.file("out.mp4")), 12.5, 0.3);
}

// ---------------------------------------------------------------------------------------------
TEST(DeepCommandLine, SwitchHelpAndMisuse) {
  const ProcessResult help = run_process({NORVANTE_BINARY, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--deep"), std::string::npos);
  EXPECT_NE(help.out.find("Codec-aware reconstruction for recordings cut off mid-write (video and "
                          "audio)"),
            std::string::npos);
  const ProcessResult with_value =
      run_process({NORVANTE_BINARY, "--deep=1", "-c", "a", "-r", "b", "-o", "c"});
  EXPECT_EQ(with_value.status, 2);
  EXPECT_NE(with_value.err.find("--deep"), std::string::npos);
}

TEST_F(DeepPipelineTest, TheSwitchOnTheCommandLineRunsDeepRepair) {
  const std::string damaged = dir_.file("damaged.mp4");
  damage_file(read_file(original_), DamageCase{Damage::kCutSizeZero, 0.7, ""}, damaged);
  const ProcessResult result = run_process({NORVANTE_BINARY, "--cli", "--deep", "-c", damaged, "-r",
                                            reference_, "-o", dir_.file("out.mp4")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[100.0%] ¡Reparación profunda completada en "), std::string::npos)
      << result.out;
  EXPECT_FALSE(frames_of(dir_.file("out.mp4"), "v:0").empty());
}

}  // namespace
}  // namespace norvante::testing

namespace norvante::testing {
namespace {

// The length the AAC reader gives each frame of real encoder output is the stored sample size,
// also when garbage was tried in between (libfaad2 keeps state from one call to the next).
TEST(DeepAacFrames, LengthsEqualStoredSizesAfterGarbageToo) {
  if (!ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string clip = dir.file("clip.mp4");
  make_clip(clip, kBFramesSlices);
  const Bytes file = read_file(clip);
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
  ASSERT_EQ(config->sounds.size(), 1u);
  ASSERT_EQ(config->sounds[0].codec, &codecs::aac_codec());
  auto reader = codecs::AacFrameReader::create(config->sounds[0].decoder_config, 1);
  ASSERT_TRUE(reader);

  const auto packets = packets_of(clip, "a:0");
  ASSERT_GT(packets.size(), 20u);
  std::uint64_t tried_up_to = 0;
  for (const Packet& p : packets) {
    // Every position between the previous frame and this one (video data, mostly) first.
    for (std::uint64_t at = tried_up_to; at < p.pos; ++at)
      reader->frame_size(file.data() + at, std::min<std::size_t>(1536, file.size() - at), true);
    tried_up_to = p.pos + p.size;
    const std::size_t available = std::min<std::size_t>(1536, file.size() - p.pos);
    EXPECT_EQ(reader->frame_size(file.data() + p.pos, available), p.size) << p.pos;
  }
}

}  // namespace
}  // namespace norvante::testing
