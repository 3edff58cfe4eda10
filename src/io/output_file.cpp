#include "io/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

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

constexpr std::size_t kMaxNamePart = 120;
constexpr char kTempSuffix[] = ".tmp";
// The permission bits an output that replaces a file takes over from it.
constexpr mode_t kPermissionBits = 0777;

// The hidden name every temporary file of an output begins with: "." and the output's name (its
// first kMaxNamePart bytes), then ".".
std::string temp_prefix_for(const std::string& final_path) {
  std::string name = base_name_of(final_path);
  if (name.size() > kMaxNamePart) name.resize(kMaxNamePart);
  return "." + name + ".";
}

std::string in_folder(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

// A name no other writer picks: process, a per-process counter and a random tag.
std::string temp_name_for(const std::string& final_path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return in_folder(folder_of(final_path), temp_prefix_for(final_path) + std::to_string(::getpid()) +
                                              "-" + std::to_string(counter++) + "-" +
                                              std::to_string(random() % 1000000000ull) +
                                              kTempSuffix);
}

// Digits only, at least one: the value, or none (also when it overflows).
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The process that made a file of exactly the temporary-file naming of this output ("." name "."
// pid "-" counter "-" tag ".tmp"), or none for any other name.
std::optional<pid_t> temp_file_owner(std::string_view entry, const std::string& prefix) {
  const std::string_view suffix = kTempSuffix;
  if (entry.size() <= prefix.size() + suffix.size() || entry.substr(0, prefix.size()) != prefix ||
      entry.substr(entry.size() - suffix.size()) != suffix)
    return std::nullopt;
  std::string_view rest = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
  std::optional<std::uint64_t> fields[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dash = i < 2 ? rest.find('-') : rest.size();
    if (dash == std::string_view::npos) return std::nullopt;
    fields[i] = decimal(rest.substr(0, dash));
    if (!fields[i]) return std::nullopt;
    rest = dash < rest.size() ? rest.substr(dash + 1) : std::string_view{};
  }
  if (*fields[0] == 0 || *fields[0] > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*fields[0]);
}

// Removes what earlier runs writing this output left behind when a signal no handler can catch
// (SIGKILL) ended them: files in the output's folder of exactly this output's temporary-file
// naming, regular and owned by this user, whose recorded process no longer exists. Nothing else is
// touched, and a file whose process still runs (or cannot be asked about) stays.
void remove_stale_temp_files(const std::string& target_path) {
  const std::string folder = folder_of(target_path);
  const std::string prefix = temp_prefix_for(target_path);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const auto owner = temp_file_owner(entry->d_name, prefix);
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    const std::string path = in_folder(folder, entry->d_name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlink(path.c_str());
  }
  ::closedir(dir);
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
  remove_stale_temp_files(target_path_);
  // An output that replaces a file keeps that file's permission bits (a private file stays
  // private); a new one gets the usual mode.
  struct stat replaced {};
  const bool replaces = ::stat(target_path_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode);
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp_path_ = temp_name_for(target_path_);
    // Made and registered as one step for the cleanup handlers.
    const CleanupSignalsBlocked blocked;
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      registration_ = TempFileRegistration(temp_path_);
      // A file system without permission bits keeps its own; the output is written all the same.
      if (replaces) (void)::fchmod(fd_, replaced.st_mode & kPermissionBits);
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
    auto in_pos = static_cast<loff_t>(pos + copied);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, kKernelCopyPiece));
    const ssize_t n = ::copy_file_range(source.fd(), &in_pos, fd_, nullptr, want, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      written_ += static_cast<std::uint64_t>(n);
      this->copied(static_cast<std::uint64_t>(n));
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
  while (copied < length) {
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
    this->copied(n);
  }
  return copied;
}

void OutputFile::copied(std::uint64_t n) {
  unchecked_ += n;
  if (unchecked_ < kCheckpointBytes) return;
  unchecked_ = 0;
  write_back();
  if (progress_) progress_(written_);
  checkpoint();
}

void OutputFile::write_back() {
  // Advice only: a file system that cannot do it (EINVAL, ESPIPE) still gets the data on close.
  if (written_ > written_back_) {
    ::sync_file_range(fd_, static_cast<off64_t>(written_back_),
                      static_cast<off64_t>(written_ - written_back_), SYNC_FILE_RANGE_WRITE);
  }
  if (written_back_ > reached_device_) {
    ::sync_file_range(
        fd_, static_cast<off64_t>(reached_device_),
        static_cast<off64_t>(written_back_ - reached_device_),
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  reached_device_ = written_back_;
  written_back_ = written_;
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
  // The last pieces reach the device here, where a cancellation can still stop the output.
  write_back();
  write_back();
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
  // Closing may have waited for the device; a cancellation meanwhile still keeps the output from
  // replacing anything.
  try {
    checkpoint();
  } catch (...) {
    remove_temp_file();
    throw;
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
