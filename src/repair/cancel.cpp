/*
 * Turns a pending cancel request into an exception that ends the calling loop.
 */
#include "repair/cancel.h"

#include "repair/errors.h"

namespace norvante {

void CancelToken::throw_if_cancelled() const {
  if (cancelled()) throw RepairError(ErrorCode::kCancelled);
}

}  // namespace norvante
