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
  // Opening a folder fails like the system's read of it would ("Is a directory: <path>").
  static std::shared_ptr<InputFile> open(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::size_t read_at(std::uint64_t pos, std::span<std::uint8_t> dst) const override;
  // Size measured now (fstat).
  std::uint64_t size() const override;
  const std::string& path() const override { return path_; }
  int fd() const { return fd_; }

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Size of the file at path (stat), or FileError.
std::uint64_t file_size(const std::string& path);
bool path_exists(const std::string& path);

}  // namespace norvante
