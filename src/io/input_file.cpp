/*
 * Opens a regular file once and answers reads, size and hole queries through that one descriptor,
 * which the destructor closes. Reads go through pread, so the file offset that lseek moves in the
 * hole queries does not disturb them. The path functions at the end use stat, which follows
 * symbolic links, and keep nothing open.
 */
#include "io/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "io/file_error.h"

namespace norvante {

namespace {

constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::size_t pread_some(int fd, const std::string& path, std::uint64_t pos,
                       std::span<std::uint8_t> dst) {
  // A position beyond off_t would turn negative in the cast below; no file reaches that far, so it
  // reads as the end.
  if (dst.empty() || pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  while (true) {
    const ssize_t n = ::pread(fd, dst.data(), dst.size(), static_cast<off_t>(pos));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw FileError(errno, path);
  }
}

}  // namespace

std::shared_ptr<InputFile> InputFile::open(const std::string& path) {
  int fd = -1;
  // Without O_NONBLOCK, opening a pipe waits for a writer that may never come.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileError(errno, path);
  // The FileError argument is built from errno before this runs, so close cannot overwrite the
  // reason.
  const auto fail = [&](const FileError& error) {
    ::close(fd);
    throw error;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(FileError(errno, path));
  if (S_ISDIR(st.st_mode)) fail(FileError(EISDIR, path));
  if (!S_ISREG(st.st_mode)) fail(FileError::not_regular(path));
  const int flags = ::fcntl(fd, F_GETFL);
  // The flag served only the open; the other status flags are kept as they were.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(FileError(errno, path));
  return std::shared_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const {
  std::size_t got = 0;
  while (got < dst.size()) {
    const std::size_t n = pread_some(fd_, path_, pos + got, dst.subspan(got));
    // A short pread is followed by another; only zero, the end of the file, stops the loop early.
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

std::uint64_t InputFile::next_data(std::uint64_t pos) const {
  if (pos > kMaxOffset) return pos;
  const off_t at = ::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
  if (at >= 0) return std::max(pos, static_cast<std::uint64_t>(at));
  // ENXIO: no data at or after pos. Any other error: the file system cannot tell.
  if (errno == ENXIO) return std::max(pos, size());
  return pos;
}

std::uint64_t InputFile::next_hole(std::uint64_t pos) const {
  const std::uint64_t end = size();
  // SEEK_HOLE fails at or past the end, and the fallback below would then return a position before
  // pos.
  if (pos >= end) return pos;
  const off_t at = ::lseek(fd_, static_cast<off_t>(pos), SEEK_HOLE);
  if (at < 0) return end;
  // The file may have changed size since end was measured, so the answer is held between pos and
  // end.
  return std::clamp(static_cast<std::uint64_t>(at), pos, end);
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(errno, path);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
  return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw FileError(errno, path);
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace norvante
