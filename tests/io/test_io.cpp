// Files: what the inputs and outputs accept (regular files only, links followed, pipes refused at
// once), holes seen and kept, runs of zeros measured, small reads through a probe, and temporary
// files that neither a failure nor a signal leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>

#include "io/file_error.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/probe_reader.h"
#include "io/temp_files.h"
#include "io/zeros.h"
#include "support/test_support.h"

namespace norvante {
namespace {

using testing::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------------------------------------
TEST(ZeroRuns, LengthOfTheLeadingRunWhereverItEnds) {
  // Runs ending inside the word-by-word head, at and around block edges, far into the data, and
  // never (all zeros); each against a plain count.
  const std::size_t size = 3 * 4096 + 200;
  for (const std::size_t first_nonzero :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{63},
        std::size_t{64}, std::size_t{65}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
        std::size_t{4096 + 64}, std::size_t{3 * 4096 + 199}, size}) {
    for (const std::uint8_t value : {std::uint8_t{1}, std::uint8_t{0x80}}) {
      Bytes data(size, 0);
      if (first_nonzero < size) data[first_nonzero] = value;
      // Bytes after the first non-zero one do not matter.
      for (std::size_t i = first_nonzero + 1; i < size; i += 3)
        data[i] = 0x55;
      EXPECT_EQ(zero_run_length(data.data(), data.size()), first_nonzero)
          << first_nonzero << " " << int{value};
      // A shorter view ends the run at its own end.
      const std::size_t view = std::min<std::size_t>(size, 4100);
      EXPECT_EQ(zero_run_length(data.data(), view), std::min(first_nonzero, view));
    }
  }
  EXPECT_EQ(zero_run_length(nullptr, 0), 0u);
}

// ---------------------------------------------------------------------------------------------
TEST(OutputCopy, CopiesAreExactWhateverTheSourceAndOutputPositions) {
  // Positions in the same place within a page go through the kernel, the others through blocks
  // cut at the output's block boundaries; both must give the source's bytes in order, and a copy
  // that asks for more than the source holds gives what is there.
  TempDir dir;
  const std::string source_path = dir.file("source.bin");
  Bytes source_bytes(3 * kMiB + 123);
  std::mt19937 random(5);
  for (auto& byte : source_bytes)
    byte = static_cast<std::uint8_t>(random());
  testing::write_file(source_path, source_bytes);
  const auto source = InputFile::open(source_path);
  struct Case {
    std::size_t head;  // bytes written before the copy
    std::uint64_t pos;
    std::uint64_t length;
  };
  const std::uint64_t size = source_bytes.size();
  for (const Case& c :
       {Case{0, 0, size}, Case{48, 48, size - 48}, Case{4096 + 48, 48, 2 * kMiB},
        Case{1000, 48, size - 48}, Case{1, 0, size}, Case{kMiB - 1, 4095, 5}, Case{7, 100, size}}) {
    SCOPED_TRACE(::testing::Message() << "head " << c.head << " pos " << c.pos);
    const std::string out_path = dir.file("copy.bin");
    const std::uint64_t expected = std::min(c.length, size - c.pos);
    {
      OutputFile out(out_path);
      out.write(Bytes(c.head, 0xEE));
      EXPECT_EQ(out.copy_from(*source, c.pos, c.length), expected);
      EXPECT_EQ(out.bytes_written(), c.head + expected);
      out.commit();
    }
    Bytes want(c.head, 0xEE);
    want.insert(want.end(), source_bytes.begin() + static_cast<std::ptrdiff_t>(c.pos),
                source_bytes.begin() + static_cast<std::ptrdiff_t>(c.pos + expected));
    EXPECT_TRUE(testing::read_file(out_path) == want);
  }
}

TEST(ProbeReader, ServesSmallReadsFromOneWindowAndRereadsOnlyWhereNeeded) {
  Bytes data(100000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 13);
  const MemorySource source(data);
  ProbeReader probe(source);
  std::size_t got = 0;
  const std::uint8_t* p = probe.at(1000, 5, got);
  ASSERT_EQ(got, 5u);
  EXPECT_TRUE(std::equal(p, p + 5, data.begin() + 1000));
  const std::uint64_t after_first = probe.bytes_read();
  EXPECT_EQ(after_first, ProbeReader::kWindowSize);
  p = probe.at(1000 + 100, 6, got);  // inside the window: no read
  EXPECT_TRUE(std::equal(p, p + 6, data.begin() + 1100));
  EXPECT_EQ(probe.bytes_read(), after_first);
  p = probe.at(90000, 6, got);  // far away: one more window
  EXPECT_TRUE(std::equal(p, p + 6, data.begin() + 90000));
  EXPECT_EQ(probe.bytes_read(), 2 * after_first);
  p = probe.at(data.size() - 3, 6, got);  // the end of the source
  EXPECT_EQ(got, 3u);
  probe.at(data.size() + 10, 6, got);
  EXPECT_EQ(got, 0u);
}

// ---------------------------------------------------------------------------------------------
// A file of size bytes that holds data only in the given stretches (each filled with its index +
// 1), the rest left as holes.
void write_sparse(const std::string& path, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& stretches) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const Bytes bytes(stretches[i].second, static_cast<std::uint8_t>(i + 1));
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(stretches[i].first)),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

class Holes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_sparse(sparse, 256 * kMiB, {{0, 8192}, {128 * kMiB, 8192}});
    file = InputFile::open(sparse);
    if (file->next_data(8192) == 8192) GTEST_SKIP() << "the file system reports no holes";
  }
  TempDir dir;
  std::string sparse = dir.file("sparse.bin");
  std::shared_ptr<InputFile> file;
};

TEST_F(Holes, DataAndHolesAreReportedAsTheFileSystemKeepsThem) {
  EXPECT_EQ(file->next_data(0), 0u);
  EXPECT_EQ(file->next_data(100), 100u);
  EXPECT_EQ(file->next_data(8192), 128 * kMiB);
  EXPECT_EQ(file->next_data(128 * kMiB + 8192), 256 * kMiB);  // the rest is a hole
  EXPECT_EQ(file->next_data(300 * kMiB), 300 * kMiB);
  EXPECT_EQ(file->next_hole(0), 8192u);
  EXPECT_EQ(file->next_hole(128 * kMiB), 128 * kMiB + 8192);
  EXPECT_EQ(file->next_hole(64 * kMiB), 64 * kMiB);  // inside a hole: the hole is there
  EXPECT_EQ(file->next_hole(256 * kMiB), 256 * kMiB);
  // Bytes in memory know of no hole.
  const Bytes zeros(4096, 0);
  EXPECT_EQ(MemorySource(zeros).next_data(10), 10u);
}

TEST_F(Holes, CopyKeepingHolesWritesOnlyTheData) {
  const std::string out_path = dir.file("copy.bin");
  {
    OutputFile out(out_path);
    out.write(testing::bytes_of("head"));
    out.copy_exact_keeping_holes(*file, 4096, 256 * kMiB - 4096);
    out.commit();
  }
  EXPECT_EQ(std::filesystem::file_size(out_path), 4 + 256 * kMiB - 4096);
  EXPECT_LT(allocated_bytes(out_path), 4 * kMiB);
  const auto copy = InputFile::open(out_path);
  Bytes got(8192);
  copy->read_exact(4, std::span(got).first(4096));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4096), Bytes(4096, 1));
  copy->read_exact(4 + 128 * kMiB - 4096, got);
  EXPECT_EQ(got, Bytes(8192, 2));
  copy->read_exact(4 + 64 * kMiB, std::span(got).first(16));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Bytes(16, 0));
}

TEST_F(Holes, CopyKeepingHolesOfASourceThatShrankIsAnError) {
  OutputFile out(dir.file("copy.bin"));
  ASSERT_EQ(::truncate(sparse.c_str(), static_cast<off_t>(64 * kMiB)), 0);
  try {
    out.copy_exact_keeping_holes(*file, 0, 256 * kMiB);
    FAIL() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind(), FileError::Kind::kShrank);
  }
}

TEST_F(Holes, ACheckpointEndsALongCopyBetweenItsPieces) {
  // Every copy calls the checkpoint between pieces: the one that throws ends the copy, and the
  // temporary file goes with the output.
  for (const bool keeping_holes : {false, true}) {
    int calls = 0;
    {
      OutputFile out(dir.file("copy.bin"));
      out.set_checkpoint([&] {
        if (++calls == 2) throw std::runtime_error("stop");
      });
      const std::uint64_t length = 128 * kMiB + 8192;
      EXPECT_THROW(keeping_holes ? out.copy_exact_keeping_holes(*file, 0, length)
                                 : out.copy_exact(*file, 0, length),
                   std::runtime_error);
      EXPECT_LT(out.bytes_written(), length);
    }
    EXPECT_EQ(calls, 2) << keeping_holes;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"sparse.bin"}) << keeping_holes;
  }
}

TEST_F(Holes, ALongCopyReportsItsBytesAsItGoes) {
  // Reports come with the checkpoints, counted over all the copies into the output: many short
  // copies report as one long one does.
  for (const std::uint64_t piece : {40 * kMiB, std::uint64_t{64 * 1024}}) {
    OutputFile out(dir.file("copy.bin"));
    std::vector<std::uint64_t> reported;
    out.set_progress([&](std::uint64_t written) { reported.push_back(written); });
    for (std::uint64_t at = 0; at < 40 * kMiB; at += piece)
      out.copy_exact(*file, at, piece);
    ASSERT_EQ(reported.size(), 40 * kMiB / OutputFile::kCheckpointBytes) << piece;
    for (std::size_t i = 0; i < reported.size(); ++i)
      EXPECT_EQ(reported[i], (i + 1) * OutputFile::kCheckpointBytes) << piece;
  }
}

TEST_F(Holes, ACheckpointThatThrowsWhileCommittingKeepsWhatWasAtTheOutputPath) {
  // The checkpoint runs again after the data has reached the device and after the file is closed
  // (which may wait for a slow card): a cancellation meanwhile still leaves the old file.
  const std::string target = dir.file("out.mp4");
  for (int throwing_call = 1; throwing_call <= 3; ++throwing_call) {
    testing::write_file(target, testing::bytes_of("a good repair"));
    int calls = 0;
    {
      OutputFile out(target);
      out.write(testing::bytes_of("a newer output"));
      out.set_checkpoint([&] {
        if (++calls == throwing_call) throw std::runtime_error("cancelled");
      });
      EXPECT_THROW(out.commit(), std::runtime_error) << throwing_call;
    }
    EXPECT_EQ(testing::read_file(target), testing::bytes_of("a good repair")) << throwing_call;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.mp4", "sparse.bin"})) << throwing_call;
  }
}

// ---------------------------------------------------------------------------------------------
// Special files made in a temporary folder: a character device like the null device, a pipe, a
// socket.
class SpecialFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string device = dir.file("null-device");
  std::string fifo = dir.file("fifo");
  std::string socket_path = dir.file("socket");
  std::string regular = dir.file("regular.mp4");
  std::vector<std::string> specials;

  void SetUp() override {
    testing::write_file(regular, testing::bytes_of("regular content"));
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) specials.push_back(device);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    specials.push_back(fifo);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      specials.push_back(socket_path);
    if (s >= 0) ::close(s);
  }
  static bool is_regular(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
};

TEST_F(SpecialFiles, InputsThatAreNoRegularFileAreRefusedAtOnce) {
  // A pipe without a writer would block an ordinary open for ever. (A socket cannot be opened at
  // all; the system says why.)
  for (const std::string& path : specials) {
    if (path == socket_path) {
      EXPECT_THROW(InputFile::open(path), FileError);
      continue;
    }
    try {
      InputFile::open(path);
      ADD_FAILURE() << path << ": opened";
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind(), FileError::Kind::kNotRegular) << path;
      EXPECT_EQ(std::string(error.what()), "Is not a regular file: " + path);
    }
  }
  try {
    InputFile::open(dir.path().string());
    ADD_FAILURE() << "a folder opened";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "Is a directory: " + dir.path().string());
  }
}

TEST_F(SpecialFiles, OutputsThatAreNoRegularFileAreNeverReplaced) {
  std::vector<std::string> refused = specials;
  // A link to a special file is refused as the file itself.
  const std::string link_to_fifo = dir.file("link-to-fifo");
  std::filesystem::create_symlink(fifo, link_to_fifo);
  refused.push_back(link_to_fifo);
  for (const std::string& path : refused) {
    const auto before = std::filesystem::symlink_status(path).type();
    try {
      OutputFile out(path);
      ADD_FAILURE() << path << ": accepted";
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind(), FileError::Kind::kNotRegular) << path;
      EXPECT_EQ(std::string(error.what()), "Is not a regular file: " + path);
    }
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << path;
  }
  try {
    OutputFile out(dir.path().string());
    ADD_FAILURE() << "a folder accepted";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), "Is a directory: " + dir.path().string());
  }
  EXPECT_FALSE(is_regular(fifo));
}

TEST_F(SpecialFiles, OutputThroughSymbolicLinksIsWrittenWhereTheyLead) {
  // An absolute link, a relative one, a chain, and a link whose target does not exist yet: the
  // target is written and every link stays.
  std::filesystem::create_directory(dir.file("sub"));
  const std::string target_in_sub = dir.file("sub/target.mp4");
  testing::write_file(target_in_sub, testing::bytes_of("old"));
  const std::string absolute = dir.file("absolute-link");
  std::filesystem::create_symlink(regular, absolute);
  const std::string relative = dir.file("relative-link");
  std::filesystem::create_symlink("sub/target.mp4", relative);
  const std::string chain = dir.file("chain-link");
  std::filesystem::create_symlink("relative-link", chain);
  const std::string dangling = dir.file("dangling-link");
  std::filesystem::create_symlink("sub/new.mp4", dangling);
  const struct {
    std::string link;
    std::string target;
  } cases[] = {{absolute, regular},
               {relative, target_in_sub},
               {chain, target_in_sub},
               {dangling, dir.file("sub/new.mp4")}};
  for (const auto& c : cases) {
    const Bytes content = testing::bytes_of("repaired through " + c.link);
    OutputFile out(c.link);
    EXPECT_EQ(out.target_path(), c.target) << c.link;
    out.write(content);
    out.commit();
    EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << c.link;
    EXPECT_TRUE(is_regular(c.target)) << c.link;
    EXPECT_EQ(testing::read_file(c.target), content) << c.link;
  }
  // No temporary file is left in either folder.
  std::vector<std::string> in_sub;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "sub"))
    in_sub.push_back(entry.path().filename().string());
  std::sort(in_sub.begin(), in_sub.end());
  EXPECT_EQ(in_sub, (std::vector<std::string>{"new.mp4", "target.mp4"}));
}

TEST_F(SpecialFiles, LinkLoopsAreReportedAsTheSystemWordsThem) {
  const std::string a = dir.file("loop-a");
  const std::string b = dir.file("loop-b");
  std::filesystem::create_symlink(b, a);
  std::filesystem::create_symlink(a, b);
  const std::string too_many = "Too many levels of symbolic links: " + a;
  try {
    OutputFile out(a);
    ADD_FAILURE() << "accepted";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), too_many);
  }
  try {
    InputFile::open(a);
    ADD_FAILURE() << "opened";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), too_many);
  }
  try {
    path_exists(a);
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(std::string(error.what()), too_many);
  }
  EXPECT_FALSE(path_exists(dir.file("missing")));
  EXPECT_FALSE(path_exists(regular + "/inside-a-file"));
  EXPECT_TRUE(path_exists(regular));
}

TEST_F(SpecialFiles, SameFileIsTheSameDeviceAndInode) {
  const std::string hard = dir.file("hard-link");
  ASSERT_EQ(::link(regular.c_str(), hard.c_str()), 0);
  const std::string soft = dir.file("soft-link");
  std::filesystem::create_symlink(regular, soft);
  const std::string copy = dir.file("copy.mp4");
  std::filesystem::copy_file(regular, copy);
  EXPECT_TRUE(same_file(regular, regular));
  EXPECT_TRUE(same_file(hard, regular));
  EXPECT_TRUE(same_file(soft, regular));
  EXPECT_TRUE(same_file(dir.path().string() + "/./regular.mp4", regular));
  EXPECT_FALSE(same_file(copy, regular));
  EXPECT_FALSE(same_file(dir.file("missing"), regular));
}

// ---------------------------------------------------------------------------------------------
// A signal that ends the process while an output is being written: a child makes an output, writes
// to it, and is ended by the signal; its temporary file must be gone and the previous content of
// the output path untouched.
TEST(TempFileCleanup, CleanupSignalsRemoveTheTemporaryFileAndEndTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    const std::string output = dir.file("out.mp4");
    testing::write_file(output, testing::bytes_of("previous content"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_temp_file_cleanup();
      OutputFile out(output);
      out.write(Bytes(1 << 16, 7));
      ::raise(signal_number);
      ::_exit(0);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << signal_number;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.mp4"}) << signal_number;
    EXPECT_EQ(testing::read_file(output), testing::bytes_of("previous content"));
  }
}

TEST(TempFileCleanup, TheTableFreesItsSlotsAndRegistersNoOverlongPath) {
  // Far more registrations over time than the table has slots: each release frees its slot.
  for (int i = 0; i < 1000; ++i) {
    TempFileRegistration registration("/tmp/.out.mp4." + std::to_string(i) + ".tmp");
    EXPECT_TRUE(registration.registered()) << i;
  }
  EXPECT_FALSE(TempFileRegistration(std::string(5000, 'a')).registered());
  TempFileRegistration moved("/tmp/.moved.tmp");
  TempFileRegistration taken(std::move(moved));
  EXPECT_TRUE(taken.registered());
  EXPECT_FALSE(moved.registered());  // NOLINT: the moved-from state is what is tested
}

}  // namespace
}  // namespace norvante
