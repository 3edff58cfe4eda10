/*
 * Moves a source range to the output on a second thread, steered by two positions under one mutex:
 * the caller raises allowed_to_, and the loop in run copies until copied_to_ catches up. Both
 * finish and stop go through end_thread, which waits for ended_ and joins. An error met on the
 * thread is kept in error_ until allow or finish rethrows it.
 */
#include "repair/deep/media_copy.h"

#include <algorithm>

namespace norvante::deep {

MediaCopy::MediaCopy(OutputFile& out, const InputFile& source, std::uint64_t from)
    : out_(out), source_(source), copied_to_(from), allowed_to_(from) {
  thread_ = std::thread([this] { run(); });
}

MediaCopy::~MediaCopy() {
  stop();
}

void MediaCopy::run() {
  std::unique_lock lock(mutex_);
  try {
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || final_ || allowed_to_ > copied_to_; });
      if (stopping_ || copied_to_ >= allowed_to_) break;  // stopped, or final and done
      const std::uint64_t at = copied_to_;
      // With 40 MiB newly allowed the pieces are 16, 16 and 8 MiB. The lock is released during
      // each, so allow() need not wait for the disk.
      const std::uint64_t piece = std::min(kPiece, allowed_to_ - at);
      lock.unlock();
      out_.copy_exact(source_, at, piece);
      lock.lock();
      copied_to_ = at + piece;
    }
  } catch (...) {
    // A throw from copy_exact arrives unlocked, with copied_to_ still at the start of the failed
    // piece.
    if (!lock.owns_lock()) lock.lock();
    error_ = std::current_exception();
  }
  ended_ = true;
  changed_.notify_all();
}

void MediaCopy::rethrow_locked() {
  if (error_) std::rethrow_exception(error_);
}

void MediaCopy::allow(std::uint64_t end) {
  std::lock_guard lock(mutex_);
  rethrow_locked();
  if (final_ || end <= allowed_to_) return;
  allowed_to_ = end;
  changed_.notify_all();
}

std::uint64_t MediaCopy::end_thread(std::unique_lock<std::mutex>& lock) {
  changed_.notify_all();
  changed_.wait(lock, [this] { return ended_; });
  lock.unlock();
  // No longer joinable when the destructor's stop comes after finish.
  if (thread_.joinable()) thread_.join();
  lock.lock();
  return copied_to_;
}

std::uint64_t MediaCopy::finish(std::uint64_t end,
                                const std::function<void(std::uint64_t)>& waiting) {
  std::unique_lock lock(mutex_);
  allowed_to_ = end;
  final_ = true;
  changed_.notify_all();
  try {
    while (!ended_) {
      const std::uint64_t reached = copied_to_;
      lock.unlock();
      if (waiting) waiting(reached);
      lock.lock();
      changed_.wait_for(lock, kWaitStep, [this] { return ended_; });
    }
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    stopping_ = true;
    end_thread(lock);
    throw;
  }
  const std::uint64_t reached = end_thread(lock);
  rethrow_locked();
  return reached;
}

std::uint64_t MediaCopy::stop() noexcept {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  return end_thread(lock);
}

}  // namespace norvante::deep
