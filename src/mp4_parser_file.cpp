// Files: positioned reads of the inputs and the output written through a temporary file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "mp4_parser.h"

namespace norvante {

namespace {

// Reads inputs at explicit positions and builds the output beside its destination under a
// temporary name. Input reads share one retrying pread helper, so a descriptor's own offset plays
// no part; a stream adds a cursor on top, optionally through a four-byte overlay. Output bytes go
// to the temporary file in call order, either by write or by a copy from an input. The destination
// path changes only in commit, which must come last; destroying the object before that discards
// the temporary file. Failed system calls that are not retried mostly surface as FileError with
// the path concerned.
constexpr std::size_t kCopyBlockSize = 2 * 1024 * 1024;
constexpr int kTempNameAttempts = 16;

// "clip.mp4" gives ".", "/clip.mp4" gives "/", and "/a/clip.mp4" gives "/a".
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name no other writer picks: process, a per-process counter and a random tag.
std::string temp_name_for(const std::string& final_path) {
  // The counter is shared by all threads and so atomic, while each thread owns its generator and
  // needs no lock.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::string folder = folder_of(final_path);
  std::string name = base_name_of(final_path);
  // Shortening keeps a long output name from pushing the temporary one, with its added parts, past
  // the file system's name limit.
  if (name.size() > 120) name.resize(120);
  // Staying in the output's folder keeps the later rename within one directory. For "/a/b.mp4" the
  // result looks like "/a/.b.mp4.812-0-55.tmp"; the root folder is dropped to avoid a double
  // slash.
  return (folder == "/" ? "" : folder) + "/." + name + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random() % 1000000000ull) + ".tmp";
}

std::size_t pread_some(int fd, const std::string& path, std::uint64_t pos,
                       std::span<std::uint8_t> dst) {
  // A position that off_t cannot hold counts as past the end, since the cast below would turn it
  // negative.
  if (dst.empty() || pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  while (true) {
    const ssize_t n = ::pread(fd, dst.data(), dst.size(), static_cast<off_t>(pos));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw FileError(errno, path);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
std::shared_ptr<InputFile> InputFile::open(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileError(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw FileError(error, path);
  }
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw FileError(EISDIR, path);
  }
  return std::shared_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Repeats short reads until dst is full, so a result below dst.size() means the file ended there.
std::size_t InputFile::read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const {
  std::size_t got = 0;
  while (got < dst.size()) {
    const std::size_t n = pread_some(fd_, path_, pos + got, dst.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw FileError(errno, path_);
  return static_cast<std::uint64_t>(st.st_size);
}

// ---------------------------------------------------------------------------------------------
namespace {

// An InputFile seen through a four-byte patch.
class PatchedSource final : public PayloadSource {
 public:
  PatchedSource(std::shared_ptr<const InputFile> file, BytePatch patch)
      : file_(std::move(file)), patch_(patch) {}

  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override {
    const std::size_t n = file_->read_at(pos, dst);
    for (std::size_t i = 0; i < patch_.bytes.size(); ++i) {
      const std::uint64_t at = patch_.pos + i;
      // The first test keeps the unsigned subtraction from wrapping, and the second leaves bytes
      // beyond the n read alone. With a patch at 100 and a read from 102, patch bytes 2 and 3 land
      // in dst[0] and dst[1].
      if (at >= pos && at - pos < n) dst[static_cast<std::size_t>(at - pos)] = patch_.bytes[i];
    }
    return n;
  }
  std::uint64_t size() const override { return file_->size(); }
  const std::string& path() const override { return file_->path(); }

 private:
  std::shared_ptr<const InputFile> file_;
  BytePatch patch_;
};

}  // namespace

FileStream::FileStream(std::shared_ptr<const InputFile> file, std::optional<BytePatch> patch) {
  // Must precede the moves below, which empty the pointer. The size stays fixed for the stream's
  // life, even if the file grows.
  size_ = file->size();
  if (patch) {
    source_ = std::make_shared<PatchedSource>(std::move(file), *patch);
  } else {
    source_ = std::move(file);
  }
}

std::size_t FileStream::read(std::span<std::uint8_t> dst) {
  if (pos_ >= size_) return 0;
  // At position 90 of 100, a 32-byte request is cut to 10.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), size_ - pos_));
  const std::size_t n = source_->read_at(pos_, dst.first(want));
  pos_ += n;
  return n;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(errno, path);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
  return static_cast<std::uint64_t>(st.st_size);
}

// False for any stat failure, so a dangling link or an unsearchable folder also counts as absent.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------------
OutputFile::OutputFile(std::string final_path) : final_path_(std::move(final_path)) {
  struct stat st {};
  // Refused before any data is written, as the final rename could not replace a directory. A
  // failing stat is ignored because the output normally does not exist yet.
  if (::stat(final_path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw FileError(EISDIR, final_path_);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_path_ = temp_name_for(final_path_);
    // O_EXCL makes an existing name fail with EEXIST instead of being overwritten; the next
    // attempt then draws a new name.
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno == EINTR || errno == EEXIST) continue;
    // The folder decides whether a file can be made there; report it against the output path.
    throw FileError(errno, final_path_);
  }
  throw FileError(EEXIST, final_path_);
}

OutputFile::~OutputFile() {
  // An open descriptor means commit was not reached, for example after an exception, so the
  // partial file is removed.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_path_.c_str());
  }
}

void OutputFile::write(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, final_path_);
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
}

// Returns the bytes copied, which is less than length when the source ends early; the caller has
// to compare.
std::uint64_t OutputFile::copy_from(const InputFile& source, std::uint64_t pos,
                                    std::uint64_t length) {
  std::uint64_t copied = 0;
  while (kernel_copy_ && copied < length) {
    auto in_pos = static_cast<loff_t>(pos + copied);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, 1ull << 30));
    // The source is read at in_pos without moving its offset, while the null output position
    // appends at fd_'s current offset, in sequence with write().
    const ssize_t n = ::copy_file_range(source.fd(), &in_pos, fd_, nullptr, want, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;  // the source ends here
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF || errno == ETXTBSY || errno == EPERM) {
      // Remembered in the object, so later calls skip the kernel attempt too. Bytes already copied
      // stay counted, and the loop below resumes after them.
      kernel_copy_ = false;  // not for this pair of files: blocks from here on
      break;
    }
    if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) throw FileError(errno, final_path_);
    throw FileError(errno, source.path());
  }
  // Empty when the kernel loop copied everything, and then the loop below does not run.
  Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlockSize, length - copied)));
  while (copied < length) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - copied));
    const std::size_t n = source.read_at(pos + copied, std::span(block).first(want));
    if (n == 0) break;
    // write() advances written_ itself, so only copied is updated here.
    write(std::span(block).first(n));
    copied += n;
  }
  return copied;
}

void OutputFile::commit() {
  const int fd = fd_;
  // Cleared before closing so that the destructor neither closes the descriptor again nor unlinks
  // the file after a successful rename.
  fd_ = -1;
  // A delayed write error can first appear at close, so it is checked before the rename replaces
  // an existing output.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_path_.c_str());
    throw FileError(error, final_path_);
  }
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path_.c_str());
    throw FileError(error, final_path_);
  }
}

}  // namespace norvante
