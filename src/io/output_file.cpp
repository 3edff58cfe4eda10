#include "io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>

#include "io/file_error.h"
#include "io/input_file.h"

namespace norvante {

namespace {

constexpr std::size_t kCopyBlockSize = 1024 * 1024;
constexpr int kTempNameAttempts = 16;
// One kernel copy call moves at most this much, so that a short copy is noticed early and the
// checkpoint runs between pieces.
constexpr std::uint64_t kKernelCopyPiece = OutputFile::kCheckpointBytes;
// Symbolic links followed from an output path at most, as the system's own limit on lookups.
constexpr int kMaxLinkHops = 40;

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

std::string link_target(const std::string& link, const std::string& named) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) throw FileError(errno, named);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  if (!target.empty() && target[0] == '/') return target;
  return folder_of(link) + "/" + target;
}

// The file that an output written to path replaces: path itself, or the end of its chain of
// symbolic links (which need not exist yet). Refuses what is not a regular file.
std::string replaced_file(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // Nothing there yet: the file is made. Any other reason shows when the folder is used.
      if (errno == ENOENT) return current;
      throw FileError(errno, path);
    }
    if (S_ISLNK(st.st_mode)) {
      current = link_target(current, path);
      continue;
    }
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw FileError::not_regular(path);
    return current;
  }
  throw FileError(ELOOP, path);
}

}  // namespace

OutputFile::OutputFile(std::string final_path)
    : final_path_(std::move(final_path)), target_path_(replaced_file(final_path_)) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_path_ = temp_name_for(target_path_);
    // Made and registered as one step for the cleanup handlers.
    const CleanupSignalsBlocked blocked;
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      registration_ = TempFileRegistration(temp_path_);
      return;
    }
    if (errno == EINTR || errno == EEXIST) continue;
    // The folder decides whether a file can be made there; report it against the output path.
    throw FileError(errno, final_path_);
  }
  throw FileError(EEXIST, final_path_);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    remove_temp_file();
  }
}

void OutputFile::remove_temp_file() {
  const CleanupSignalsBlocked blocked;
  ::unlink(temp_path_.c_str());
  registration_.release();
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
  if (!bytes.empty()) ends_in_hole_ = false;
}

void OutputFile::overwrite(std::uint64_t pos, ByteView bytes) {
  if (pos > written_ || bytes.size() > written_ - pos)
    throw std::logic_error("overwrite past the end of the output");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, final_path_);
    }
    done += static_cast<std::size_t>(n);
  }
}

void OutputFile::cut_to(std::uint64_t length) {
  if (length > written_) throw std::logic_error("cut past the end of the output");
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0)
    throw FileError(errno, final_path_);
  written_ = length;
  ends_in_hole_ = false;
}

void OutputFile::skip(std::uint64_t length) {
  if (length == 0) return;
  if (::lseek(fd_, static_cast<off_t>(length), SEEK_CUR) < 0) throw FileError(errno, final_path_);
  written_ += length;
  ends_in_hole_ = true;
}

std::uint64_t OutputFile::copy_from(const InputFile& source, std::uint64_t pos,
                                    std::uint64_t length) {
  std::uint64_t copied = 0;
  if (length > 0) ends_in_hole_ = false;
  // The kernel moves whole pages when the source position and the output position lie at the same
  // place within a page; otherwise every page it moves straddles two, and reading blocks that end
  // on the output's block boundaries and writing them costs less.
  const bool pages_line_up = pos % kPageSize == written_ % kPageSize;
  while (kernel_copy_ && pages_line_up && copied < length) {
    if (copied > 0) checkpoint();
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
  // One block serves every copy of the output: a copy of many short runs does not allocate and
  // clear a block for each.
  const auto block_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlockSize, length - copied));
  if (copy_block_.size() < block_size) copy_block_.resize(block_size);
  const std::span<std::uint8_t> block = std::span(copy_block_).first(block_size);
  std::uint64_t since_checkpoint = 0;
  while (copied < length) {
    if (since_checkpoint >= kCheckpointBytes) {
      checkpoint();
      since_checkpoint = 0;
    }
    // Each block ends where a block of the output ends, so that every write after the first one
    // fills whole pages.
    const std::size_t to_boundary =
        kCopyBlockSize - static_cast<std::size_t>(written_ % kCopyBlockSize);
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>({block.size(), to_boundary, length - copied}));
    const std::size_t n = source.read_at(pos + copied, block.first(want));
    if (n == 0) break;
    write(block.first(n));
    copied += n;
    since_checkpoint += n;
  }
  return copied;
}

void OutputFile::copy_exact(const InputFile& source, std::uint64_t pos, std::uint64_t length) {
  if (copy_from(source, pos, length) != length) throw FileError::shrank(source.path());
}

void OutputFile::copy_exact_keeping_holes(const InputFile& source, std::uint64_t pos,
                                          std::uint64_t length) {
  const std::uint64_t end = pos + length;
  std::uint64_t at = pos;
  while (at < end) {
    checkpoint();
    const std::uint64_t data = std::min(source.next_data(at), end);
    if (data > at) {
      skip(data - at);
      at = data;
      continue;
    }
    const std::uint64_t hole = source.next_hole(at);
    const std::uint64_t data_end = hole > at ? std::min(hole, end) : end;
    copy_exact(source, at, data_end - at);
    at = data_end;
  }
  // A source that ended inside the stretch reported its last part as a hole.
  if (source.size() < end) throw FileError::shrank(source.path());
}

void OutputFile::commit() {
  // A repair cancelled by now writes nothing; the destructor removes the temporary file.
  checkpoint();
  const int fd = fd_;
  fd_ = -1;
  // A file that ends in a hole has its length only once it is extended to it.
  if (ends_in_hole_ && ::ftruncate(fd, static_cast<off_t>(written_)) != 0) {
    const int error = errno;
    ::close(fd);
    remove_temp_file();
    throw FileError(error, final_path_);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    remove_temp_file();
    throw FileError(error, final_path_);
  }
  const CleanupSignalsBlocked blocked;
  if (::rename(temp_path_.c_str(), target_path_.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path_.c_str());
    registration_.release();
    throw FileError(error, final_path_);
  }
  registration_.release();
}

}  // namespace norvante
