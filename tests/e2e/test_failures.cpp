// Failures of the platform while a repair runs: outputs that cannot be made, a disk that fills up,
// outputs that name an input, inputs that vanish between the steps of a repair. Each ends with a
// clear message or a correct file; no temporary file stays behind, the previous content of the
// output path survives a failure, and the inputs never change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

#include "io/byte_stream.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "isobmff/parser.h"
#include "isobmff/sample_tables.h"
#include "isobmff/track.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "support/media_support.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::ProcessResult;

const std::string kSamples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";

class Failures : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string output = dir.file("out.mp4");
  Bytes damaged_bytes = testing::read_file(kSamples + "overwritten_moov.mp4");
  Bytes reference_bytes = testing::read_file(kSamples + "reference.mp4");

  void SetUp() override {
    testing::write_file(damaged, damaged_bytes);
    testing::write_file(reference, reference_bytes);
  }

  ProcessResult repair(const std::string& out, std::uint64_t file_size_limit = 0) {
    return testing::run_process(
        {NORVANTE_BINARY, "--cli", "-c", damaged, "-r", reference, "-o", out}, 0, file_size_limit);
  }

  void expect_inputs_unchanged() {
    EXPECT_EQ(testing::read_file(damaged), damaged_bytes);
    EXPECT_EQ(testing::read_file(reference), reference_bytes);
  }
  // A damaged file that header restoration declines, so that the reference is read.
  std::string damaged_path_of_random() {
    const std::string path = dir.file("random.bin");
    testing::write_file(path, Bytes(4096, 0x42));
    return path;
  }
};

TEST_F(Failures, OutputFolderMissing) {
  const std::string out = dir.file("missing/out.mp4");
  const ProcessResult run = repair(out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error during video repair: No such file or directory: " + out + "\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "reference.mp4"}));
  expect_inputs_unchanged();
}

TEST_F(Failures, OutputFolderReadOnly) {
  std::string folder = dir.file("read-only");
  ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
  // Permission bits do not stop the superuser; sysfs refuses new files to everyone.
  if (::access(folder.c_str(), W_OK) == 0) folder = "/sys";
  const std::string out = folder + "/out.mp4";
  const ProcessResult run = repair(out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error during video repair: Permission denied: " + out + "\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  expect_inputs_unchanged();
}

TEST_F(Failures, DiskFillsUpWhileWriting) {
  testing::write_file(output, testing::bytes_of("previous content"));
  const ProcessResult run = repair(output, 64 * 1024);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error during video repair: File too large: " + output + "\n");
  EXPECT_EQ(testing::read_file(output), testing::bytes_of("previous content"));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "out.mp4", "reference.mp4"}));
  expect_inputs_unchanged();
}

TEST_F(Failures, OutputNamingTheDamagedFileReplacesItOnlyWithTheCompleteResult) {
  const Bytes original = testing::read_file(kSamples + "overwritten_moov_original.mp4");
  ProcessResult run = repair(damaged);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::read_file(damaged), original);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "reference.mp4"}));
}

TEST_F(Failures, TheReferenceIsNeverReplaced) {
  // By its own path, through a symbolic link or a hard link: refused before anything is written.
  const std::string soft = dir.file("soft.mp4");
  std::filesystem::create_symlink(reference, soft);
  const std::string hard = dir.file("hard.mp4");
  ASSERT_EQ(::link(reference.c_str(), hard.c_str()), 0);
  for (const std::string& out : {reference, soft, hard}) {
    const ProcessResult run = repair(out);
    EXPECT_EQ(run.status, 1) << out;
    EXPECT_EQ(
        run.err,
        "Error during video repair: La ruta de salida es el archivo de referencia; elija otra "
        "para no sobrescribirlo: " +
            out + "\n");
    expect_inputs_unchanged();
    EXPECT_TRUE(std::filesystem::is_symlink(soft));
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"damaged.mp4", "hard.mp4", "reference.mp4", "soft.mp4"}));
  }
}

TEST_F(Failures, DeviceNodesAndOtherSpecialFilesAreNeverReplaced) {
  // Copies of the null and full devices made in the test's folder, a pipe, and a link to a device.
  std::vector<std::string> specials;
  const struct {
    const char* name;
    unsigned minor;
  } devices[] = {{"null", 3}, {"full", 7}};
  for (const auto& device : devices) {
    const std::string path = dir.file(device.name);
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, device.minor)) == 0)
      specials.push_back(path);
  }
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  specials.push_back(fifo);
  const std::string link = dir.file("link-to-device");
  std::filesystem::create_symlink(specials.front(), link);
  specials.push_back(link);
  for (const std::string& out : specials) {
    const auto before = std::filesystem::symlink_status(out).type();
    const ProcessResult run = repair(out);
    EXPECT_EQ(run.status, 1) << out;
    EXPECT_EQ(run.err, "Error during video repair: Is not a regular file: " + out + "\n");
    EXPECT_EQ(std::filesystem::symlink_status(out).type(), before) << out;
  }
  for (const std::string& path : specials)
    EXPECT_NE(std::filesystem::status(path).type(), std::filesystem::file_type::regular) << path;
  expect_inputs_unchanged();
  EXPECT_EQ(dir.entries().size(), 2 + specials.size());
}

TEST_F(Failures, OutputThroughASymbolicLinkIsWrittenWhereItLeads) {
  std::filesystem::create_directory(dir.file("videos"));
  const std::string target = dir.file("videos/repaired.mp4");
  testing::write_file(target, testing::bytes_of("previous content"));
  const std::string link = dir.file("link.mp4");
  std::filesystem::create_symlink("videos/repaired.mp4", link);
  const ProcessResult run = repair(link);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(target),
            testing::read_file(kSamples + "overwritten_moov_original.mp4"));
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"damaged.mp4", "link.mp4", "reference.mp4", "videos"}));
  expect_inputs_unchanged();
}

TEST_F(Failures, InputsThatAreNoRegularFileFailAtOnce) {
  // A pipe without a writer would block an ordinary open for ever; the time limit only keeps a
  // regression from hanging the suite.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string loop = dir.file("loop");
  std::filesystem::create_symlink(loop, loop);
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-c", fifo, "-r", reference}, "Is not a regular file: " + fifo},
      {{"-c", damaged_path_of_random(), "-r", fifo}, "Is not a regular file: " + fifo},
      {{"-c", loop, "-r", reference}, "Too many levels of symbolic links: " + loop},
      {{"-c", damaged_path_of_random(), "-r", loop}, "Too many levels of symbolic links: " + loop},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NORVANTE_BINARY, "--cli", "-o", output};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult run = testing::run_process(argv, 60000);
    EXPECT_FALSE(run.timed_out) << c.error;
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(run.err, "Error during video repair: " + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

TEST_F(Failures, AClosedStandardOutputIsAnErrorNotASilentDeath) {
  // The reader of the pipe is gone before the first line: the write fails (SIGPIPE is ignored),
  // and the failure is reported on standard error with status 1.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  const std::string err_path = dir.file("stderr.txt");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_ends[1], 1);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::execl(NORVANTE_BINARY, NORVANTE_BINARY, "--cli", "-c", damaged.c_str(), "-r",
            reference.c_str(), "-o", output.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing::read_file(err_path),
            testing::bytes_of("Error during video repair: Broken pipe: standard output\n"));
  EXPECT_FALSE(std::filesystem::exists(output));
  std::filesystem::remove(err_path);
  expect_inputs_unchanged();
}

// The engine reports between its steps; a callback that removes an input there stands for a file
// that vanishes while the repair runs.
TEST_F(Failures, InputVanishesBetweenSteps) {
  testing::write_file(damaged, Bytes(4096, 0x42));  // not restorable: the reference is read next
  const struct {
    const char* what;
    std::string at_message;
    std::string remove;
    std::string expected;
  } cases[] = {
      {"reference", "Nivel 2", reference, "No se encontró el archivo de referencia: " + reference},
      {"damaged file", "Nivel 2", damaged, "No such file or directory: " + damaged},
  };
  for (const auto& c : cases) {
    SetUp();
    testing::write_file(damaged, Bytes(4096, 0x42));
    MP4RepairEngine engine(damaged, reference, output, [&](const std::string& message, double) {
      if (message.rfind(c.at_message, 0) == 0) std::filesystem::remove(c.remove);
    });
    try {
      engine.repair();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(messages::describe_failure(error), c.expected) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(output)) << c.what;
    EXPECT_EQ(dir.entries().size(), 1u) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The same failures met by each rebuilding method: reference-guided reconstruction of a truncated
// recording, the frame scan of media data whose reference cannot guide it, and deep repair.

// A damaged file and the reference that sends the repair to one method.
struct MethodInputs {
  const char* method;
  Bytes damaged;
  Bytes reference;
  bool deep = false;
  std::string success;  // start of the message that ends a repair by this method
};

// A short ffmpeg clip cut off before its movie box (so header restoration declines), and its
// first picture alone as the reference (reference-guided reconstruction declines a reference of
// one sample): the frame scan rebuilds it, into pictures a decoder opens.
struct ScanInputs {
  Bytes damaged;
  Bytes reference;
};

ScanInputs frame_scan_inputs() {
  testing::ClipOptions clip;
  clip.seconds = 2.0;
  clip.width = 320;  // large enough that the cases cutting it at 40,000 bytes cut into its media
  clip.height = 240;
  clip.audio_codec = "";
  clip.extra_args = {"-g", "25", "-bf", "0"};
  testing::ClipOptions first_picture = clip;
  first_picture.extra_args.insert(first_picture.extra_args.end(),
                                  {"-frames:v", "1", "-use_editlist", "0"});
  const Bytes whole = testing::read_file(testing::shared_clip("scan-whole", clip));
  const char* tag = "moov";
  const auto moov = std::search(whole.begin(), whole.end(), tag, tag + 4);
  if (moov == whole.end() || moov - whole.begin() < 4)
    throw std::runtime_error("no movie box in the clip");
  return {Bytes(whole.begin(), moov - 4),
          testing::read_file(testing::shared_clip("scan-first-picture", first_picture))};
}

std::vector<MethodInputs> rebuilding_methods() {
  const Bytes truncated = testing::read_file(kSamples + "truncated_no_moov.mp4");
  const Bytes whole = testing::read_file(kSamples + "truncated_reference.mp4");
  const ScanInputs scan = frame_scan_inputs();
  return {
      {"reference-guided reconstruction", truncated, whole, false,
       "¡Reparación estructural guiada completada"},
      {"frame scan", scan.damaged, scan.reference, false, "¡Reparación completada con éxito"},
      {"deep repair", truncated, whole, true, "¡Reparación profunda completada"},
  };
}

class MethodFailures : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string output = dir.file("out.mp4");
  const Bytes previous = testing::bytes_of("previous content");

  void write_inputs(const MethodInputs& inputs) {
    testing::write_file(damaged, inputs.damaged);
    testing::write_file(reference, inputs.reference);
  }
  ProcessResult repair_cli(const MethodInputs& inputs, const std::string& out,
                           std::uint64_t file_size_limit = 0) {
    std::vector<std::string> args = {NORVANTE_BINARY, "--cli", "-c", damaged, "-r",
                                     reference,       "-o",    out};
    if (inputs.deep) args.push_back("--deep");
    return testing::run_process(args, 0, file_size_limit);
  }
  std::vector<std::string> entries_with_output() const {
    return {"damaged.mp4", "out.mp4", "reference.mp4"};
  }
};

TEST_F(MethodFailures, EachMethodRepairsItsInputs) {
  // The inputs of the table below really reach the method they are meant for.
  for (const MethodInputs& inputs : rebuilding_methods()) {
    write_inputs(inputs);
    const ProcessResult run = repair_cli(inputs, output);
    EXPECT_EQ(run.status, 0) << inputs.method << ": " << run.err;
    EXPECT_NE(run.out.find(inputs.success), std::string::npos) << inputs.method << ": " << run.out;
    EXPECT_EQ(dir.entries(), entries_with_output()) << inputs.method;
    EXPECT_EQ(testing::read_file(damaged), inputs.damaged) << inputs.method;
    EXPECT_EQ(testing::read_file(reference), inputs.reference) << inputs.method;
  }
}

TEST_F(MethodFailures, FullDiskOrMissingFolderLeavesNothingBehind) {
  for (const MethodInputs& inputs : rebuilding_methods()) {
    write_inputs(inputs);
    testing::write_file(output, previous);
    ProcessResult run = repair_cli(inputs, output, 16 * 1024);
    EXPECT_EQ(run.status, 1) << inputs.method;
    EXPECT_EQ(run.err, "Error during video repair: File too large: " + output + "\n")
        << inputs.method;
    EXPECT_EQ(testing::read_file(output), previous) << inputs.method;
    EXPECT_EQ(dir.entries(), entries_with_output()) << inputs.method;

    const std::string nowhere = dir.file("missing/out.mp4");
    run = repair_cli(inputs, nowhere);
    EXPECT_EQ(run.status, 1) << inputs.method;
    EXPECT_EQ(run.err, "Error during video repair: No such file or directory: " + nowhere + "\n")
        << inputs.method;
    EXPECT_EQ(dir.entries(), entries_with_output()) << inputs.method;
    EXPECT_EQ(testing::read_file(damaged), inputs.damaged) << inputs.method;
    EXPECT_EQ(testing::read_file(reference), inputs.reference) << inputs.method;
  }
}

TEST_F(MethodFailures, OutputNamingTheDamagedFileReplacesItOnlyWithTheResult) {
  for (const MethodInputs& inputs : rebuilding_methods()) {
    write_inputs(inputs);
    const ProcessResult to_output = repair_cli(inputs, output);
    ASSERT_EQ(to_output.status, 0) << inputs.method << ": " << to_output.err;
    const ProcessResult in_place = repair_cli(inputs, damaged);
    EXPECT_EQ(in_place.status, 0) << inputs.method << ": " << in_place.err;
    EXPECT_EQ(testing::read_file(damaged), testing::read_file(output)) << inputs.method;
    EXPECT_EQ(testing::read_file(reference), inputs.reference) << inputs.method;
    EXPECT_EQ(dir.entries(), entries_with_output()) << inputs.method;
  }
}

// The engine reports before each method (and deep repair before it writes): a callback that
// shrinks or removes the damaged file there is an input changing under a running repair. Each case
// ends in the error that names it, or in a file that is right for what the damaged file then held.
TEST_F(MethodFailures, DamagedFileShrinksOrVanishesBetweenSteps) {
  const std::vector<MethodInputs> methods = rebuilding_methods();
  const std::string shorter = "File became shorter while it was being read: " + damaged;
  const std::string missing = "No such file or directory: " + damaged;
  const struct {
    std::size_t method;
    std::string at_message;
    std::optional<std::uint64_t> keep;  // bytes left in the damaged file; none: removed
    std::string expected;               // the error, or empty for a repair that succeeds
  } cases[] = {
      // Laid out for the payload measured before the message: the check of the kept samples
      // finds them missing, the method declines, and the frame scan repairs what is left.
      {0, "Probando reconstrucción", 20000, ""},
      {0, "Probando reconstrucción", std::nullopt, missing},
      // The scan measures the file after the message: it repairs what is left.
      {1, "Nivel 3", 40000, ""},
      {1, "Nivel 3", std::nullopt, missing},
      // Deep repair reports while it writes, after every piece it copies.
      {2, "Reparación profunda: escribiendo", 20000, shorter},
      // Deep repair has opened the file by then: what it reads stays as it was.
      {2, "Reparación profunda: analizando", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const MethodInputs& inputs = methods[c.method];
    const std::string what = std::string(inputs.method) + " at \"" + c.at_message + "\"";
    write_inputs(inputs);
    testing::write_file(output, previous);
    bool injected = false;
    MP4RepairEngine engine(damaged, reference, output, [&](const std::string& message, double) {
      if (injected || message.rfind(c.at_message, 0) != 0) return;
      injected = true;
      if (c.keep) {
        ASSERT_EQ(::truncate(damaged.c_str(), static_cast<off_t>(*c.keep)), 0);
      } else {
        std::filesystem::remove(damaged);
      }
    });
    engine.deep_repair = inputs.deep;
    std::string error;
    try {
      engine.repair();
    } catch (const std::exception& e) {
      error = messages::describe_failure(e);
    }
    EXPECT_TRUE(injected) << what;
    EXPECT_EQ(error, c.expected) << what;
    EXPECT_EQ(testing::read_file(reference), inputs.reference) << what;
    if (c.keep) {
      const Bytes left(inputs.damaged.begin(),
                       inputs.damaged.begin() + static_cast<std::ptrdiff_t>(*c.keep));
      EXPECT_EQ(testing::read_file(damaged), left) << what;
    }
    std::vector<std::string> expected_entries = {"out.mp4", "reference.mp4"};
    if (c.keep) expected_entries.insert(expected_entries.begin(), "damaged.mp4");
    EXPECT_EQ(dir.entries(), expected_entries) << what;
    if (!c.expected.empty()) {
      EXPECT_EQ(testing::read_file(output), previous) << what;
      continue;
    }
    // A repair of what the file held: its media data header declares exactly the bytes that
    // follow, no more than the damaged file had. (Deep repair puts a free box before it and the
    // movie box after it.)
    const Bytes out = testing::read_file(output);
    BytesStream stream(out);
    const std::vector<Atom> boxes = MP4Parser::parse_stream(stream);
    ASSERT_EQ(boxes.size(), inputs.deep ? 4u : 3u) << what;
    if (inputs.deep) {
      EXPECT_EQ(boxes[1].name(), "free") << what;
      EXPECT_EQ(boxes[3].name(), "moov") << what;
    }
    const Atom& mdat = boxes[2];
    EXPECT_EQ(mdat.name(), "mdat") << what;
    EXPECT_EQ(mdat.offset + 8 + mdat.data.size(),
              inputs.deep ? boxes[3].offset : std::uint64_t{out.size()})
        << what;
    EXPECT_EQ(mdat.data.size() + 8, be::read_u32(out.data() + mdat.offset)) << what;
    EXPECT_LT(mdat.data.size(), c.keep.value_or(inputs.damaged.size())) << what;
  }
}

// A cancellation that arrives while a method runs (the window's Cancel button): the method stops,
// the output path keeps what it had, and no temporary file stays.
TEST_F(MethodFailures, ACancelledRepairWritesNothing) {
  const std::vector<MethodInputs> methods = rebuilding_methods();
  const struct {
    MethodInputs inputs;
    std::string at_message;
  } cases[] = {
      {{"header restoration", testing::read_file(kSamples + "overwritten_moov.mp4"),
        testing::read_file(kSamples + "reference.mp4"), false, ""},
       "Nivel 1"},
      {methods[0], "Probando reconstrucción"},
      {methods[1], "Nivel 3"},
      {methods[2], "Reparación profunda: analizando"},
      {methods[2], "Reparación profunda: escribiendo"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.inputs.method) + " at \"" + c.at_message + "\"";
    write_inputs(c.inputs);
    testing::write_file(output, previous);
    CancelToken cancel;
    MP4RepairEngine engine(damaged, reference, output, [&](const std::string& message, double) {
      if (message.rfind(c.at_message, 0) == 0) cancel.cancel();
    });
    engine.deep_repair = c.inputs.deep;
    engine.cancel_token = &cancel;
    try {
      engine.repair();
      ADD_FAILURE() << what << ": no error";
    } catch (const RepairError& error) {
      EXPECT_EQ(error.code(), ErrorCode::kCancelled) << what;
      EXPECT_EQ(messages::describe_failure(error), "Reparación cancelada por el usuario.");
    }
    EXPECT_EQ(testing::read_file(output), previous) << what;
    EXPECT_EQ(dir.entries(), entries_with_output()) << what;
  }
}

// Deep repair copies the media into its temporary output while it walks it. A cancellation, or a
// damaged file that shrinks, while both run: the copy's thread ends with the repair, the error is
// the one the engine reports, and neither the temporary output nor a changed output path stays.
TEST_F(MethodFailures, DeepRepairStoppedWhileItCopiesBesideTheWalkLeavesNothing) {
  // The sample's cut media data over and over, behind its head with a media-data size of 0: long
  // enough for the walk to report several times.
  constexpr std::uint64_t kPayloadStart = 48;
  constexpr std::uint64_t kDamagedSize = 40ull * 1024 * 1024;
  const Bytes cut = testing::read_file(kSamples + "truncated_no_moov.mp4");
  Bytes long_damaged(cut.begin(), cut.begin() + kPayloadStart);
  be::write_u32(long_damaged.data() + kPayloadStart - 8, 0);
  while (long_damaged.size() < kDamagedSize)
    long_damaged.insert(long_damaged.end(), cut.begin() + kPayloadStart, cut.end());
  const MethodInputs inputs{"deep repair", long_damaged,
                            testing::read_file(kSamples + "truncated_reference.mp4"), true, ""};
  const std::string shorter = "File became shorter while it was being read: " + damaged;
  const struct {
    bool cancel;  // else the damaged file loses its last 64 KiB
    std::string expected;
  } cases[] = {{true, "Reparación cancelada por el usuario."}, {false, shorter}};
  for (const auto& c : cases) {
    const std::string what = c.cancel ? "cancelled" : "shrunk";
    write_inputs(inputs);
    testing::write_file(output, previous);
    CancelToken cancel;
    int walk_reports = 0;
    bool copying = false;  // the temporary output held media when the walk was stopped
    MP4RepairEngine engine(damaged, reference, output, [&](const std::string& message, double) {
      if (message.find("MB analizados") == std::string::npos || ++walk_reports != 1) return;
      // The copy may go on up to where the walk is by now: it shows in the temporary output.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!copying && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : dir.entries())
          if (name.rfind(".out.mp4.", 0) == 0)
            copying = std::filesystem::file_size(dir.path() / name) > kPayloadStart;
        if (!copying) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (c.cancel) {
        cancel.cancel();
      } else {
        ASSERT_EQ(::truncate(damaged.c_str(), static_cast<off_t>(kDamagedSize - 65536)), 0);
      }
    });
    engine.deep_repair = true;
    engine.cancel_token = &cancel;
    std::string error;
    try {
      engine.repair();
    } catch (const std::exception& e) {
      error = messages::describe_failure(e);
    }
    EXPECT_GE(walk_reports, 1) << what;
    EXPECT_TRUE(copying) << what;
    EXPECT_EQ(error, c.expected) << what;
    EXPECT_EQ(testing::read_file(output), previous) << what;
    EXPECT_EQ(dir.entries(), entries_with_output()) << what;
  }
}

// ---------------------------------------------------------------------------------------------
// A repair in place of a private file leaves it private: an output that replaces a file keeps
// its permission bits; a new output gets the usual mode.
TEST_F(Failures, AnOutputThatReplacesAFileKeepsItsPermissionBits) {
  // The damaged file (its movie box type overwritten) repaired in place.
  ASSERT_EQ(::chmod(damaged.c_str(), 0600), 0);
  const ProcessResult in_place = repair(damaged);
  ASSERT_EQ(in_place.status, 0) << in_place.out << in_place.err;
  struct stat st {};
  ASSERT_EQ(::stat(damaged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const mode_t mask = ::umask(022);
  ::umask(mask);
  testing::write_file(damaged, damaged_bytes);
  const ProcessResult made = repair(output);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// A signal while the output is being written: the command line removes its temporary file and
// ends with the signal's status; the previous content of the output path stays.

// A reference of 2048 video samples of 1 MiB, one per chunk, and a damaged file whose 2 GiB of
// media data are a hole: reference-guided reconstruction copies them (as zeros), which takes long
// enough for the signal to come while the output is written.
class SignalDuringWrite : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string damaged = dir.file("damaged.mp4");
  std::string reference = dir.file("reference.mp4");
  std::string output = dir.file("out.mp4");

  void SetUp() override {
    constexpr std::uint32_t kSampleCount = 2048;
    constexpr std::uint32_t kSampleSize = 1024 * 1024;
    testing::TrakSpec video{.sizes = std::vector<std::uint32_t>(kSampleCount, kSampleSize),
                            .stsc = {{{1, 1, 1}}}};
    for (std::uint64_t k = 0; k < kSampleCount; ++k)
      video.chunk_offsets.push_back(1000 + k * kSampleSize);
    testing::write_file(
        reference, testing::concat({testing::ftyp_isom(), testing::moov({testing::trak(video)})}));
    const Bytes head =
        testing::concat({testing::ftyp_isom(), testing::u32(0), testing::bytes_of("mdat")});
    if (!testing::write_sparse_file(
            damaged, head.size() + std::uint64_t{kSampleCount} * kSampleSize, {{0, head}}))
      GTEST_SKIP() << "the file system keeps no holes";
  }

  bool temp_file_present() const {
    for (const std::string& name : dir.entries())
      if (name.rfind(".out.mp4.", 0) == 0) return true;
    return false;
  }
};

TEST_F(SignalDuringWrite, RemovesTheTemporaryFileAndKeepsThePreviousOutput) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    testing::write_file(output, testing::bytes_of("previous content"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(NORVANTE_BINARY, NORVANTE_BINARY, "--cli", "-c", damaged.c_str(), "-r",
              reference.c_str(), "-o", output.c_str(), nullptr);
      ::_exit(127);
    }
    // The temporary file appears once the output is begun; the signal comes as soon as it is
    // seen. (The deadline only keeps a regression from hanging the suite.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool ended = false;
    while (!temp_file_present() && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_FALSE(ended) << "the repair ended before its output was begun";
    ASSERT_TRUE(temp_file_present()) << "no temporary file appeared";
    ::kill(pid, signal_number);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "out.mp4", "reference.mp4"}))
        << signal_number;
    EXPECT_EQ(testing::read_file(output), testing::bytes_of("previous content"));
  }
}

// SIGKILL cannot be caught: the killed repair leaves its temporary file. The next repair writing
// the same output removes it, since the process its name records is gone; the temporary file of a
// repair still running, and files of any other name, stay.
TEST_F(SignalDuringWrite, ALaterRunRemovesWhatAKilledRunLeft) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(NORVANTE_BINARY, NORVANTE_BINARY, "--cli", "-c", damaged.c_str(), "-r",
            reference.c_str(), "-o", output.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (!temp_file_present() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << "the repair ended before its output";
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(temp_file_present()) << "no temporary file appeared";
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(temp_file_present()) << "a killed process removes nothing";

  // Files that must stay: a temporary file of this test's own (running) process, one of another
  // output, and names that only resemble the naming.
  const std::string live = ".out.mp4." + std::to_string(::getpid()) + "-0-1.tmp";
  const std::vector<std::string> others = {live, ".other.mp4.999999-0-1.tmp",
                                           ".out.mp4.999999-0-1.tmp.keep", ".out.mp4.99x-0-1.tmp",
                                           "out.mp4.999999-0-1.tmp"};
  for (const std::string& name : others)
    testing::write_file(dir.file(name), testing::bytes_of("keep"));
  // A quick repair to the same output: a healthy file as the damaged one is copied.
  const std::string healthy = kSamples + "reference.mp4";
  const testing::ProcessResult run =
      testing::run_process({NORVANTE_BINARY, "--cli", "-c", healthy, "-r", healthy, "-o", output});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> expected = {"damaged.mp4", "out.mp4", "reference.mp4"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> entries = dir.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, expected) << run.out << run.err;
}

}  // namespace
}  // namespace norvante
