// The repair job: the detached worker thread, its cancellation, and the posts that carry the
// engine's reports and the outcome to the UI thread.
#include "gui/repair_job.h"

#include <QCoreApplication>
#include <QPointer>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "check/decoding_check.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/reference_choice.h"

namespace norvante {

namespace {

// Worker threads of this process that have not finished; launch_gui waits for them once the
// window is closed.
std::mutex workers_mutex;
std::condition_variable workers_ended;
int running_workers = 0;

void worker_started() {
  const std::lock_guard lock(workers_mutex);
  ++running_workers;
}

void worker_ended() {
  {
    const std::lock_guard lock(workers_mutex);
    --running_workers;
  }
  workers_ended.notify_all();
}

bool is_cancellation(const std::exception& error) {
  const auto* repair_error = dynamic_cast<const RepairError*>(&error);
  return repair_error && repair_error->code() == ErrorCode::kCancelled;
}

// The thread's body: runs the repair and posts its reports and hand-back, which reach the worker
// object only through the guard (read on the UI thread when each task runs).
// What the repaired file holds against the damaged file of damaged_size bytes, measured after a
// real repair wrote it; none when it cannot be read.
std::optional<RecoveredShare> measure_share(const RepairReport& report, const RepairJob& job,
                                            std::uint64_t damaged_size) {
  if (!report.method || report.output_path.empty()) return std::nullopt;
  try {
    return measure_recovered_share(report.output_path, job.reference_path, damaged_size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void run_repair(const QPointer<RepairWorker>& worker, const RepairRunner& runner, RepairJob job,
                const CancelToken& cancel) {
  QString err_msg;
  // Measured first: the output may take the damaged file's place.
  std::error_code size_error;
  const std::uintmax_t damaged_size = std::filesystem::file_size(job.corrupt_path, size_error);
  try {
    if (!job.reference_candidates.empty()) {
      const ReferenceChoice choice =
          choose_reference(job.corrupt_path, job.reference_candidates, &cancel);
      post_to_ui_thread([worker, chosen = QString::fromStdString(choice.chosen.value_or("")),
                         reason = QString::fromStdString(choice.reason)] {
        if (worker) emit worker->reference_chosen(chosen, reason);
      });
      // Deep repair goes on without a reference from the file's own settings, and fails with
      // the reference-needed verdict where it holds none.
      if (!choice.chosen && !job.deep_repair) throw std::runtime_error(choice.reason);
      job.reference_path = choice.chosen.value_or("");
    }
    RepairReport report = runner(
        job,
        [worker](const std::string& message, double percent) {
          post_to_ui_thread([worker, message = QString::fromStdString(message), percent] {
            if (worker) emit worker->reported(message, percent);
          });
        },
        cancel);
    std::optional<RecoveredShare> share =
        size_error ? std::nullopt : measure_share(report, job, damaged_size);
    post_to_ui_thread([worker, report = std::move(report), share = std::move(share)] {
      if (worker) emit worker->succeeded(report, share);
    });
    return;
  } catch (const std::exception& error) {
    if (is_cancellation(error)) {
      post_to_ui_thread([worker] {
        if (worker) emit worker->stopped();
      });
      return;
    }
    err_msg = QString::fromStdString(messages::describe_failure_in_spanish(error));
  } catch (...) {
    // Nothing to tell beyond the failure itself: the message stays empty.
  }
  post_to_ui_thread([worker, err_msg] {
    if (worker) emit worker->failed(err_msg);
  });
}

}  // namespace

RepairReport run_engine_repair(const RepairJob& job, const ProgressCallback& progress,
                               const CancelToken& cancel) {
  MP4RepairEngine engine(job.corrupt_path, job.reference_path, job.output_path, progress);
  engine.deep_repair = job.deep_repair;
  engine.cancel_token = &cancel;
  engine.repair();
  RepairReport report = engine.report();
  // The status line and the console keep the engine's last report; the check's outcome shows
  // in the result dialog.
  report.decoding = check_repaired_output(report, job.reference_path, nullptr);
  return report;
}

DecodingReport check_repaired_output(const RepairReport& report, const std::string& reference_path,
                                     const ProgressCallback& progress) {
  if (progress) progress(messages::kCheckingKeyframes, -1.0);
  check::CheckRequest request;
  request.output_path = report.output_path;
  request.reference_path = reference_path;
  request.resume_samples = report.resume_samples;
  request.picture_height = kThumbnailHeight;
  DecodingReport decoding;
  std::vector<KeyframePicture> pictures;
  decoding = check::check_decoding(request, [&pictures](KeyframePicture&& picture) {
    if (pictures.size() < kMaxThumbnails) pictures.push_back(std::move(picture));
  });
  decoding.pictures = std::move(pictures);
  if (decoding.failed())
    throw std::runtime_error(messages::output_not_decoding(decoding, report.output_path));
  return decoding;
}

void post_to_ui_thread(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

bool start_worker_thread(std::function<void()> work) {
  worker_started();
  try {
    std::thread([work = std::move(work)]() mutable {
      {
        const std::function<void()> mine = std::move(work);
        mine();
      }
      worker_ended();
    }).detach();
  } catch (const std::system_error&) {
    worker_ended();
    return false;
  }
  return true;
}

RepairWorker::RepairWorker(RepairRunner runner, RepairJob job, QObject* parent)
    : QObject(parent), runner_(std::move(runner)), job_(std::move(job)) {}

RepairWorker::~RepairWorker() {
  cancel_->cancel();
}

bool RepairWorker::start() {
  struct Thread {
    QPointer<RepairWorker> worker;
    RepairRunner runner;
    RepairJob job;
    std::shared_ptr<const CancelToken> cancel;
  };
  auto thread = std::make_unique<Thread>(Thread{this, runner_, job_, cancel_});
  worker_started();
  try {
    std::thread([thread = std::move(thread)]() mutable {
      {
        // Everything of the repair is released before the count drops, so that a process ending
        // after the count has dropped has nothing left of it running.
        const std::unique_ptr<Thread> mine = std::move(thread);
        run_repair(mine->worker, mine->runner, mine->job, *mine->cancel);
      }
      worker_ended();
    }).detach();
  } catch (const std::system_error& error) {
    worker_ended();
    emit failed(QString::fromLocal8Bit(error.what()));
    return false;
  }
  return true;
}

void RepairWorker::cancel() {
  cancel_->cancel();
}

bool RepairWorker::any_running() {
  const std::lock_guard lock(workers_mutex);
  return running_workers > 0;
}

bool RepairWorker::wait_for_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(workers_mutex);
  return workers_ended.wait_for(lock, limit, [] { return running_workers == 0; });
}

}  // namespace norvante
