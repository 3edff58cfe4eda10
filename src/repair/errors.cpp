#include "repair/errors.h"

#include <string>

namespace norvante {

ErrorKind kind_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::kReferenceMissing:
      return ErrorKind::kNotFound;
    case ErrorCode::kUnsupportedCodec:
      return ErrorKind::kUnsupported;
    case ErrorCode::kCancelled:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kInvalidData;
  }
}

RepairError::RepairError(ErrorCode code, ErrorFigures figures)
    : std::runtime_error("repair error " + std::to_string(static_cast<int>(code))),
      code_(code),
      figures_(std::move(figures)) {}

}  // namespace norvante
