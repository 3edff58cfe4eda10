// The output file: written into a new temporary file in the output's folder and renamed onto the
// output path by commit(). Destroyed without commit, it removes the temporary file, so whatever
// was at the output path stays as it was; a cleanup signal removes it too (temp_files.h).
//
// Only a regular file is ever replaced: an output path naming a device, a pipe or a socket is
// refused (FileError::not_regular), a folder with the system's "Is a directory". An output path
// that is a symbolic link is written where the link leads: the temporary file is made in the
// target's folder and renamed onto the target, and the link stays.
//
// Thread-safety: an OutputFile belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "io/bytes.h"
#include "io/temp_files.h"

namespace norvante {

class InputFile;

class OutputFile {
 public:
  explicit OutputFile(std::string final_path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Called between the pieces of every copy (at most kCheckpointBytes of copies apart, counted
  // over all the copies into the output) and around the last steps of commit: a long copy, and
  // the output, end with whatever the checkpoint throws, a cancellation for instance.
  static constexpr std::uint64_t kCheckpointBytes = 16ull * 1024 * 1024;
  // The page size the file systems cache files in: a copy whose source and output positions lie at
  // the same place within a page goes through the kernel. A guess that is wrong costs speed only.
  static constexpr std::uint64_t kPageSize = 4096;
  void set_checkpoint(std::function<void()> checkpoint) { checkpoint_ = std::move(checkpoint); }
  // Called with bytes_written() where the checkpoint is called during copies: a long copy
  // reports how far it has come.
  void set_progress(std::function<void(std::uint64_t written)> progress) {
    progress_ = std::move(progress);
  }

  void write(ByteView bytes);
  // Copies up to length bytes of source from pos and returns how many it copied: fewer only when
  // the source ends first. Streams through the kernel (copy_file_range) when the source position
  // and the output position lie at the same place within a page, else in blocks of 1 MiB.
  std::uint64_t copy_from(const InputFile& source, std::uint64_t pos, std::uint64_t length);
  // Copies exactly length bytes that the source is known to hold; a source that ends first has
  // shrunk since it was measured (FileError::shrank).
  void copy_exact(const InputFile& source, std::uint64_t pos, std::uint64_t length);
  // copy_exact that keeps the source's holes as holes of the output: only the stretches the file
  // system reports as data are copied, and the output passes over the rest.
  void copy_exact_keeping_holes(const InputFile& source, std::uint64_t pos, std::uint64_t length);
  std::uint64_t bytes_written() const { return written_; }
  void commit();

  // The output path as given (errors name it), and the file that commit() replaces.
  const std::string& path() const { return final_path_; }
  const std::string& target_path() const { return target_path_; }
  const std::string& temp_path() const { return temp_path_; }

 private:
  void checkpoint() const {
    if (checkpoint_) checkpoint_();
  }
  // Counts n bytes copied; every kCheckpointBytes it hands the bytes copied since to the device,
  // reports the progress and calls the checkpoint.
  void copied(std::uint64_t n);
  // Starts writing the bytes written since the last call to the device and waits for those of the
  // call before, so that what is written stays within two pieces of what has reached the device:
  // the progress reports what has been written, and closing the file never waits for a cache full
  // of it (removable media are mounted to write everything when a file is closed).
  void write_back();
  // Leaves length bytes of the output as a hole.
  void skip(std::uint64_t length);
  void remove_temp_file();

  std::string final_path_;
  std::string target_path_;
  std::string temp_path_;
  TempFileRegistration registration_;
  std::function<void()> checkpoint_;
  std::function<void(std::uint64_t written)> progress_;
  std::uint64_t unchecked_ = 0;       // bytes copied since the last checkpoint
  std::uint64_t written_back_ = 0;    // bytes handed to the device
  std::uint64_t reached_device_ = 0;  // bytes waited for
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool ends_in_hole_ = false;  // the file must still be extended to written_
  bool kernel_copy_ = true;
  Bytes copy_block_;  // the block copies go through when the kernel does not copy
};

}  // namespace norvante
