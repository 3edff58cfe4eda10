// The damaged file's media copied into the output while the walk goes on: a thread of its own
// copies from the walk's start up to where the walk has reached, so that when the walk ends the
// copy is all but done. The walk and the copy then take about as long as the longer of the two
// instead of their sum.
//
// The copy writes nothing but the media: whoever made it decides, once the walk has ended, whether
// what was copied is what the output needs (finish) or not (stop, then cut the output back).
//
// Thread-safety: every member is called from the thread that made the copy; the output and the
// source belong to the copy's thread from construction until finish or stop returns (or the
// destructor, which stops and joins the thread on every path). The output's checkpoint runs on the
// copy's thread, so it may only look at a cancellation token; the output must have no progress
// callback (progress reaches the caller through finish's waiting, on the caller's thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "io/input_file.h"
#include "io/output_file.h"

namespace norvante::deep {

class MediaCopy {
 public:
  // Starts copying source from position from onwards to the end of out; nothing is copied before
  // allow() lets it.
  MediaCopy(OutputFile& out, const InputFile& source, std::uint64_t from);
  ~MediaCopy();
  MediaCopy(const MediaCopy&) = delete;
  MediaCopy& operator=(const MediaCopy&) = delete;

  // The copy may go on up to the source position end (a lower end than allowed before is ignored).
  // Rethrows, on the caller's thread, an error the copy has met so far.
  void allow(std::uint64_t end);
  // Lets the copy reach end, waits until it has and ends the thread. Unless the thread has ended
  // already, calls waiting with the source position the copy has reached before it waits and then
  // about every kWaitStep; what waiting throws (a cancellation) stops the thread before it leaves.
  // Rethrows the copy's error. Returns how far the copy got: end, or beyond it where allow() let
  // it go further.
  std::uint64_t finish(std::uint64_t end, const std::function<void(std::uint64_t)>& waiting);
  // Stops the copy after the piece under way and ends the thread; errors of the copy are dropped.
  // Returns how far the copy got.
  std::uint64_t stop() noexcept;

  // Pieces of at most this size are copied between two looks at how far the walk is.
  static constexpr std::uint64_t kPiece = 16ull * 1024 * 1024;
  static constexpr std::chrono::milliseconds kWaitStep{50};

 private:
  void run();
  void rethrow_locked();
  std::uint64_t end_thread(std::unique_lock<std::mutex>& lock);

  OutputFile& out_;
  const InputFile& source_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t copied_to_;   // the source position the copy has reached
  std::uint64_t allowed_to_;  // the source position it may reach
  bool final_ = false;        // allowed_to_ is the end: the thread ends there
  bool stopping_ = false;     // the thread ends after the piece under way
  bool ended_ = false;        // the thread has left its loop
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace norvante::deep
