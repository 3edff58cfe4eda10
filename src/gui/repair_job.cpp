// The repair job: validation of the paths, the detached worker, and the relay that carries the
// engine's reports and the outcome to the UI thread.
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>
#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "gui/main_window.h"
#include "repair/messages.h"

namespace norvante {

namespace {

// Workers of this process that have not finished; launch_gui reads it once the window is closed.
std::atomic<int> running_workers{0};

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
  post_to_window(window, [message, percent](NorvanteRepairApp& app) {
    app.lbl_status->setText(QStringLiteral("Estado: ") + message);
    if (percent >= 0) app.set_progress(percent);
    // Posted from inside this task, so the line lands behind every task queued before it.
    app.log_message(message);
  });
}

bool path_exists(const QString& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path.toStdString()), error);
}

}  // namespace

void run_engine_repair(const RepairJob& job, const ProgressCallback& progress) {
  MP4RepairEngine engine(job.corrupt_path, job.reference_path, job.output_path, progress);
  engine.deep_repair = job.deep_repair;
  engine.repair();
}

bool NorvanteRepairApp::repair_worker_running() {
  return running_workers.load() > 0;
}

void NorvanteRepairApp::log_message(const QString& message) {
  post_log(this, message);
}

void NorvanteRepairApp::update_progress(const QString& message, double percent) {
  post_progress(this, message, percent);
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

  btn_repair->setEnabled(false);
  set_progress(0.0);

  struct Worker {
    QPointer<NorvanteRepairApp> window;
    RepairRunner runner;
    RepairJob job;
  };
  auto worker = std::make_unique<Worker>(
      Worker{this, repair_runner,
             RepairJob{corrupt.toStdString(), reference.toStdString(), output.toStdString(),
                       chk_deep_repair->isChecked()}});
  running_workers.fetch_add(1);
  try {
    std::thread([worker = std::move(worker)]() mutable {
      {
        // Everything of the repair is released before the count drops, so that a process ending
        // after the count has dropped has nothing left of it running.
        const std::unique_ptr<Worker> mine = std::move(worker);
        _run_repair_process(mine->window, mine->runner, mine->job);
      }
      running_workers.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    running_workers.fetch_sub(1);
    _on_repair_error(QString::fromLocal8Bit(error.what()));
  }
}

void NorvanteRepairApp::_run_repair_process(const QPointer<NorvanteRepairApp>& window,
                                            const RepairRunner& runner, const RepairJob& job) {
  QString err_msg;
  try {
    runner(job, [window](const std::string& message, double percent) {
      post_progress(window, QString::fromStdString(message), percent);
    });
    post_to_window(window, [](NorvanteRepairApp& app) { app._on_repair_success(); });
    return;
  } catch (const std::exception& error) {
    err_msg = QString::fromStdString(messages::describe_failure(error));
  } catch (...) {
    // Nothing to tell beyond the failure itself: the message stays empty.
  }
  post_to_window(window, [err_msg](NorvanteRepairApp& app) { app._on_repair_error(err_msg); });
}

void NorvanteRepairApp::_on_repair_success() {
  btn_repair->setEnabled(true);
  set_progress(100.0);
  _show_result_dialog();
}

void NorvanteRepairApp::_on_repair_error(const QString& err_msg) {
  btn_repair->setEnabled(true);
  lbl_status->setText(QStringLiteral("Estado: Error durante la reparación."));
  log_message(QStringLiteral("ERROR CRÍTICO: ") + err_msg);
  services_->show_error(this, QStringLiteral("Error de Reparación"),
                        QStringLiteral("No se pudo completar la reparación:\n\n") + err_msg);
}

}  // namespace norvante
