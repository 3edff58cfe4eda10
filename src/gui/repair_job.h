// The repair job: one repair run on a detached worker thread, whose reports and outcome come back
// to the UI thread as the signals of a RepairWorker.
//
// Thread-safety: a RepairWorker belongs to the UI thread. Its thread reaches it only through
// tasks posted to the application's one queue, behind a guard: a worker object destroyed
// meanwhile (its window closed) drops them, and the thread, cancelled by the destructor, ends on
// its own.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repair/cancel.h"
#include "repair/progress.h"
#include "repair/recovered_share.h"
#include "repair/report.h"

namespace norvante {

// One repair as the window starts it.
struct RepairJob {
  std::string corrupt_path;
  std::string reference_path;
  std::string output_path;
  bool deep_repair = false;
  // Where not empty, the reference is chosen among these on the worker before the repair (the
  // reference path is then the one chosen); a repair with none that fits fails with the reason,
  // except a deep repair, which then goes on without a reference.
  // An empty reference path with deep repair: the damaged file's own settings serve instead.
  std::vector<std::string> reference_candidates;
};
// Runs one repair on the calling thread, reporting through progress; returns the repair's report
// when the output is written and throws with the user's message otherwise. Once cancel is set it
// stops soon, throwing RepairError(kCancelled), and leaves whatever was at the output path.
using RepairRunner = std::function<RepairReport(
    const RepairJob& job, const ProgressCallback& progress, const CancelToken& cancel)>;
// The runner of a real repair: one MP4RepairEngine, then the decoding check of its output.
RepairReport run_engine_repair(const RepairJob& job, const ProgressCallback& progress,
                               const CancelToken& cancel);

// The result dialog's pictures: this tall at most, this many at most.
inline constexpr int kThumbnailHeight = 72;
inline constexpr std::size_t kMaxThumbnails = 24;
// Decodes the keyframes of a repair's output (reporting a line through progress first) and keeps
// small pictures of them. Throws with the user's message when the output does not decode: such a
// repair is not a success (the output stays where it was written).
DecodingReport check_repaired_output(const RepairReport& report, const std::string& reference_path,
                                     const ProgressCallback& progress);

// Queues a task for the UI thread. Every task goes through the application object, so all tasks
// share one queue and run in posting order, whichever thread posted them.
void post_to_ui_thread(std::function<void()> task);

// Runs work on a detached thread that counts among the workers launch_gui waits for; false when
// the system refused a thread (work then does not run).
bool start_worker_thread(std::function<void()> work);

class RepairWorker : public QObject {
  Q_OBJECT

 public:
  RepairWorker(RepairRunner runner, RepairJob job, QObject* parent = nullptr);
  // Cancels a repair still running; its thread ends on its own and hands nothing back.
  ~RepairWorker() override;

  // Starts the thread and returns at once; false when the system refused a thread (failed has
  // then been emitted with its reason).
  bool start();
  // Asks the repair to stop; stopped follows once the thread has ended.
  void cancel();
  bool cancel_requested() const { return cancel_->cancelled(); }
  const RepairJob& job() const { return job_; }

  // Whether a worker thread of this process is still running.
  static bool any_running();
  // Waits until no worker thread of this process runs, at most limit; false when one still does.
  static bool wait_for_all(std::chrono::milliseconds limit);

 signals:
  // One engine report (a negative percent: a report without a progress value).
  void reported(const QString& message, double percent);
  // The hand-backs; exactly one of them follows a successful start, as the thread's last post.
  // With what the repaired file holds against the damaged file, where it could be measured.
  void succeeded(const norvante::RepairReport& report,
                 const std::optional<norvante::RecoveredShare>& share);
  void failed(const QString& message);
  void stopped();
  // The reference chosen among the job's candidates (empty when none fits), and why; before the
  // repair's first report.
  void reference_chosen(const QString& reference, const QString& reason);

 private:
  RepairRunner runner_;
  RepairJob job_;
  std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
};

}  // namespace norvante
