/*
 * Builds the exceptions for file failures, joining reason and path into the message. The errno
 * constructor delegates to the private one that the named factories also use.
 */
#include "io/file_error.h"

#include <system_error>

namespace norvante {

namespace {

std::string system_reason(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace

FileError::FileError(int error_number, const std::string& path)
    : FileError(Kind::kSystem, system_reason(error_number), path) {
  // Assigned here because a delegating constructor cannot initialise members as well; the other
  // kinds keep 0.
  error_number_ = error_number;
}

FileError::FileError(Kind kind, const std::string& reason, const std::string& path)
    : std::runtime_error(reason + ": " + path), kind_(kind), path_(path) {}

FileError FileError::shrank(const std::string& path) {
  return FileError(Kind::kShrank, "File became shorter while it was being read", path);
}

FileError FileError::not_regular(const std::string& path) {
  return FileError(Kind::kNotRegular, "Is not a regular file", path);
}

}  // namespace norvante
