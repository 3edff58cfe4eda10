// Errors of the platform: a file that cannot be opened, read, written or measured, or an input that
// changed while it was being read. The message is the system's reason followed by the path, e.g.
// "No such file or directory: /videos/clip.mp4".
#pragma once

#include <stdexcept>
#include <string>

namespace norvante {

class FileError : public std::runtime_error {
 public:
  enum class Kind {
    kSystem,      // the system refused an operation; error_number() says why
    kShrank,      // an input became shorter than what was measured or indexed of it
    kNotRegular,  // a device, pipe or socket where a regular file is read or replaced
  };

  FileError(int error_number, const std::string& path);
  // An input that ended before bytes it was known to hold.
  static FileError shrank(const std::string& path);
  // A path that names something other than a regular file (a device, a pipe, a socket), which the
  // program neither reads as an input nor replaces as an output.
  static FileError not_regular(const std::string& path);

  Kind kind() const { return kind_; }
  int error_number() const { return error_number_; }
  const std::string& path() const { return path_; }

 private:
  FileError(Kind kind, const std::string& reason, const std::string& path);

  Kind kind_ = Kind::kSystem;
  int error_number_ = 0;
  std::string path_;
};

}  // namespace norvante
