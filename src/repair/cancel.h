// A request to stop a repair, set from any thread (the window's Cancel button, a signal handler's
// flag) and checked by the engine's long loops: walks, scans and copies.
#pragma once

#include <atomic>

namespace norvante {

class CancelToken {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // Throws RepairError(kCancelled) once cancel() has been called.
  void throw_if_cancelled() const;

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace norvante
