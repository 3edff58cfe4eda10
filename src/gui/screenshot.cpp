// Screenshots of the desktop window for the documentation, taken from a real display (run under
// Xvfb by tools/screenshot.sh): the main window after a repair of the bundled sample, the result
// dialog of that repair, and the instructions window.
//
//   norvante_screenshot OUT_DIR DAMAGED REFERENCE OUTPUT [--minimum]
//
// With --minimum the window is shrunk to its minimum size and only OUT_DIR/main-window-minimum.png
// is written, to check that nothing is clipped there.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "gui/main_window.h"

namespace {

constexpr int kSettleMs = 600;
constexpr int kRepairTimeoutMs = 60000;

void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QCoreApplication::arguments();
  if (args.size() < 5) {
    std::fprintf(stderr, "usage: %s OUT_DIR DAMAGED REFERENCE OUTPUT [--minimum]\n", argv[0]);
    return 2;
  }
  const QString out_dir = args[1];
  const bool minimum = args.size() > 5 && args[5] == QStringLiteral("--minimum");

  norvante::NorvanteRepairApp window;
  window.move(0, 0);
  if (minimum) window.resize(window.minimumSize());
  window.show();
  wait_ms(kSettleMs);

  window.entry_corrupt->setText(args[2]);
  window.entry_ref->setText(args[3]);
  window.entry_out->setText(args[4]);
  window.btn_repair->click();
  QDialog* result = nullptr;
  const bool finished = wait_for(
      [&] { return (result = window.findChild<QDialog*>(QStringLiteral("result_dialog"))); },
      kRepairTimeoutMs);
  if (!finished) {
    std::fprintf(stderr, "the repair did not succeed; see the window's console\n");
    return 1;
  }
  wait_ms(kSettleMs);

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
  const auto* help = window.findChild<QDialog*>(QStringLiteral("instructions_window"));
  ok = help && save_window_area(*help, out_dir + QStringLiteral("/help-window.png")) && ok;
  return ok ? 0 : 1;
}
