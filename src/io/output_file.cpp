#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>

#include "io/file_error.h"
#include "io/input_file.h"

namespace norvante {

namespace {

constexpr std::size_t kCopyBlockSize = 2 * 1024 * 1024;
constexpr int kTempNameAttempts = 16;
// One kernel copy call moves at most this much, so that a short copy is noticed early.
constexpr std::uint64_t kKernelCopyPiece = 1ull << 30;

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
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::string folder = folder_of(final_path);
  std::string name = base_name_of(final_path);
  if (name.size() > 120) name.resize(120);
  return (folder == "/" ? "" : folder) + "/." + name + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + "-" + std::to_string(random() % 1000000000ull) + ".tmp";
}

}  // namespace

OutputFile::OutputFile(std::string final_path) : final_path_(std::move(final_path)) {
  struct stat st {};
  if (::stat(final_path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw FileError(EISDIR, final_path_);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_path_ = temp_name_for(final_path_);
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return;
    if (errno == EINTR || errno == EEXIST) continue;
    // The folder decides whether a file can be made there; report it against the output path.
    throw FileError(errno, final_path_);
  }
  throw FileError(EEXIST, final_path_);
}

OutputFile::~OutputFile() {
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

std::uint64_t OutputFile::copy_from(const InputFile& source, std::uint64_t pos,
                                    std::uint64_t length) {
  std::uint64_t copied = 0;
  while (kernel_copy_ && copied < length) {
    auto in_pos = static_cast<loff_t>(pos + copied);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, kKernelCopyPiece));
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
      kernel_copy_ = false;  // not for this pair of files: blocks from here on
      break;
    }
    if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) throw FileError(errno, final_path_);
    throw FileError(errno, source.path());
  }
  Bytes block(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlockSize, length - copied)));
  while (copied < length) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - copied));
    const std::size_t n = source.read_at(pos + copied, std::span(block).first(want));
    if (n == 0) break;
    write(std::span(block).first(n));
    copied += n;
  }
  return copied;
}

void OutputFile::copy_exact(const InputFile& source, std::uint64_t pos, std::uint64_t length) {
  if (copy_from(source, pos, length) != length) throw FileError::shrank(source.path());
}

void OutputFile::commit() {
  const int fd = fd_;
  fd_ = -1;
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
