// The repair engine: one repair of one damaged MP4/MOV file, guided by a healthy reference recorded
// by the same device. The methods run in a fixed order (header restoration, then with deep repair
// the codec-aware reconstruction, then reference-guided reconstruction and the frame-scan repair)
// and the first that applies writes the output file.
//
// Thread-safety: an engine serves one repair on one thread; it starts no thread and holds no lock.
// The progress callback runs synchronously on the thread that calls repair(). The cancellation
// token may be set from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "repair/cancel.h"
#include "repair/method.h"
#include "repair/progress.h"
#include "repair/report.h"

namespace norvante {

class MP4RepairEngine {
 public:
  MP4RepairEngine(std::string corrupt_path, std::string reference_path, std::string output_path,
                  ProgressCallback progress_callback = nullptr);
  MP4RepairEngine(const MP4RepairEngine&) = delete;
  MP4RepairEngine& operator=(const MP4RepairEngine&) = delete;

  std::string corrupt_path;
  std::string reference_path;
  std::string output_path;
  ProgressCallback progress_callback;
  // Opt-in codec-aware reconstruction of recordings cut off mid-write (video and sound frames
  // rebuilt from the damaged media data). Off: the three methods run exactly as they always do.
  bool deep_repair = false;
  // Checked by the long loops; a cancelled repair throws RepairError(kCancelled). May be null.
  const CancelToken* cancel_token = nullptr;

  // Through the callback, or printed on standard output without one.
  void log(const std::string& message, double percent = -1.0) const;
  // Runs the methods in order; returns when one wrote the output, throws otherwise.
  void repair();
  // What the last repair did (filled as it goes, complete once repair() returns).
  const RepairReport& report() const { return report_; }

 private:
  ProgressLog log_;
  RepairReport report_;
};

// The methods in the order they are tried; deep repair is inserted after header restoration.
std::vector<std::unique_ptr<RepairMethod>> default_pipeline(bool deep_repair);

}  // namespace norvante
