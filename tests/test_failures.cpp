// Failures of the platform while a repair runs: outputs that cannot be made, a disk that fills up,
// outputs that name an input, inputs that vanish between the steps of a repair. Each ends with a
// clear message or a correct file; no temporary file stays behind, the previous content of the
// output path survives a failure, and the inputs never change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mp4_repair.h"
#include "test_support.h"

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

TEST_F(Failures, OutputNamingAnInputReplacesItOnlyWithTheCompleteResult) {
  const Bytes original = testing::read_file(kSamples + "overwritten_moov_original.mp4");
  ProcessResult run = repair(damaged);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::read_file(damaged), original);

  testing::write_file(damaged, damaged_bytes);
  run = repair(reference);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::read_file(reference), original);
  EXPECT_EQ(testing::read_file(damaged), damaged_bytes);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"damaged.mp4", "reference.mp4"}));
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
      EXPECT_EQ(error.what(), c.expected) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(output)) << c.what;
    EXPECT_EQ(dir.entries().size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace norvante
