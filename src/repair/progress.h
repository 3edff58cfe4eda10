// Progress reports of a repair: a message and a percentage, through the front end's callback or
// printed on standard output.
#pragma once

#include <functional>
#include <string>

namespace norvante {

// Receives a message and a percentage: 0..100 is the progress to show with the message, a
// negative value means a message without a progress value.
using ProgressCallback = std::function<void(const std::string& message, double percent)>;

class ProgressLog {
 public:
  explicit ProgressLog(ProgressCallback callback = nullptr) : callback_(std::move(callback)) {}

  // Through the callback, or printed on standard output without one: "[12.5%] message", or the
  // message alone without a percentage.
  void log(const std::string& message, double percent = -1.0) const;
  // The percentage when it is not below any shown so far, else -1: a step after a method that
  // declined late may lie below what was shown, and is then reported without one.
  double rising(double percent) const { return percent >= highest_ ? percent : -1.0; }
  // The highest percentage shown so far; negative before the first.
  double highest() const { return highest_; }

 private:
  ProgressCallback callback_;
  mutable double highest_ = -1.0;
};

}  // namespace norvante
