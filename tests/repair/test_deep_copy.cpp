// The media copy that runs beside the deep walk: what it copies, how it ends, and that its thread
// is always joined and its errors reach the thread that made it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "io/file_error.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "repair/deep/media_copy.h"
#include "repair/errors.h"
#include "repair/rebuilt_file.h"
#include "support/test_support.h"

namespace norvante::testing {
namespace {

using deep::MediaCopy;

// A source of distinct bytes, long enough for several pieces of the copy.
Bytes numbered_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xFF);
  return bytes;
}

class MediaCopyTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kSize = 2 * MediaCopy::kPiece + 12345;
  TempDir dir;
  std::string source_path = dir.file("source.bin");
  std::string output_path = dir.file("out.bin");
  Bytes source_bytes = numbered_bytes(kSize);

  void SetUp() override { write_file(source_path, source_bytes); }
  Bytes slice(std::uint64_t from, std::uint64_t to) const {
    return Bytes(source_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 source_bytes.begin() + static_cast<std::ptrdiff_t>(to));
  }
};

// The copy goes as far as it is allowed, in steps that need not meet its pieces, and finish ends
// it at the end given: at or past it, never short of it.
TEST_F(MediaCopyTest, CopiesWhatIsAllowedAndFinishesAtTheEndGiven) {
  const struct {
    std::uint64_t from;
    std::vector<std::uint64_t> allowed;  // successive allow() ends
    std::uint64_t end;                   // given to finish
  } cases[] = {
      {0, {}, kSize},                                           // all of it at finish
      {100, {1000, 500, MediaCopy::kPiece + 3, kSize}, kSize},  // a lower end is ignored
      {4096, {kSize}, MediaCopy::kPiece},                       // allowed further than the end
      {77, {8 * 1024 * 1024, 9 * 1024 * 1024}, kSize - 1},      // steps smaller than a piece
      {kSize, {kSize}, kSize},                                  // nothing to copy
  };
  for (const auto& c : cases) {
    const std::string what = "from " + std::to_string(c.from) + " to " + std::to_string(c.end);
    const auto source = InputFile::open(source_path);
    OutputFile out(output_path);
    out.write(bytes_of("head"));
    std::uint64_t reached = 0;
    {
      MediaCopy copy(out, *source, c.from);
      for (std::uint64_t end : c.allowed)
        copy.allow(end);
      reached = copy.finish(c.end, nullptr);
    }
    ASSERT_GE(reached, c.end) << what;
    std::uint64_t furthest = c.end;
    for (std::uint64_t end : c.allowed)
      furthest = std::max(furthest, end);
    ASSERT_LE(reached, furthest) << what;
    EXPECT_EQ(out.bytes_written(), 4 + (reached - c.from)) << what;
    out.cut_to(4 + (c.end - c.from));
    out.commit();
    EXPECT_EQ(read_file(output_path), concat({bytes_of("head"), slice(c.from, c.end)})) << what;
  }
}

// Stopped, the copy ends after the piece under way and what it wrote is whole; the output can be
// cut back and written on.
TEST_F(MediaCopyTest, StopEndsTheCopyAtAWholePiece) {
  const auto source = InputFile::open(source_path);
  OutputFile out(output_path);
  std::uint64_t reached = 0;
  {
    MediaCopy copy(out, *source, 0);
    copy.allow(kSize);
    reached = copy.stop();
    EXPECT_EQ(copy.stop(), reached);  // a second stop finds the thread ended
  }
  EXPECT_LE(reached, kSize);
  EXPECT_EQ(out.bytes_written(), reached);
  out.cut_to(0);
  out.write(bytes_of("again"));
  out.commit();
  EXPECT_EQ(read_file(output_path), bytes_of("again"));
}

// A source that shrank under the copy: the error comes out of allow() or finish() on the caller's
// thread, the thread has ended, and the output (never committed) leaves no temporary file.
TEST_F(MediaCopyTest, AnErrorOfTheCopyReachesTheCallerAndNothingStays) {
  const auto source = InputFile::open(source_path);
  ASSERT_EQ(::truncate(source_path.c_str(), MediaCopy::kPiece / 2), 0);
  std::string error;
  {
    OutputFile out(output_path);
    MediaCopy copy(out, *source, 0);
    try {
      copy.allow(kSize);
      copy.finish(kSize, nullptr);
    } catch (const FileError& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "File became shorter while it was being read: " + source_path);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"source.bin"});
}

// What the caller's wait throws (a cancellation) leaves finish after the thread has stopped, and
// the output (never committed) leaves no temporary file.
TEST_F(MediaCopyTest, ACancellationWhileWaitingStopsTheCopy) {
  const auto source = InputFile::open(source_path);
  CancelToken cancel;
  cancel.cancel();
  int waits = 0;
  std::optional<ErrorCode> code;
  {
    OutputFile out(output_path);
    cancel_copies_with(out, &cancel);
    // Nothing allowed before finish: the thread cannot have ended when finish first waits.
    MediaCopy copy(out, *source, 0);
    try {
      copy.finish(kSize, [&](std::uint64_t) {
        ++waits;
        cancel.throw_if_cancelled();
      });
    } catch (const RepairError& e) {
      code = e.code();
    }
    // The thread may have been inside a piece when the cancellation reached it there: that
    // piece's bytes are written but not counted as copied.
    const std::uint64_t stopped = copy.stop();
    EXPECT_LE(stopped, out.bytes_written());
    EXPECT_LE(out.bytes_written(), kSize);
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(code, ErrorCode::kCancelled);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"source.bin"});
}

}  // namespace
}  // namespace norvante::testing
