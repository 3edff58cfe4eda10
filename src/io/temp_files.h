// Temporary files that a signal must not leave behind. An output being written lives in a hidden
// temporary file next to its final path until it is renamed there; a process ended by a signal
// meanwhile would leave it in the user's folder. Each temporary file is registered here while it
// exists, and the cleanup handlers remove every registered file before the process ends with the
// signal's usual status.
//
// Thread-safety: registering and releasing may happen on any thread; the handler reads the table
// with atomic operations only and calls nothing but unlink, so it is async-signal-safe.
#pragma once

#include <string>

namespace norvante {

// A registration of one temporary file; releases it when destroyed.
class TempFileRegistration {
 public:
  TempFileRegistration() = default;
  // Registers path (a path longer than the table's slots, or a full table, registers nothing: the
  // file is then only removed by its owner).
  explicit TempFileRegistration(const std::string& path);
  ~TempFileRegistration() { release(); }
  TempFileRegistration(TempFileRegistration&& other) noexcept;
  TempFileRegistration& operator=(TempFileRegistration&& other) noexcept;
  TempFileRegistration(const TempFileRegistration&) = delete;
  TempFileRegistration& operator=(const TempFileRegistration&) = delete;

  // The file no longer needs removing (renamed into place, or removed by its owner).
  void release();
  bool registered() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// Blocks the cleanup signals on the calling thread while it lives, so that creating and
// registering a file (or renaming and releasing it) happens as one step for the handler.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked();
  ~CleanupSignalsBlocked();
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  unsigned char saved_[128];  // the previous signal mask (a sigset_t)
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP: each removes the registered temporary
// files, then ends the process by the signal with its default action.
void install_temp_file_cleanup();

}  // namespace norvante
