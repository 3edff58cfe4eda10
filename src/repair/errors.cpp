/*
 * Sorts error codes into broad kinds and fixes an exception's message when it is constructed.
 */
#include "repair/errors.h"

#include "repair/messages.h"

namespace norvante {

ErrorKind kind_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::kReferenceMissing:
      return ErrorKind::kNotFound;
    case ErrorCode::kUnsupportedCodec:
      return ErrorKind::kUnsupported;
    case ErrorCode::kCancelled:
      return ErrorKind::kCancelled;
    // A new code without its own case counts as invalid data.
    default:
      return ErrorKind::kInvalidData;
  }
}

// The base class is initialised first, so the message reads the figures before they are moved.
RepairError::RepairError(ErrorCode code, ErrorFigures figures)
    : std::runtime_error(messages::error_text(code, figures)),
      code_(code),
      figures_(std::move(figures)) {}

}  // namespace norvante
