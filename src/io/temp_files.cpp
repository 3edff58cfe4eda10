#include "io/temp_files.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace norvante {

namespace {

// Outputs written at once: one per repair, and a repair writes one output at a time.
constexpr std::size_t kSlots = 16;
constexpr std::size_t kMaxPath = 4096;
constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};

enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kMaxPath];
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot g_slots[kSlots];

sigset_t cleanup_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kCleanupSignals)
    sigaddset(&set, signal_number);
  return set;
}

extern "C" void remove_temp_files_and_end(int signal_number) {
  const int saved_errno = errno;
  for (Slot& slot : g_slots)
    if (slot.state.load(std::memory_order_acquire) == kReady) ::unlink(slot.path);
  // SA_RESETHAND has restored the default action; the signal, blocked while this handler runs,
  // is delivered again as soon as it returns and ends the process with the signal's status.
  ::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

TempFileRegistration::TempFileRegistration(const std::string& path) {
  if (path.size() >= kMaxPath) return;
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel))
      continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kReady, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

TempFileRegistration::TempFileRegistration(TempFileRegistration&& other) noexcept
    : slot_(other.slot_) {
  other.slot_ = -1;
}

TempFileRegistration& TempFileRegistration::operator=(TempFileRegistration&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void TempFileRegistration::release() {
  if (slot_ < 0) return;
  g_slots[static_cast<std::size_t>(slot_)].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

CleanupSignalsBlocked::CleanupSignalsBlocked() {
  static_assert(sizeof(sigset_t) <= sizeof(saved_));
  const sigset_t set = cleanup_set();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  std::memcpy(saved_, &previous, sizeof previous);
}

CleanupSignalsBlocked::~CleanupSignalsBlocked() {
  sigset_t previous;
  std::memcpy(&previous, saved_, sizeof previous);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void install_temp_file_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_temp_files_and_end;
  action.sa_mask = cleanup_set();  // one cleanup at a time
  action.sa_flags = SA_RESETHAND;
  for (const int signal_number : kCleanupSignals) {
    // A signal the process was started ignoring (nohup) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace norvante
