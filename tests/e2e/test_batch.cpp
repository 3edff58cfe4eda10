// Many damaged files in one run, end to end: recordings of two "cameras" made by ffmpeg (H.264
// with AAC at 1280x720 in MP4, H.265 with PCM at 640x360 in MOV), cut off before their movie
// boxes and put in one folder with one healthy recording of each; the program repairs every cut
// clip with its own camera's recording chosen as reference, reports each in JSON, and an
// interrupted batch leaves no temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "repair/errors.h"
#include "repair/reference_choice.h"
#include "support/media_support.h"
#include "support/test_support.h"

extern char** environ;

namespace norvante {
namespace {

namespace fs = std::filesystem;
using testing::ClipOptions;
using testing::ProcessResult;

ProcessResult norvante(std::vector<std::string> args) {
  args.insert(args.begin(), NORVANTE_BINARY);
  return testing::run_process(args);
}

struct Camera {
  std::string name;
  std::string codec_name;  // ffprobe's name of the video coding
  int width = 0;
  ClipOptions options;
};

ClipOptions camera_options(const std::string& video, const std::string& audio,
                           const std::string& container, int width, int height) {
  ClipOptions o;
  o.video_codec = video;
  o.audio_codec = audio;
  o.container = container;
  o.seconds = 3.0;
  o.width = width;
  o.height = height;
  o.fps = 25;
  o.sample_rate = 48000;
  o.extra_args = {"-preset", "ultrafast", "-g", "25"};
  if (video == "libx265")
    o.extra_args.insert(o.extra_args.end(), {"-tag:v", "hvc1", "-x265-params", "log-level=error"});
  return o;
}

const std::vector<Camera>& cameras() {
  static const std::vector<Camera> list = {
      {"camA", "h264", 1280, camera_options("libx264", "aac", "mp4", 1280, 720)},
      {"camB", "hevc", 640, camera_options("libx265", "pcm_s16le", "mov", 640, 360)},
  };
  return list;
}

// Recording `take` of a camera: each take shows its own colours and sound.
std::string recording(const Camera& camera, int take) {
  ClipOptions o = camera.options;
  o.video_filter = "hue=h=" + std::to_string(40 * take);
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=" + std::to_string(take);
  return testing::shared_clip(camera.name + "Take" + std::to_string(take), o);
}

// The first share of a recording's bytes: a recording cut off before its movie box.
void cut_copy(const std::string& from, const std::string& to, double share) {
  Bytes bytes = testing::read_file(from);
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * share));
  testing::write_file(to, bytes);
}

std::vector<nlohmann::json> json_lines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The temporary files under folder (none when there is no folder yet); files that come and go
// while it looks are no error.
std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    if (it->path().extension() == ".tmp") found.push_back(it->path().string());
  return found;
}

class Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::ffmpeg_available()) return;
    // The recordings are made once for every test of this binary (and kept between runs).
    for (const Camera& camera : cameras())
      for (int take = 1; take <= 3; ++take)
        recording(camera, take);
  }
  void SetUp() override {
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "ffmpeg is not installed";
  }

  // The card: one healthy recording of each camera and two cut-off ones, in one folder. Returns
  // the camera of each cut clip by its name.
  std::map<std::string, const Camera*> fill_card(const fs::path& card) {
    fs::create_directories(card);
    std::map<std::string, const Camera*> cut;
    for (const Camera& camera : cameras()) {
      const std::string ext = "." + camera.options.container;
      fs::copy_file(recording(camera, 1), card / (camera.name + "_healthy" + ext));
      for (int take = 2; take <= 3; ++take) {
        const std::string name = camera.name + "_cut" + std::to_string(take) + ext;
        cut_copy(recording(camera, take), (card / name).string(), 0.3 + 0.2 * take);
        cut[name] = &camera;
      }
    }
    return cut;
  }

  testing::TempDir dir;
};

// One run repairs every cut clip, each with its own camera's healthy recording, and the JSON
// lines hold every documented field.
TEST_F(Batch, RepairsEveryClipWithItsOwnCamerasReferenceChosenAutomatically) {
  const fs::path card = dir.path() / "card";
  const fs::path out = dir.path() / "out";
  const auto cut = fill_card(card);
  const std::string report = dir.file("report.jsonl");
  const ProcessResult run = norvante(
      {"--batch", "--deep", "-c", card.string(), "-o", out.string(), "--json", report, "-j", "2"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Batch finished: 4 repaired, 0 failed, 0 skipped, of 4 files"),
            std::string::npos)
      << run.out;

  const auto lines = json_lines(report);
  ASSERT_EQ(lines.size(), cut.size());
  std::set<std::string> reported;
  for (const nlohmann::json& line : lines) {
    for (const char* field :
         {"input", "output", "reference", "reference_reason", "refused_references", "method",
          "outcome", "error_code", "error_message", "tracks", "bytes", "duration_seconds",
          "elapsed_seconds", "track_verdicts"})
      EXPECT_TRUE(line.contains(field)) << field << " in " << line.dump();
    const std::string name = fs::path(line["input"].get<std::string>()).filename().string();
    ASSERT_EQ(cut.count(name), 1u) << name;
    const Camera& camera = *cut.at(name);
    reported.insert(name);
    EXPECT_EQ(line["outcome"], "repaired");
    EXPECT_TRUE(line["error_code"].is_null());
    EXPECT_EQ(fs::path(line["reference"].get<std::string>()).filename().string(),
              camera.name + "_healthy." + camera.options.container);
    EXPECT_FALSE(line["reference_reason"].get<std::string>().empty());
    // The other camera's recording was measured and refused, with its reason.
    ASSERT_EQ(line["refused_references"].size(), 1u) << line.dump();
    EXPECT_FALSE(line["refused_references"][0]["reason"].get<std::string>().empty());
    const std::string output = line["output"];
    EXPECT_EQ(output, (out / name).string());
    EXPECT_GT(line["tracks"]["video_frames"].get<std::uint64_t>(), 25u);
    const std::uint64_t kept = line["bytes"]["kept"];
    const std::uint64_t skipped = line["bytes"]["skipped"];
    EXPECT_EQ(line["bytes"]["input"].get<std::uint64_t>(), fs::file_size(card / name));
    EXPECT_LE(kept + skipped, fs::file_size(card / name));
    // Deep repair keeps the sound too: nearly every byte of the cut clip.
    EXPECT_GT(line["tracks"]["sound_frames"].get<std::uint64_t>(), 0u);
    EXPECT_GT(kept, fs::file_size(card / name) * 3 / 4);
    EXPECT_GT(line["duration_seconds"].get<double>(), 1.0);
    EXPECT_GE(line["elapsed_seconds"].get<double>(), 0.0);
    // Judged by ffmpeg: the camera's coding and size, and pictures that decode.
    EXPECT_EQ(testing::probe(output, "stream=codec_name", "v:0"), camera.codec_name);
    EXPECT_EQ(testing::probe(output, "stream=width", "v:0"), std::to_string(camera.width));
    EXPECT_TRUE(testing::first_keyframe_decodes(output)) << output;
  }
  EXPECT_EQ(reported.size(), cut.size());
  // The healthy recordings were references, not repaired.
  for (const Camera& camera : cameras())
    EXPECT_FALSE(fs::exists(out / (camera.name + "_healthy." + camera.options.container)));
}

// The exit status tells a job runner all / some / none repaired, and wrong options; an output
// that exists is kept unless --overwrite is given.
TEST_F(Batch, ExitStatusTellsAllSomeOrNoneRepaired) {
  const Camera& camera = cameras()[0];
  const fs::path card = dir.path() / "card";
  fs::create_directories(card);
  const std::string reference = recording(camera, 1);
  cut_copy(recording(camera, 2), (card / "good.mp4").string(), 0.6);
  // Shorter than any media data: every method gives up on it.
  testing::write_file((card / "noise.mp4").string(), Bytes(16, 0));
  testing::write_file((card / "notes.txt").string(), Bytes(100, 'a'));  // not a recording kind

  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    int status;
  };
  const std::vector<Case> cases = {
      {"all", {(card / "good.mp4").string()}, 0},
      {"some", {card.string()}, 3},
      {"none", {(card / "noise.mp4").string()}, 1},
  };
  for (const Case& c : cases) {
    const fs::path out = dir.path() / ("out_" + c.name);
    std::vector<std::string> args = {"--batch", "-r", reference, "-o", out.string()};
    for (const std::string& input : c.inputs)
      args.insert(args.end(), {"-c", input});
    const ProcessResult run = norvante(args);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_FALSE(fs::exists(out / "notes.txt")) << c.name;
  }
  // Files after the options take part too; a stray option is still an error.
  EXPECT_EQ(norvante({"--batch", "-r", reference, "-o", (dir.path() / "o").string(),
                      (card / "good.mp4").string()})
                .status,
            0);
  EXPECT_EQ(norvante({"--batch", "-r", reference, "-o", "o", "--bogus"}).status, 2);
  EXPECT_EQ(norvante({"--batch", "-r", reference, "-o", (dir.path() / "o2").string()}).status, 2);
  EXPECT_EQ(norvante({"--batch", "-r", reference, card.string()}).status, 2);
  EXPECT_EQ(norvante({"--batch", "-r", reference, "-o", "o", "-j", "0", card.string()}).status, 2);

  // An output folder inside the input folder: a second run does not take the first's outputs
  // for inputs.
  const fs::path inner = card / "repaired";
  for (int run = 0; run < 2; ++run) {
    const ProcessResult inside = norvante(
        {"--batch", "--overwrite", "-c", card.string(), "-r", reference, "-o", inner.string()});
    EXPECT_EQ(inside.status, 3) << inside.out;
    EXPECT_NE(inside.out.find("Batch finished: 1 repaired, 1 failed, 0 skipped, of 2 files"),
              std::string::npos)
        << inside.out;
  }
  fs::remove_all(inner);

  // A second run over the same output folder keeps what is there; --overwrite replaces it.
  const fs::path out = dir.path() / "out_all";
  testing::write_file((out / "good.mp4").string(), Bytes(10, 1));
  ProcessResult again = norvante(
      {"--batch", "-c", (card / "good.mp4").string(), "-r", reference, "-o", out.string()});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("skipped"), std::string::npos) << again.out;
  EXPECT_EQ(fs::file_size(out / "good.mp4"), 10u);
  again = norvante({"--batch", "--overwrite", "-c", (card / "good.mp4").string(), "-r", reference,
                    "-o", out.string()});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_GT(fs::file_size(out / "good.mp4"), 10u);
}

// The single-file form with a folder as reference says which recording it chose and why, and
// which it refused; the repair then runs as with that file named.
TEST_F(Batch, SingleRepairChoosesItsReferenceInAFolder) {
  const fs::path card = dir.path() / "card";
  const auto cut = fill_card(card);
  testing::write_file((card / "broken_ref.mp4").string(), Bytes(1000, 0));
  for (const auto& [name, camera] : cut) {
    const std::string output = dir.file("repaired_" + name);
    const std::string json = dir.file(name + ".json");
    const ProcessResult run =
        norvante({"-c", (card / name).string(), "-r", card.string(), "-o", output, "--json", json});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string healthy =
        (card / (camera->name + "_healthy." + camera->options.container)).string();
    EXPECT_NE(run.out.find("\nChosen reference: " + healthy + ": "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nRefused reference: " + (card / "broken_ref.mp4").string() + ": "),
              std::string::npos);
    EXPECT_NE(run.out.find("\nRefused reference: " + (card / name).string() +
                           ": Es el propio archivo dañado."),
              std::string::npos);
    EXPECT_NE(run.out.find("Repair completed successfully!"), std::string::npos);
    const auto lines = json_lines(json);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["reference"], healthy);
    EXPECT_EQ(lines[0]["outcome"], "repaired");
    EXPECT_EQ(testing::probe(output, "stream=codec_name", "v:0"), camera->codec_name);
  }
  // No recording of the folder fits: the failure says why, with status 1.
  const fs::path empty = dir.path() / "nothing";
  fs::create_directories(empty);
  testing::write_file((empty / "broken.mp4").string(), Bytes(1000, 0));
  const ProcessResult none = norvante({"-c", (card / cut.begin()->first).string(), "-r",
                                       empty.string(), "-o", dir.file("none.mp4")});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Error during video repair: Ninguno de los 1 archivos"),
            std::string::npos)
      << none.err;
}

// Candidates that explain the same bytes are told apart by the damaged file's brand, whatever
// their order; the walk stays within its bound; a cancelled choice stops.
TEST_F(Batch, TiesGoToTheDamagedFilesBrandAndTheWalkIsBounded) {
  const Camera& camera = cameras()[0];
  const std::string damaged = dir.file("cut.mp4");
  cut_copy(recording(camera, 2), damaged, 0.6);
  const std::string same_brand = dir.file("same_brand.mp4");
  const std::string other_brand = dir.file("other_brand.mp4");
  fs::copy_file(recording(camera, 1), same_brand);
  Bytes bytes = testing::read_file(same_brand);
  ASSERT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 12), "ftypisom");
  std::copy_n("mp42", 4, bytes.begin() + 8);
  testing::write_file(other_brand, bytes);

  for (const auto& order : std::vector<std::vector<std::string>>{{same_brand, other_brand},
                                                                 {other_brand, same_brand}}) {
    const ReferenceChoice choice = choose_reference(damaged, order);
    ASSERT_TRUE(choice.chosen.has_value()) << choice.reason;
    EXPECT_EQ(*choice.chosen, same_brand);
    EXPECT_NE(choice.reason.find("misma marca"), std::string::npos) << choice.reason;
    ASSERT_EQ(choice.candidates.size(), 2u);
    EXPECT_EQ(choice.candidates[0].explained_bytes, choice.candidates[1].explained_bytes);
    EXPECT_GT(choice.candidates[0].explained_bytes, choice.candidates[0].walked_bytes * 9 / 10);
  }
  const std::uint64_t bound = 64 * 1024;
  const ReferenceChoice bounded = choose_reference(damaged, {same_brand}, nullptr, bound);
  ASSERT_EQ(bounded.candidates.size(), 1u);
  EXPECT_EQ(bounded.candidates[0].walked_bytes, bound);
  EXPECT_TRUE(bounded.candidates[0].fits);

  CancelToken cancelled;
  cancelled.cancel();
  try {
    choose_reference(damaged, {same_brand}, &cancelled);
    ADD_FAILURE() << "a cancelled choice went on";
  } catch (const RepairError& error) {
    EXPECT_EQ(error.code(), ErrorCode::kCancelled);
  }
}

// Ctrl-C during a batch ends it at once: the output being written goes with its temporary file,
// the outputs already finished stay whole.
TEST_F(Batch, AnInterruptedBatchLeavesNoTemporaryFile) {
  // A few minutes of recording with noisy sound, cut off: long enough to be caught mid-write.
  ClipOptions o;
  o.audio_codec = "pcm_s16le";
  o.container = "mov";
  o.seconds = 180.0;
  o.width = 320;
  o.height = 240;
  o.fps = 25;
  o.sample_rate = 48000;
  o.sound_source = "anoisesrc=color=pink:amplitude=0.5:seed=2";
  o.extra_args = {"-preset", "ultrafast", "-g", "50"};
  const std::string long_recording = testing::shared_clip("longSowt", o);
  ClipOptions short_options = o;
  short_options.seconds = 5.0;
  const std::string reference = testing::shared_clip("referenceSowt", short_options);

  const fs::path card = dir.path() / "card";
  const fs::path out = dir.path() / "out";
  fs::create_directories(card);
  for (int i = 0; i < 6; ++i)
    cut_copy(long_recording, (card / ("clip" + std::to_string(i) + ".mov")).string(), 0.9);
  const std::string log = dir.file("log.txt");
  const std::vector<std::string> args = {
      NORVANTE_BINARY, "--batch", "--deep",  "-j", "1",         "-c",
      card.string(),   "-r",      reference, "-o", out.string()};
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once the first output is finished and the next one is being written, interrupt.
  bool caught = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!caught && std::chrono::steady_clock::now() < give_up) {
    std::error_code error;
    caught = fs::exists(out / "clip0.mov", error) && !temporary_files(out).empty();
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(caught) << "no output was being written while the batch ran";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(temporary_files(out).empty());
  EXPECT_FALSE(fs::exists(out / "clip5.mov"));
  // The finished output is whole: the same bytes as a repair of the same file on its own.
  const std::string alone = dir.file("alone.mov");
  ASSERT_EQ(norvante({"--deep", "-c", (card / "clip0.mov").string(), "-r", reference, "-o", alone})
                .status,
            0);
  EXPECT_TRUE(testing::read_file((out / "clip0.mov").string()) == testing::read_file(alone));
}

}  // namespace
}  // namespace norvante
