// Screenshots of the desktop window for the documentation, taken from a real display (run under
// Xvfb by tools/screenshot.sh), after real repairs of the bundled samples: the result dialog after
// header restoration and the main window behind it, the instructions window, the partial result of
// the cut-off recording repaired without deep repair, the diagnosis of it, the main window during a
// deep repair of it, and the result dialog of that repair; with NORVANTE_SCREENSHOT_BATCH naming a
// folder, the window after a batch of that folder's files with the references chosen
// automatically, and its summary.
//
//   norvante_screenshot OUT_DIR DAMAGED REFERENCE OUTPUT CUT CUT_REFERENCE CUT_OUTPUT [--minimum]
//
// With --minimum the window is shrunk to its minimum size and only OUT_DIR/main-window-minimum.png
// is written, to check that nothing is clipped there.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "gui/main_window.h"
#include "repair/messages.h"

namespace {

// A widget of the window found by its object name, as the window names its widgets; a missing one
// ends the test run, since every check after it would read nothing.
template <typename Widget>
Widget* child(const QWidget& window, const char* name) {
  auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
  if (!widget) qFatal("no widget named %s", name);
  return widget;
}

constexpr int kSettleMs = 600;
constexpr int kRepairTimeoutMs = 60000;

void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The result dialog on show; one closed before may linger unseen until it is deleted.
QDialog* shown_result_dialog(const QWidget& window) {
  for (QDialog* dialog : window.findChildren<QDialog*>(QStringLiteral("result_dialog")))
    if (dialog->isVisible()) return dialog;
  return nullptr;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    wait_ms(20);
  }
  return true;
}

// The screen's pixels where the window is, as the X server shows them.
bool save_window_area(const QWidget& window, const QString& path) {
  const QRect area = window.frameGeometry();
  const QPixmap shot =
      window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  const bool saved = shot.save(path);
  std::printf("%s %s (%dx%d)\n", saved ? "wrote" : "FAILED", qPrintable(path), shot.width(),
              shot.height());
  return saved;
}

// Starts a repair of the three paths and waits for its result dialog.
QDialog* repair_and_wait(norvante::NorvanteRepairApp& window, const QString& damaged,
                         const QString& reference, const QString& output) {
  child<QLineEdit>(window, "entry_corrupt")->setText(damaged);
  child<QLineEdit>(window, "entry_ref")->setText(reference);
  child<QLineEdit>(window, "entry_out")->setText(output);
  child<QPushButton>(window, "btn_repair")->click();
  QDialog* result = nullptr;
  if (!wait_for([&] { return (result = shown_result_dialog(window)); }, kRepairTimeoutMs)) {
    std::fprintf(stderr, "the repair did not succeed; see the window's console\n");
    return nullptr;
  }
  wait_ms(kSettleMs);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // The window's settings (last folder, size and place) stay out of the user's.
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  QTranslator qt_spanish;
  norvante::install_spanish_qt_translation(qt_spanish);
  QApplication::setWindowIcon(norvante::application_icon());
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 8) {
    std::fprintf(stderr,
                 "usage: %s OUT_DIR DAMAGED REFERENCE OUTPUT CUT CUT_REFERENCE CUT_OUTPUT "
                 "[--minimum]\n",
                 argv[0]);
    return 2;
  }
  const QString out_dir = args[1];
  const bool minimum = args.size() > 8 && args[8] == QStringLiteral("--minimum");
  // The folder of the batch pictures, from the environment (none: no batch pictures).
  const QString batch_folder = qEnvironmentVariable("NORVANTE_SCREENSHOT_BATCH");

  norvante::NorvanteRepairApp window;
  window.move(0, 0);
  if (minimum) window.resize(window.minimumSize());
  window.show();
  wait_ms(kSettleMs);

  QDialog* result = repair_and_wait(window, args[2], args[3], args[4]);
  if (!result) return 1;
  if (minimum) {
    result->close();
    wait_ms(kSettleMs);
    return save_window_area(window, out_dir + QStringLiteral("/main-window-minimum.png")) ? 0 : 1;
  }

  bool ok = save_window_area(*result, out_dir + QStringLiteral("/result-dialog.png"));
  result->close();
  wait_ms(kSettleMs);
  ok = save_window_area(window, out_dir + QStringLiteral("/main-window.png")) && ok;
  window._show_instructions();
  wait_ms(kSettleMs);
  auto* help = window.findChild<QDialog*>(QStringLiteral("instructions_window"));
  ok = help && save_window_area(*help, out_dir + QStringLiteral("/help-window.png")) && ok;
  if (help) help->close();
  wait_ms(kSettleMs);

  // The cut-off recording without deep repair: a partial result, said as such.
  QString partial_output = args[7];
  partial_output.replace(QStringLiteral(".mp4"), QStringLiteral("_parcial.mp4"));
  QDialog* partial = repair_and_wait(window, args[5], args[6], partial_output);
  if (!partial) return 1;
  ok = save_window_area(*partial, out_dir + QStringLiteral("/result-dialog-partial.png")) && ok;
  partial->close();
  wait_ms(kSettleMs);

  // The diagnosis of the cut-off recording with its reference.
  child<QLineEdit>(window, "entry_corrupt")->setText(args[5]);
  child<QLineEdit>(window, "entry_ref")->setText(args[6]);
  child<QPushButton>(window, "btn_diagnose")->click();
  QDialog* diagnosis = nullptr;
  if (!wait_for(
          [&] {
            diagnosis = window.findChild<QDialog*>(QStringLiteral("diagnosis_dialog"));
            return diagnosis && diagnosis->isVisible();
          },
          kRepairTimeoutMs)) {
    std::fprintf(stderr, "the diagnosis did not come back\n");
    return 1;
  }
  wait_ms(kSettleMs);
  ok = save_window_area(*diagnosis, out_dir + QStringLiteral("/diagnosis-dialog.png")) && ok;
  diagnosis->close();
  wait_ms(kSettleMs);

  // A deep repair of the cut-off recording, held at its writing step for the picture of the
  // window during a repair.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  window.repair_runner = [&](const norvante::RepairJob& job,
                             const norvante::ProgressCallback& progress,
                             const norvante::CancelToken& cancel) {
    return norvante::run_engine_repair(
        job,
        [&](const std::string& message, double percent) {
          progress(message, percent);
          if (message != norvante::messages::kDeepWriting || held.exchange(true)) return;
          while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        },
        cancel);
  };
  child<QCheckBox>(window, "chk_deep_repair")->setChecked(true);
  child<QLineEdit>(window, "entry_corrupt")->setText(args[5]);
  child<QLineEdit>(window, "entry_ref")->setText(args[6]);
  child<QLineEdit>(window, "entry_out")->setText(args[7]);
  child<QPushButton>(window, "btn_repair")->click();
  if (!wait_for([&] { return held.load(); }, kRepairTimeoutMs)) {
    std::fprintf(stderr, "the deep repair did not reach its writing step\n");
    release = true;
    return 1;
  }
  wait_ms(kSettleMs);
  ok = save_window_area(window, out_dir + QStringLiteral("/main-window-repairing.png")) && ok;
  release = true;
  QDialog* deep_result = nullptr;
  if (!wait_for([&] { return (deep_result = shown_result_dialog(window)); }, kRepairTimeoutMs)) {
    std::fprintf(stderr, "the deep repair did not succeed; see the window's console\n");
    return 1;
  }
  wait_ms(kSettleMs);
  ok = save_window_area(*deep_result, out_dir + QStringLiteral("/result-dialog-deep.png")) && ok;
  deep_result->close();
  wait_ms(kSettleMs);

  // Many files: the folder of BATCH_FOLDER, each damaged file repaired with the healthy
  // recording chosen for it among the others, then the window and the summary.
  if (batch_folder.isEmpty()) return ok ? 0 : 1;
  window.repair_runner = norvante::run_engine_repair;
  child<QCheckBox>(window, "chk_deep_repair")->setChecked(true);
  child<QLineEdit>(window, "entry_corrupt")->setText(batch_folder);
  child<QLineEdit>(window, "entry_ref")->clear();
  child<QLineEdit>(window, "entry_out")->setText(batch_folder + QStringLiteral("/reparados"));
  child<QCheckBox>(window, "chk_auto_ref")->setChecked(true);
  child<QPushButton>(window, "btn_repair")->click();
  QDialog* summary = nullptr;
  if (!wait_for(
          [&] {
            return (summary = window.findChild<QDialog*>(QStringLiteral("batch_result_dialog")));
          },
          kRepairTimeoutMs)) {
    std::fprintf(stderr, "the batch did not end; see the window's console\n");
    return 1;
  }
  wait_ms(kSettleMs);
  ok = save_window_area(*summary, out_dir + QStringLiteral("/batch-result-dialog.png")) && ok;
  summary->close();
  wait_ms(kSettleMs);
  ok = save_window_area(window, out_dir + QStringLiteral("/batch-window.png")) && ok;
  return ok ? 0 : 1;
}
