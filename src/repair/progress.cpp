/*
 * Sends each message to the callback or, without one, to standard output, and keeps the highest
 * percentage for rising().
 */
#include "repair/progress.h"

#include <algorithm>
#include <iostream>

#include "repair/messages.h"

namespace norvante {

void ProgressLog::log(const std::string& message, double percent) const {
  // A message without a percentage (-1) leaves the mark unchanged.
  highest_ = std::max(highest_, percent);
  if (callback_) {
    callback_(message, percent);
    return;
  }
  if (percent >= 0) {
    std::cout << "[" << messages::format_fixed(percent, 1) << "%] " << message << std::endl;
  } else {
    std::cout << message << std::endl;
  }
}

}  // namespace norvante
