// The input files: opened for reading only and read by position (pread), so one file serves
// several streams and the stored payloads of a parsed tree at once.
//
// Thread-safety: an InputFile may be read from several threads; it holds no position of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/byte_source.h"

namespace norvante {

class InputFile final : public ByteSource {
 public:
  // Opening a folder fails like the system's read of it would ("Is a directory: <path>"), and
  // anything else that is not a regular file (a pipe, a device, a socket) with
  // FileError::not_regular. The open itself never waits: a pipe without a writer is refused at
  // once.
  static std::shared_ptr<InputFile> open(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override;
  // Size measured now (fstat).
  std::uint64_t size() const override;
  const std::string& path() const override { return path_; }
  // Holes as the file system reports them (SEEK_DATA); pos where it cannot tell.
  std::uint64_t next_data(std::uint64_t pos) const override;
  // The end of the stretch of data that holds pos (SEEK_HOLE): the next hole or the end of the
  // file; the end of the file where the file system cannot tell.
  std::uint64_t next_hole(std::uint64_t pos) const override;
  int fd() const { return fd_; }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Size of the file at path (stat), or FileError.
std::uint64_t file_size(const std::string& path);
// Whether something exists at path: false when the path names nothing (no such file, or a
// component that is not a folder); FileError for every other reason it cannot be looked at (a loop
// of symbolic links, a folder that cannot be searched), worded by the system.
bool path_exists(const std::string& path);
// Whether two paths name one existing file (the same device and inode, through links of any
// kind); false when either names nothing or cannot be looked at.
bool same_file(const std::string& a, const std::string& b);

}  // namespace norvante
