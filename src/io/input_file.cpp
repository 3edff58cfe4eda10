#include "io/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "io/file_error.h"

namespace norvante {

namespace {

std::size_t pread_some(int fd, const std::string& path, std::uint64_t pos,
                       std::span<std::uint8_t> dst) {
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
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw FileError(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw FileError(error, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw FileError(EISDIR, path);
  }
  return std::shared_ptr<InputFile>(new InputFile(fd, path));
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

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

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FileError(errno, path);
  if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
  return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace norvante
