// The output file: written into a new temporary file in the output's folder and renamed onto the
// output path by commit(). Destroyed without commit, it removes the temporary file, so whatever
// was at the output path stays as it was.
//
// Thread-safety: an OutputFile belongs to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "io/bytes.h"

namespace norvante {

class InputFile;

class OutputFile {
 public:
  explicit OutputFile(std::string final_path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(ByteView bytes);
  // Copies up to length bytes of source from pos and returns how many it copied: fewer only when
  // the source ends first. Streams through the kernel (copy_file_range) or 2 MiB blocks.
  std::uint64_t copy_from(const InputFile& source, std::uint64_t pos, std::uint64_t length);
  // Copies exactly length bytes that the source is known to hold; a source that ends first has
  // shrunk since it was measured (FileError::shrank).
  void copy_exact(const InputFile& source, std::uint64_t pos, std::uint64_t length);
  std::uint64_t bytes_written() const { return written_; }
  void commit();

  const std::string& path() const { return final_path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  std::string final_path_;
  std::string temp_path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool kernel_copy_ = true;
};

}  // namespace norvante
