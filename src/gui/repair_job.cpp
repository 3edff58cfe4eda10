// The repair job: validation of the paths, the detached worker, its cancellation, and the relay
// that carries the engine's reports and the outcome to the UI thread.
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "gui/main_window.h"
#include "repair/errors.h"
#include "repair/messages.h"

namespace norvante {

namespace {

// Workers of this process that have not finished; launch_gui waits for them once the window is
// closed.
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

// Queues a task for the UI thread. Every task goes through the application object, so all tasks
// share one queue and run in posting order, whichever thread posted them. The guard is read on
// the UI thread only, when the task runs: a window destroyed meanwhile drops the task.
void post_to_window(const QPointer<NorvanteRepairApp>& window,
                    std::function<void(NorvanteRepairApp&)> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [window, task = std::move(task)] {
        if (window) task(*window);
      },
      Qt::QueuedConnection);
}

// "[HH:MM:SS] message" and a line break, with the local time of the calling thread.
QString log_line(const QString& message) {
  return QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
         QStringLiteral("] ") + message + QLatin1Char('\n');
}

void post_log(const QPointer<NorvanteRepairApp>& window, const QString& message) {
  post_to_window(window,
                 [line = log_line(message)](NorvanteRepairApp& app) { app._append_log(line); });
}

void post_progress(const QPointer<NorvanteRepairApp>& window, const QString& message,
                   double percent) {
  post_to_window(
      window, [message, percent](NorvanteRepairApp& app) { app._show_report(message, percent); });
}

// A report's words with its figures blanked: "Reparación profunda: # de # MB analizados...".
QString report_kind(const QString& message) {
  static const QRegularExpression figures(QStringLiteral(R"(\d+([.,]\d+)*)"));
  QString kind = message;
  kind.replace(figures, QStringLiteral("#"));
  return kind;
}

bool is_cancellation(const std::exception& error) {
  const auto* repair_error = dynamic_cast<const RepairError*>(&error);
  return repair_error && repair_error->code() == ErrorCode::kCancelled;
}

bool path_exists(const QString& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path.toStdString()), error);
}

}  // namespace

namespace gui_detail {
const char REPAIR_BUTTON_TEXT[] = "⚡ REPARAR VIDEO";
const char CANCEL_BUTTON_TEXT[] = "⏹ Cancelar";
const char CANCELLING_BUTTON_TEXT[] = "⏹ Cancelando...";
}  // namespace gui_detail

RepairReport run_engine_repair(const RepairJob& job, const ProgressCallback& progress,
                               const CancelToken& cancel) {
  MP4RepairEngine engine(job.corrupt_path, job.reference_path, job.output_path, progress);
  engine.deep_repair = job.deep_repair;
  engine.cancel_token = &cancel;
  engine.repair();
  return engine.report();
}

bool NorvanteRepairApp::repair_worker_running() {
  const std::lock_guard lock(workers_mutex);
  return running_workers > 0;
}

bool NorvanteRepairApp::wait_for_repair_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(workers_mutex);
  return workers_ended.wait_for(lock, limit, [] { return running_workers == 0; });
}

void NorvanteRepairApp::log_message(const QString& message) {
  post_log(this, message);
}

void NorvanteRepairApp::update_progress(const QString& message, double percent) {
  post_progress(this, message, percent);
}

void NorvanteRepairApp::_show_report(const QString& message, double percent) {
  lbl_status->setText(QStringLiteral("Estado: ") + message);
  if (percent >= 0) set_progress(percent);
  const QString kind = report_kind(message);
  const bool repeats_the_step = kind == last_report_kind_;
  last_report_kind_ = kind;
  if (repeats_the_step && percent >= 0 && last_logged_percent_ >= 0 &&
      percent < last_logged_percent_ + kConsoleStepPercent)
    return;
  if (percent >= 0) last_logged_percent_ = percent;
  // Posted from inside this task, so the line lands behind every task queued before it.
  log_message(message);
}

void NorvanteRepairApp::_append_log(const QString& text) {
  QTextCharFormat line_format;
  line_format.setForeground(QColor(0xa6, 0xe3, 0xa1));  // #a6e3a1
  QTextCursor end(log_text->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text, line_format);
  QScrollBar* scroll = log_text->verticalScrollBar();
  scroll->setValue(scroll->maximum());
}

void NorvanteRepairApp::start_repair_thread() {
  if (repair_running()) return;  // one repair at a time
  const QString corrupt = entry_corrupt->text().trimmed();
  const QString reference = entry_ref->text().trimmed();
  const QString output = entry_out->text().trimmed();
  const QString input_error = QStringLiteral("Error de entrada");
  if (corrupt.isEmpty() || !path_exists(corrupt)) {
    services_->show_error(
        this, input_error,
        QStringLiteral("Por favor seleccione un archivo de video corrupto válido."));
    return;
  }
  if (reference.isEmpty() || !path_exists(reference)) {
    services_->show_error(
        this, input_error,
        QStringLiteral("Por favor seleccione un archivo de video de referencia válido."));
    return;
  }
  if (output.isEmpty()) {
    services_->show_error(
        this, input_error,
        QStringLiteral("Por favor especifique la ruta para guardar el video reparado."));
    return;
  }

  // From here until the hand-back the button cancels this repair instead of starting one.
  running_cancel_ = std::make_shared<CancelToken>();
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCEL_BUTTON_TEXT));
  set_progress(0.0);
  last_report_kind_.clear();
  last_logged_percent_ = -1.0;

  struct Worker {
    QPointer<NorvanteRepairApp> window;
    RepairRunner runner;
    RepairJob job;
    std::shared_ptr<const CancelToken> cancel;
  };
  auto worker =
      std::make_unique<Worker>(Worker{this, repair_runner,
                                      RepairJob{corrupt.toStdString(), reference.toStdString(),
                                                output.toStdString(), chk_deep_repair->isChecked()},
                                      running_cancel_});
  worker_started();
  try {
    std::thread([worker = std::move(worker)]() mutable {
      {
        // Everything of the repair is released before the count drops, so that a process ending
        // after the count has dropped has nothing left of it running.
        const std::unique_ptr<Worker> mine = std::move(worker);
        _run_repair_process(mine->window, mine->runner, mine->job, *mine->cancel);
      }
      worker_ended();
    }).detach();
  } catch (const std::system_error& error) {
    worker_ended();
    _on_repair_error(QString::fromLocal8Bit(error.what()));
  }
}

void NorvanteRepairApp::_on_repair_button() {
  if (repair_running()) {
    cancel_repair();
  } else {
    start_repair_thread();
  }
}

void NorvanteRepairApp::cancel_repair() {
  if (!running_cancel_ || running_cancel_->cancelled()) return;
  running_cancel_->cancel();
  // Until the worker has ended the button can do nothing more.
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCELLING_BUTTON_TEXT));
  btn_repair->setEnabled(false);
}

void NorvanteRepairApp::_end_running_repair() {
  running_cancel_.reset();
  btn_repair->setText(QString::fromUtf8(gui_detail::REPAIR_BUTTON_TEXT));
  btn_repair->setEnabled(true);
  // Closing was put off until the worker had ended: now it goes ahead, after this hand-back.
  if (close_when_idle_) QTimer::singleShot(0, this, [this] { close(); });
}

void NorvanteRepairApp::_run_repair_process(const QPointer<NorvanteRepairApp>& window,
                                            const RepairRunner& runner, const RepairJob& job,
                                            const CancelToken& cancel) {
  QString err_msg;
  try {
    RepairReport report = runner(
        job,
        [window](const std::string& message, double percent) {
          post_progress(window, QString::fromStdString(message), percent);
        },
        cancel);
    post_to_window(window, [report = std::move(report)](NorvanteRepairApp& app) {
      app._on_repair_success(report);
    });
    return;
  } catch (const std::exception& error) {
    if (is_cancellation(error)) {
      post_to_window(window, [](NorvanteRepairApp& app) { app._on_repair_cancelled(); });
      return;
    }
    err_msg = QString::fromStdString(messages::describe_failure_in_spanish(error));
  } catch (...) {
    // Nothing to tell beyond the failure itself: the message stays empty.
  }
  post_to_window(window, [err_msg](NorvanteRepairApp& app) { app._on_repair_error(err_msg); });
}

void NorvanteRepairApp::_on_repair_success(const RepairReport& report) {
  const bool closing = close_when_idle_;
  _end_running_repair();
  set_progress(100.0);
  if (closing) return;  // the window is closing: no dialog for a repair that beat its cancel
  _show_result_dialog(report);
}

void NorvanteRepairApp::_on_repair_cancelled() {
  const QString cancelled =
      QString::fromStdString(messages::error_text(ErrorCode::kCancelled, ErrorFigures{}));
  _end_running_repair();
  lbl_status->setText(QStringLiteral("Estado: ") + cancelled);
  set_progress(0.0);
  log_message(cancelled);
}

void NorvanteRepairApp::_on_repair_error(const QString& err_msg) {
  const bool closing = close_when_idle_;
  _end_running_repair();
  lbl_status->setText(QStringLiteral("Estado: Error durante la reparación."));
  log_message(QStringLiteral("ERROR CRÍTICO: ") + err_msg);
  if (closing) return;  // the window is closing: no box
  services_->show_error(this, QStringLiteral("Error de Reparación"),
                        QStringLiteral("No se pudo completar la reparación:\n\n") + err_msg);
}

}  // namespace norvante
