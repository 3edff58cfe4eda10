// The desktop window driven through its real widgets on the offscreen platform: layout and
// styles, the file dialogs and the proposed output name, keys, focus and dropped files, the repair
// job with its progress relay and cancellation, the result dialog with the picture of what was
// recovered and the promotion links, the help menu and its information windows.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontInfo>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <QTreeWidget>
#include <QUrlQuery>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/help_windows.h"
#include "gui/main_window.h"
#include "gui/result_dialog.h"
#include "gui/style.h"
#include "gui/widgets.h"
#include "io/file_error.h"
#include "io/output_file.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "support/media_support.h"
#include "support/test_support.h"

using norvante::NorvanteRepairApp;
using norvante::RepairJob;
namespace nt = norvante::testing;

namespace {

// A widget of the window found by its object name, as the window names its widgets; a missing one
// ends the test run, since every check after it would read nothing.
template <typename Widget>
Widget* child(const QWidget& window, const char* name) {
  // findChild searches the whole tree below the window and matches the type as well as the name,
  // so asking for QWidget finds a control of whatever class. A name that exists under another
  // class counts as missing and ends the run here.
  auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
  if (!widget) qFatal("no widget named %s", name);
  return widget;
}

// Answers the window's dialogs from a script and records every request.
class RecordingServices : public norvante::DesktopServices {
 public:
  // Title and text of one message box. The list of questions reuses this type, so an entry there
  // is something asked, not a failure.
  struct Error {
    QString title;
    QString text;
  };
  // What a file dialog was asked to show. default_suffix is filled by the save dialog alone; start
  // holds a folder or, for the save dialog, a folder with the proposed file name.
  struct FileRequest {
    QString title;
    QStringList filters;
    QString default_suffix;
    QString start;
  };

  // Grows over the life of the window. Tests either compare running totals or clear it between
  // steps, so a new check has to count what earlier clicks already added.
  std::vector<Error> errors;
  std::vector<FileRequest> open_requests;
  std::vector<FileRequest> save_requests;
  // Addresses are recorded here instead of being handed to a browser or file manager, so clicking
  // a promotion button or a thumbnail has no effect outside the test.
  std::vector<QUrl> urls;
  // The open, save, several-file and folder dialogs take from this one queue, so the answers must
  // stand in the order in which the window will ask. Once it is empty, further dialogs count as
  // cancelled.
  QStringList answers;  // the next dialog answers with the first; an empty one cancels
  // Questions are kept apart from errors, so a test can show that something was asked while
  // nothing failed.
  std::vector<Error> questions;
  // Consumed from the front by ask_yes_no. A question dismissed by the window takes no answer from
  // here, so a scripted Yes can remain unused.
  std::vector<bool> yes_answers;  // the next question answers with the first; none: No
  // Runs while the next question is open (its nested event loop, in the real window).
  std::function<void()> while_asking;
  int dismissed = 0;  // questions closed by the window while they were open
  // True just while while_asking runs. dismiss_question reads it to tell an open question from
  // none.
  bool asking = false;
  // Carries a dismissal from dismiss_question, which runs inside while_asking, out to the
  // ask_yes_no call that is still on the stack.
  bool dismiss_pending = false;

  // Returns at once, where a real message box would block. That is why tests can look at errors on
  // the line after a click whose check fails before any worker starts.
  void show_error(QWidget*, const QString& title, const QString& text) override {
    errors.push_back({title, text});
  }
  QString get_open_file_name(QWidget*, const QString& title, const QStringList& filters,
                             const QString& start) override {
    // The request is recorded before the answer is taken, so a cancelled dialog still leaves its
    // title, filters and start folder to check.
    open_requests.push_back({title, filters, {}, start});
    return answers.isEmpty() ? QString() : answers.takeFirst();
  }
  QString get_save_file_name(QWidget*, const QString& title, const QStringList& filters,
                             const QString& default_suffix, const QString& start) override {
    save_requests.push_back({title, filters, default_suffix, start});
    return answers.isEmpty() ? QString() : answers.takeFirst();
  }
  // Several files: the answer's paths are separated by '|'.
  QStringList get_open_file_names(QWidget*, const QString& title, const QStringList& filters,
                                  const QString& start) override {
    open_requests.push_back({title, filters, {}, start});
    if (answers.isEmpty()) return {};
    // An answer of "a|b" becomes two paths. Empty parts are dropped, so an empty answer gives an
    // empty list and reads as a cancelled dialog.
    return answers.takeFirst().split(QLatin1Char('|'), Qt::SkipEmptyParts);
  }
  std::vector<FileRequest> folder_requests;
  QString get_existing_directory(QWidget*, const QString& title, const QString& start) override {
    // Filters and suffix stay empty because a folder dialog has neither.
    folder_requests.push_back({title, {}, {}, start});
    return answers.isEmpty() ? QString() : answers.takeFirst();
  }
  void open_url(const QUrl& url) override { urls.push_back(url); }
  // Called by the window when the reason for its question has gone. With no question open it
  // changes nothing, so dismissed counts just the questions that were really closed early.
  void dismiss_question() override {
    if (!asking) return;
    ++dismissed;
    dismiss_pending = true;
  }
  // Records the question, lets while_asking play out as if the box were on screen, then answers. A
  // dismissal during that time gives No and leaves yes_answers alone; otherwise the first scripted
  // answer is taken, and with none left the result is No.
  bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
    questions.push_back({title, text});
    if (while_asking) {
      asking = true;
      // The callback is moved out and the member cleared before the call, so a second question
      // raised inside it does not run the same callback again.
      const std::function<void()> meanwhile = std::move(while_asking);
      while_asking = nullptr;
      meanwhile();
      asking = false;
      // Checked after the callback has returned, because the dismissal happens while it runs.
      // Clearing the flag keeps it from answering the next question too.
      if (dismiss_pending) {
        dismiss_pending = false;
        return false;
      }
    }
    if (yes_answers.empty()) return false;
    const bool yes = yes_answers.front();
    // Answers are used up one by one: {false, true} says No to the first question and Yes to the
    // second.
    yes_answers.erase(yes_answers.begin());
    return yes;
  }
};

// A repair runner under the test's control: it records the job, makes its reports on the worker
// thread, waits until the gate opens or the repair is cancelled, then returns its report, throws
// the cancellation, or throws the failure.
struct ScriptedRepair {
  // One progress call as the engine would make it. The runner sends them back to back, before it
  // starts waiting at the gate.
  struct Report {
    std::string message;
    double percent;
  };
  std::vector<Report> reports;
  // Called on the worker after the gate has opened and before the result is returned, so the
  // progress reports have gone out by the time it throws.
  std::function<void()> fail;  // throws the failure; none for success
  // Returned by value on success, so the same report serves each run of this runner. Set it before
  // the repair starts.
  norvante::RepairReport result;
  // Called on the worker before the reports, with the job (to open an output file, say); what it
  // returns lives until the runner returns or throws.
  std::function<std::shared_ptr<void>(const RepairJob&)> before;

  // Guards jobs, which the worker appends to while the test thread counts them.
  std::mutex mutex;
  // Tests index into this without the lock once job_count has shown the entry or the repair has
  // ended; by then the entry they read has been appended.
  std::vector<RepairJob> jobs;
  // Must be declared before gate, which is initialised from its future; members are initialised in
  // the order of declaration.
  std::promise<void> gate_promise;
  // A shared future can be waited on again and again, so one opening serves later runs as well: a
  // second repair with the same object goes straight through.
  std::shared_future<void> gate = gate_promise.get_future().share();
  // A promise accepts one value and throws on a second, so this flag lets a test and the
  // destructor both call open_gate.
  bool gate_open = false;

  void open_gate() {
    if (gate_open) return;
    gate_open = true;
    gate_promise.set_value();
  }
  // Opens a gate that an early return from a test left shut, since a waiting runner leaves its
  // loop just when the gate opens or its token is cancelled.
  ~ScriptedRepair() { open_gate(); }

  // The returned function holds a pointer to this object, so the ScriptedRepair has to outlive the
  // runs made with it. A run goes: record the job, call before, send the reports, wait at the
  // gate, then fail or return the result.
  norvante::RepairRunner runner() {
    return [this](const RepairJob& job, const norvante::ProgressCallback& progress,
                  const norvante::CancelToken& cancel) {
      {
        // The lock ends with this small block. Holding it through the wait below would block
        // job_count on the test thread for as long as the gate is shut.
        const std::lock_guard lock(mutex);
        jobs.push_back(job);
      }
      // Whatever before returns is held until the lambda is left, by return or by exception. An
      // uncommitted OutputFile kept here is therefore dropped during cancellation just as the
      // engine's own would be.
      const std::shared_ptr<void> held = before ? before(job) : nullptr;
      for (const Report& report : reports)
        progress(report.message, report.percent);
      // Waits in steps of 2 ms so that a cancellation is noticed between them. If the gate is
      // already open the loop body does not run, and the token is not looked at.
      while (gate.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
        cancel.throw_if_cancelled();
      // If fail returns without throwing, the run still ends as a success with result.
      if (fail) fail();
      return result;
    };
  }
  std::size_t job_count() {
    // Takes the same lock as the runner, so it can be polled with QTRY_COMPARE while the worker is
    // appending.
    const std::lock_guard lock(mutex);
    return jobs.size();
  }
};

// Runs the posted tasks: a report's task posts its console line as one more task.
void settle() {
  // processEvents handles what is pending and returns without waiting. Three rounds cover a task
  // that posts another task, but work still under way on another thread has to be awaited with
  // QTRY_VERIFY or QTRY_COMPARE instead.
  for (int round = 0; round < 3; ++round)
    QCoreApplication::processEvents();
}

// A fresh window with scripted dialogs for one test. services is declared first because the window
// is built from it, and it stays shared so that the test can read the record while the window uses
// it.
struct Fixture {
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  std::unique_ptr<NorvanteRepairApp> window = std::make_unique<NorvanteRepairApp>(services);

  Fixture() {
    window->show();
    settle();  // the first log line
  }
  // The destructor body runs before the members are destroyed, so the window still exists when
  // these last tasks are delivered.
  ~Fixture() {
    // Nothing of a finished repair may be left posted for the next test's window.
    settle();
  }
  NorvanteRepairApp& w() { return *window; }
};

// A recording cut off while it was written: the media data up to two thirds of its length, and
// nothing after it (the movie box, written last, is lost).
norvante::Bytes cut_before_its_movie_box(const norvante::Bytes& file) {
  // The four type characters of the media data box. Its 32-bit big-endian length stands in the
  // four bytes directly before them.
  const std::string_view tag = "mdat";
  const auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
  // With fewer than four bytes before the tag there is no length field to read, so the file is
  // returned unchanged.
  if (at - file.begin() < 4) return file;
  const auto size = norvante::be::read_u32(&*(at - 4));
  // Measured from the start of the box, four bytes before its tag. A box of 3000 bytes at offset
  // 40 has its tag at 44, and the cut falls at 40 + 2000 = 2040.
  const auto end = (at - file.begin()) - 4 + static_cast<std::ptrdiff_t>(size) * 2 / 3;
  // The bound by the file size covers a length field that claims more than the file holds.
  return norvante::Bytes(file.begin(), file.begin() + std::min<std::ptrdiff_t>(end, file.size()));
}

// The console text ends with a line break, so splitting it leaves an empty last part; dropping
// that makes last() the newest message and size() the number of lines.
QStringList console_lines(const NorvanteRepairApp& window) {
  QStringList lines =
      child<QPlainTextEdit>(window, "log_text")->toPlainText().split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// The message of a console line, after checking its "[HH:MM:SS] " stamp.
QString unstamped(const QString& line) {
  // Static, so the pattern is compiled once. It insists on a real time of day: hours 00 to 23,
  // minutes and seconds 00 to 59, and a space after the bracket.
  static const QRegularExpression stamp(QStringLiteral(R"(^\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] )"));
  const auto match = stamp.match(line);
  // A line without a stamp comes back marked rather than ending the test here, so the caller's
  // comparison fails and shows the offending line.
  if (!match.hasMatch()) return QStringLiteral("<no time stamp: ") + line + QLatin1Char('>');
  return line.mid(match.capturedLength());
}

// The console's messages in order without their stamps, which is what makes comparison with fixed
// texts possible.
QStringList console_messages(const NorvanteRepairApp& window) {
  QStringList messages;
  for (const QString& line : console_lines(window))
    messages << unstamped(line);
  return messages;
}

// Unlike child, this returns null for a missing window, since tests ask it as often whether a
// dialog is absent as whether it is there.
QDialog* child_window(const NorvanteRepairApp& window, const char* name) {
  return window.findChild<QDialog*>(QString::fromLatin1(name));
}

// Closes the result dialog and waits until it is gone, so that the next one can be told apart.
bool close_result_dialog(const NorvanteRepairApp& window) {
  // A QPointer turns null when the dialog is deleted, so the wait below ends with its destruction
  // and not merely when it is hidden. Until then findChild could still return the old dialog.
  QPointer<QDialog> dialog(child_window(window, "result_dialog"));
  // Reports failure when there is nothing to close, so a caller's QVERIFY also proves that the
  // dialog had opened.
  if (!dialog) return false;
  dialog->close();
  // qWaitFor keeps the event loop turning, which a deletion deferred by close() needs in order to
  // happen.
  return QTest::qWaitFor([&] { return !dialog; });
}

// The image must be a grab of window itself, because the widget's point is translated into that
// window's coordinates. It reads the right pixel where the grab has one image pixel per logical
// pixel.
QColor pixel_of(const QImage& image, const QWidget& window, const QWidget& widget, QPoint at) {
  return image.pixelColor(widget.mapTo(&window, at));
}

void write_bytes(const std::string& path, const norvante::Bytes& bytes) {
  nt::write_file(path, bytes);
}

// The contrast ratio of two colours as the accessibility guidelines define it (1 to 21).
double contrast(const QColor& a, const QColor& b) {
  // Relative luminance from 0 for black to 1 for white. The ratio adds 0.05 to both, so black on
  // white gives 1.05 / 0.05 = 21 and two equal colours give 1.
  const auto luminance = [](const QColor& c) {
    // Undoes the sRGB curve of one channel given as 0 to 1; the weighted sum below is meaningful
    // just on linear values.
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  // The larger luminance goes on top, so the order of the two arguments does not matter and the
  // result is at least 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The names of the entries in folder, sorted (none when there is no folder).
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms are used throughout, so a folder that does not exist, or an error while
  // advancing, ends the loop instead of throwing. Tests rely on this to poll an output folder that
  // a worker has yet to create.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Logged by a new window. Fixture settles after showing it, so this is the first console line of
// each expected list below.
const QString kFirstLine =
    QStringLiteral("Sistema de Reparación de Video Norvante cargado correctamente.");

}  // namespace

// ---- launch_gui in a child process
// --------------------------------------------------------------- The test binary run with one of
// these arguments calls launch_gui itself, starts a repair in the window it opens (with "during
// repair"), then closes the window.
constexpr std::string_view kLaunchIdle = "--launch-gui-then-close";
// Tells the child to start a repair first, so that the window is closed with a worker still
// running.
constexpr std::string_view kLaunchDuringRepair = "--launch-gui-close-during-repair";
// With files after it: launch_gui opens with them, and the child prints the three fields.
constexpr std::string_view kLaunchWithFiles = "--launch-gui-with-files";
// These two switches are globals because a Qt pre-routine is a plain function without arguments.
// run_launch_gui_child sets them before launch_gui creates the application.
bool child_repairs = false;
bool child_prints_fields = false;

// Runs when launch_gui's application exists, before its event loop: the posted task runs in it.
void drive_launched_window() {
  // A pre-routine runs while the application object is being constructed, when there is no window
  // to find. The queued call waits for the event loop, by which time launch_gui has opened its
  // window.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        NorvanteRepairApp* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
          if (auto* app = qobject_cast<NorvanteRepairApp*>(widget)) window = app;
        // Exits at once with a status of its own, so the parent's comparison with 0 tells a
        // missing window (10) from a repair that did not start (11).
        if (!window) std::_Exit(10);
        if (child_prints_fields) {
          // Prints label=value lines for the parent to search for. The labels are the child's own;
          // the second name in each pair is the widget's object name.
          const std::pair<const char*, const char*> fields[] = {
              {"corrupt", "entry_corrupt"}, {"reference", "entry_ref"}, {"output", "entry_out"}};
          for (const auto& [label, name] : fields)
            std::printf("%s=%s\n", label, qPrintable(child<QLineEdit>(*window, name)->text()));
          // Output to a pipe is buffered in full, and _Exit does not flush it, so the lines are
          // pushed out as soon as they are written.
          std::fflush(stdout);
        }
        if (child_repairs) {
          // A worker that reports until it is cancelled, so that posts keep coming while the
          // window closes; it says so when it stops.
          window->repair_runner = [](const RepairJob&, const norvante::ProgressCallback& progress,
                                     const norvante::CancelToken& cancel) {
            // Leaves through the exception thrown by throw_if_cancelled. Reporting once per
            // millisecond keeps tasks arriving at the window while it is being closed, which is
            // the situation under test.
            for (;;) {
              progress("informe", 1.0);
              // The token is read first without throwing, so that the line can be printed and
              // flushed before the exception unwinds the worker.
              if (cancel.cancelled()) {
                std::printf("worker cancelled\n");
                std::fflush(stdout);
                cancel.throw_if_cancelled();
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Not reached, since the loop above ends by throwing; it gives the lambda the report
            // type that the runner must return.
            return norvante::RepairReport{};
          };
          // The running executable is a file that exists and can be read, which is enough to pass
          // the window's checks. The scripted worker does not open it.
          const QString self = QCoreApplication::applicationFilePath();
          child<QLineEdit>(*window, "entry_corrupt")->setText(self);
          child<QLineEdit>(*window, "entry_ref")->setText(self);
          child<QLineEdit>(*window, "entry_out")
              ->setText(QDir::tempPath() + QStringLiteral("/norvante-launch-test-out.mp4"));
          child<QPushButton>(*window, "btn_repair")->click();
          // The click starts the repair synchronously if the fields are accepted. Without this
          // exit the rest would test closing an idle window under the wrong name.
          if (!window->repair_running()) std::_Exit(11);
        }
        // The delay gives the worker time to report before the window closes. The timer has the
        // window as its context, so it does not fire if the window goes first.
        QTimer::singleShot(300, window, [window] {
          std::printf("closing%s\n",
                      NorvanteRepairApp::repair_worker_running() ? " during a repair" : "");
          std::fflush(stdout);
          if (child_repairs) {
            // The question whether to cancel is answered Yes as soon as it shows.
            auto* answer = new QTimer(window);
            // Set up before close() is called, because close() waits in the question's own event
            // loop and nothing after it would run until the box is answered. The timer ticks
            // inside that loop.
            QObject::connect(answer, &QTimer::timeout, [answer] {
              auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
              // Ticks that come before the box is the active modal window are skipped; the next
              // one follows 20 ms later.
              if (!box) return;
              // Printing the text lets the parent check which question was asked, not just that
              // one was.
              std::printf("asked: %s\n", qPrintable(box->text()));
              box->button(QMessageBox::Yes)->click();
              answer->stop();
            });
            answer->start(20);
          }
          window->close();
        });
      },
      Qt::QueuedConnection);
}

// The body of the child process: set the switches, register the routine that drives the window,
// then hand control to launch_gui until the window has closed.
int run_launch_gui_child(bool during_repair, const QStringList& paths = {}) {
  child_repairs = during_repair;
  child_prints_fields = !paths.isEmpty();
  // Has to come before launch_gui, since the routine is called by the constructor of the
  // application that launch_gui creates.
  qAddPreRoutine(drive_launched_window);
  norvante::launch_gui(paths);
  // A worker still alive at this point would change the line to "ended with a worker", which the
  // parent's exact comparison rejects.
  std::printf("ended%s\n", NorvanteRepairApp::repair_worker_running() ? " with a worker" : "");
  return 0;
}

// Qt Test calls the private slots as test functions; one ending in _data fills the table for the
// slot it is named after, which then runs once per row. The tests that drive a window build their
// own, so no widget state passes between them. QVERIFY and QCOMPARE return from the enclosing
// function when they fail, so inside a lambda they leave just the lambda.
class TestGui : public QObject {
  Q_OBJECT

 private slots:
  // ---- the main window ------------------------------------------------------------------------
  void window_starts_idle_with_its_title_sizes_palette_and_texts() {
    // Checks the window before it has had any input, so other tests can take these texts and
    // values as their starting point.
    Fixture f;
    NorvanteRepairApp& w = f.w();
    QCOMPARE(w.windowTitle(), QStringLiteral("Norvante - Reparador Avanzado de Video MP4 / MOV"));
    QCOMPARE(w.size(), QSize(840, 740));
    QCOMPARE(w.minimumSize(), QSize(800, 680));
    // The window's colour fields are compared with literals, so a changed palette shows up here as
    // well as in the pixel checks of the next test.
    const std::vector<std::pair<QString, const char*>> palette = {
        {w.bg_color, "#1e1e2e"},     {w.card_bg, "#252538"},   {w.accent_color, "#89b4fa"},
        {w.btn_bg, "#a6e3a1"},       {w.btn_hover, "#94e2d5"}, {w.text_color, "#cdd6f4"},
        {w.subtext_color, "#a6adc8"}};
    for (const auto& [field, value] : palette)
      QCOMPARE(field, QString::fromLatin1(value));

    QVERIFY(child<QLineEdit>(w, "entry_corrupt")->text().isEmpty());
    QVERIFY(child<QLineEdit>(w, "entry_ref")->text().isEmpty());
    QVERIFY(child<QLineEdit>(w, "entry_out")->text().isEmpty());
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: Esperando archivos..."));
    // progress_value is the percentage as reported; the bar holds its own integer scale and is
    // compared with its minimum instead.
    QCOMPARE(w.progress_value(), 0.0);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->value(),
             child<QProgressBar>(w, "progress_bar")->minimum());
    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⚡ REPARAR VIDEO"));
    QVERIFY(!child<QCheckBox>(w, "chk_deep_repair")->isChecked());
    QCOMPARE(child<QCheckBox>(w, "chk_deep_repair")->text(),
             QStringLiteral("Reparación profunda (grabaciones interrumpidas: video y audio)"));
    QCOMPARE(console_messages(w), QStringList{kFirstLine});
    QVERIFY(child<QPlainTextEdit>(w, "log_text")->isReadOnly());

    // Labels are collected by text rather than by object name. contains tolerates further labels,
    // so adding one to the window does not break this test.
    QStringList labels;
    for (const QLabel* label : w.findChildren<QLabel*>())
      labels << label->text();
    for (const char* text :
         {"Norvante Video Repair",
          "Funciona con los siguientes formatos de video .mp4, .mov, .m4v,.3gp y audio mp4a .mp3.",
          "¿Perdiste otros archivos, fotos o documentos borrados?",
          "Escaneá tu disco duro, pendrive o tarjeta de memoria y recuperalos al instante con "
          "Norvante.",
          "Video Corrupto :", "Video de Referencia (Sano):", "Ruta de Salida (Video Reparado):",
          "Consola de Registro Binario:"})
      QVERIFY2(labels.contains(QString::fromUtf8(text)), text);
    QCOMPARE(child<QPushButton>(w, "btn_try_free")->text(),
             QStringLiteral("Probar Norvante Gratis"));
    QCOMPARE(child<QPushButton>(w, "btn_buy")->text(), QStringLiteral("Comprar Norvante"));
    for (QPushButton* browse :
         {child<QPushButton>(w, "btn_browse_corrupt"), child<QPushButton>(w, "btn_browse_ref"),
          child<QPushButton>(w, "btn_browse_out")})
      QCOMPARE(browse->text(), QStringLiteral("Examinar..."));
  }

  void named_styles_paint_the_palette_colours() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Grabs the window anew for each sample, so changes from hovering, disabling or progress
    // between two calls are seen.
    const auto colour_at = [&](const QWidget& widget, QPoint at) {
      return pixel_of(w.grab().toImage(), w, widget, at).name();
    };
    // The sample points lie a few pixels inside a corner, clear of text and of the outermost
    // border.
    QCOMPARE(colour_at(*w.centralWidget(), {4, 4}), QStringLiteral("#1e1e2e"));
    QCOMPARE(colour_at(*w.menuBar(), {w.menuBar()->width() - 4, 4}), QStringLiteral("#252538"));
    // The field sits in a row widget and the row sits in the card, hence two steps up. A further
    // layout level between them would make this read the wrong widget.
    const QWidget* path_card = child<QLineEdit>(w, "entry_corrupt")->parentWidget()->parentWidget();
    QCOMPARE(colour_at(*path_card, {4, 4}), QStringLiteral("#252538"));
    QCOMPARE(colour_at(*child<QLineEdit>(w, "entry_corrupt"), {3, 3}), QStringLiteral("#181825"));
    QCOMPARE(colour_at(*child<QPushButton>(w, "btn_browse_corrupt"), {2, 2}),
             QStringLiteral("#45475a"));
    QCOMPARE(colour_at(*child<QPushButton>(w, "btn_buy"), {2, 2}), QStringLiteral("#a6e3a1"));
    QCOMPARE(colour_at(*child<QPlainTextEdit>(w, "log_text"), {2, 2}), QStringLiteral("#11111b"));
    // The middle of the bar tells empty from full: it shows the groove colour at 0 and the fill
    // colour once progress reaches 100.
    const QPoint bar_middle(child<QProgressBar>(w, "progress_bar")->width() / 2,
                            child<QProgressBar>(w, "progress_bar")->height() / 2);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->height(), 18);
    QCOMPARE(colour_at(*child<QProgressBar>(w, "progress_bar"), bar_middle),
             QStringLiteral("#181825"));

    QCOMPARE(colour_at(*child<QPushButton>(w, "btn_repair"), {2, 2}), QStringLiteral("#a6e3a1"));
    // Under the mouse pointer; a disabled button keeps its disabled colour there.
    QTest::mouseMove(child<QPushButton>(w, "btn_repair"));
    // The hover style arrives with an event after the pointer has moved, so the colour is polled
    // instead of read once.
    QTRY_COMPARE(colour_at(*child<QPushButton>(w, "btn_repair"), {2, 2}),
                 QStringLiteral("#94e2d5"));
    // Disabled while the pointer is still over it: the disabled colour has to win over the hover
    // colour already showing.
    child<QPushButton>(w, "btn_repair")->setEnabled(false);
    QCOMPARE(colour_at(*child<QPushButton>(w, "btn_repair"), {2, 2}), QStringLiteral("#45475a"));
    // Moving the pointer to another button also takes it off the repair button, so that it can
    // enter the disabled button afresh below.
    QTest::mouseMove(child<QPushButton>(w, "btn_browse_out"));
    QTRY_COMPARE(colour_at(*child<QPushButton>(w, "btn_browse_out"), {2, 2}),
                 QStringLiteral("#585b70"));
    QTest::mouseMove(child<QPushButton>(w, "btn_repair"));
    // Confirms that the pointer really is on the disabled button; without it the colour check
    // below could pass for lack of hovering.
    QTRY_VERIFY(child<QPushButton>(w, "btn_repair")->underMouse());
    QCOMPARE(colour_at(*child<QPushButton>(w, "btn_repair"), {2, 2}), QStringLiteral("#45475a"));
    w.set_progress(100.0);
    QCOMPARE(colour_at(*child<QProgressBar>(w, "progress_bar"), bar_middle),
             QStringLiteral("#89b4fa"));

    // The header is drawn in the accent colour.
    QLabel* header = nullptr;
    // The header label is picked out by its text. A changed title would leave the pointer null and
    // stop at the next check.
    for (QLabel* label : w.findChildren<QLabel*>())
      if (label->text() == QStringLiteral("Norvante Video Repair")) header = label;
    QVERIFY(header);
    const QImage header_image = header->grab().toImage();
    // Glyph edges are blended with the background, so the test looks for one pixel of the exact
    // accent colour rather than expecting it at a fixed place.
    bool accent_seen = false;
    for (int y = 0; y < header_image.height() && !accent_seen; ++y)
      for (int x = 0; x < header_image.width() && !accent_seen; ++x)
        accent_seen = header_image.pixelColor(x, y).name() == QStringLiteral("#89b4fa");
    QVERIFY(accent_seen);
  }

  void console_lines_carry_their_colour_and_the_console_scrolls_to_the_end() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Sixty lines plus the window's first one make the 61 counted below, numbered from 0 to 59.
    for (int i = 0; i < 60; ++i)
      w.log_message(QStringLiteral("línea %1").arg(i));
    settle();
    QCOMPARE(console_lines(w).size(), 61);
    QCOMPARE(console_messages(w).last(), QStringLiteral("línea 59"));
    const QScrollBar* scroll = child<QPlainTextEdit>(w, "log_text")->verticalScrollBar();
    // Without this, a console whose lines fitted would pass the next check with both values at 0.
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
    QTextCursor last(child<QPlainTextEdit>(w, "log_text")->document());
    // The text ends with a line break, so End stands in an empty line. One step back lands after
    // the last message's final character, and charFormat gives the format of the character before
    // the cursor.
    last.movePosition(QTextCursor::End);
    last.movePosition(QTextCursor::PreviousCharacter);
    QCOMPARE(last.charFormat().foreground().color().name(), QStringLiteral("#a6e3a1"));
  }

  void only_the_console_grows_and_nothing_is_clipped_at_the_minimum_size() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Measured at the smallest size the window allows, where clipping would show first; the later
    // growth is also counted from here.
    w.resize(w.minimumSize());
    // The new size may be delivered by an event, so it is awaited before anything is measured.
    // settle then lets the layout finish.
    QTRY_COMPARE(w.size(), QSize(800, 680));
    settle();

    // Every text is shown whole at the smallest size (the status line, whose text is the
    // engine's, is cut at the edge by design).
    for (const QWidget* widget : w.centralWidget()->findChildren<QWidget*>()) {
      // Hidden widgets, such as the controls for many files, have no meaningful place yet. The
      // status line is exempt for the reason given above.
      if (!widget->isVisible() || widget == child<QLabel>(w, "lbl_status")) continue;
      const QRect inside_window(QPoint(0, 0), w.size());
      // The widget's rectangle is moved into window coordinates, so a child hanging over the edge
      // of its own parent is caught too.
      QVERIFY2(inside_window.contains(QRect(widget->mapTo(&w, QPoint(0, 0)), widget->size())),
               qPrintable(widget->objectName() + widget->metaObject()->className()));
      const auto* label = qobject_cast<const QLabel*>(widget);
      // A wrapped label's height depends on its width, so it is asked how tall it must be at the
      // width it got. The other texts are held against their size hint.
      if (label && label->wordWrap()) {
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(label->text()));
      } else if (label || qobject_cast<const QPushButton*>(widget) ||
                 qobject_cast<const QCheckBox*>(widget)) {
        QVERIFY2(widget->width() >= widget->sizeHint().width() &&
                     widget->height() >= widget->sizeHint().height(),
                 qPrintable(widget->objectName() + QLatin1Char(' ') +
                            (label ? label->text() : QString())));
      }
    }

    // Climbs from a control to its ancestor directly under the central widget, which is the unit
    // the main layout places.
    const auto block_of = [&](QWidget* widget) {
      while (widget->parentWidget() != w.centralWidget())
        widget = widget->parentWidget();
      return widget;
    };
    QWidget* console = block_of(child<QPlainTextEdit>(w, "log_text"));
    std::vector<QWidget*> fixed_blocks;
    // Inside this loop the variable hides the child function template, so a lookup by object name
    // cannot be written here.
    for (QWidget* child : w.centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (child != console) fixed_blocks.push_back(child);
    // Ties the test to the layout: adding or removing a block under the central widget requires
    // this number to change.
    QCOMPARE(fixed_blocks.size(), std::size_t{5});
    std::vector<int> heights;
    for (QWidget* block : fixed_blocks)
      heights.push_back(block->height());
    // Taken at 800 by 680. The comparisons below add the exact growth of the window to these
    // figures.
    const int console_height = console->height();
    const int entry_width = child<QLineEdit>(w, "entry_out")->width();
    const int bar_width = child<QProgressBar>(w, "progress_bar")->width();

    w.resize(800, 900);
    QTRY_COMPARE(w.size(), QSize(800, 900));
    settle();
    // The five other blocks must keep their height, so the whole gain of 900 - 680 = 220 pixels
    // has to go to the console.
    for (std::size_t i = 0; i < fixed_blocks.size(); ++i)
      QCOMPARE(fixed_blocks[i]->height(), heights[i]);
    QCOMPARE(console->height(), console_height + 220);

    w.resize(1100, 900);
    QTRY_COMPARE(w.size(), QSize(1100, 900));
    settle();
    // The width grows from 800 to 1100, and the output field and the bar must take the full 300
    // pixels.
    QCOMPARE(child<QLineEdit>(w, "entry_out")->width(), entry_width + 300);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->width(), bar_width + 300);
    // The blocks keep 24 pixels to the window's sides.
    QCOMPARE(console->mapTo(&w, QPoint(0, 0)).x(), 24);
    // 24 pixels on either side leave 1100 - 48 = 1052 for the console.
    QCOMPARE(console->width(), 1100 - 48);
  }

  void output_name_proposal_data() {
    QTest::addColumn<QString>("damaged");
    QTest::addColumn<QString>("proposal");
    // The suffix goes in front of the extension, whose case is kept. A name without an extension
    // gets .mp4.
    QTest::newRow("extension case kept") << "D:/videos/clip.MOV"
                                         << "D:/videos/clip_reparado.MOV";
    QTest::newRow("no extension") << "D:/videos/clip"
                                  << "D:/videos/clip_reparado.mp4";
    // Dots before the last separator belong to a folder and are not an extension; the next row
    // asks the same of backslash paths.
    QTest::newRow("dot in a folder name") << "D:/videos.old/clip"
                                          << "D:/videos.old/clip_reparado.mp4";
    QTest::newRow("dot in a backslash folder") << "D:\\videos.old\\clip"
                                               << "D:\\videos.old\\clip_reparado.mp4";
    QTest::newRow("last dot") << "D:/videos/a.b.mp4"
                              << "D:/videos/a.b_reparado.mp4";
    // A name that merely starts with a dot has no extension, so the whole of ".mp4" is the stem
    // and a new extension is added after the suffix.
    QTest::newRow("leading dot only") << "D:/videos/.mp4"
                                      << "D:/videos/.mp4_reparado.mp4";
    // Leading dots are passed over in the search for the extension, but a later dot still counts:
    // "..clip.mov" has the extension .mov.
    QTest::newRow("leading dots then extension") << "/home/u/..clip.mov"
                                                 << "/home/u/..clip_reparado.mov";
    QTest::newRow("unix path") << "/home/ana/Vídeos/boda.mp4"
                               << "/home/ana/Vídeos/boda_reparado.mp4";
  }
  void output_name_proposal() {
    QFETCH(QString, damaged);
    QFETCH(QString, proposal);
    QCOMPARE(norvante::propose_output_path(damaged), proposal);
  }

  void picking_the_damaged_file_proposes_the_output_once() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    RecordingServices& s = *f.services;

    // One empty answer stands for the user closing the dialog. The fields must stay empty, while
    // the request itself is still recorded.
    s.answers = QStringList{QString()};  // cancelled
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
    QVERIFY(child<QLineEdit>(w, "entry_corrupt")->text().isEmpty());
    QVERIFY(child<QLineEdit>(w, "entry_out")->text().isEmpty());
    QCOMPARE(s.open_requests.size(), std::size_t{1});
    QCOMPARE(s.open_requests[0].title, QStringLiteral("Seleccionar Video Corrupto"));
    QCOMPARE(s.open_requests[0].filters,
             (QStringList{QStringLiteral("Archivos MP4/MOV (*.mp4 *.mov *.3gp)"),
                          QStringLiteral("Todos los archivos (*)")}));

    // The first real pick fills two fields: the damaged file and, because the output was empty,
    // its proposal.
    s.answers = QStringList{QStringLiteral("D:/videos/clip.MOV")};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(), QStringLiteral("D:/videos/clip.MOV"));
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(),
             QStringLiteral("D:/videos/clip_reparado.MOV"));

    // A second pick replaces the damaged file and, while the output field still holds the first
    // proposal, the proposal too.
    s.answers = QStringList{QStringLiteral("D:/otros/b.mp4")};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(), QStringLiteral("D:/otros/b.mp4"));
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), QStringLiteral("D:/otros/b_reparado.mp4"));

    // Blanks in the output field are kept too.
    child<QLineEdit>(w, "entry_out")->setText(QStringLiteral("   "));
    // The three blanks differ from the last proposal, so they count as the user's own text and
    // survive this pick.
    s.answers = QStringList{QStringLiteral("D:/videos/c.mp4")};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), QStringLiteral("   "));

    // Typing a path proposes nothing.
    child<QLineEdit>(w, "entry_out")->clear();
    child<QLineEdit>(w, "entry_corrupt")->clear();
    // Typed key by key, the path goes through the field's normal editing. Proposing belongs to
    // picking and dropping files, not to typing.
    QTest::keyClicks(child<QLineEdit>(w, "entry_corrupt"), QStringLiteral("D:/videos/typed.mp4"));
    QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(), QStringLiteral("D:/videos/typed.mp4"));
    QVERIFY(child<QLineEdit>(w, "entry_out")->text().isEmpty());
  }

  void picking_the_reference_and_the_output() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    RecordingServices& s = *f.services;

    // A reference has no bearing on the output name, so the output field must stay empty after
    // this pick.
    s.answers = QStringList{QStringLiteral("/v/ref.mov")};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_ref"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_ref")->text(), QStringLiteral("/v/ref.mov"));
    QVERIFY(child<QLineEdit>(w, "entry_out")->text().isEmpty());
    QCOMPARE(s.open_requests.back().title,
             QStringLiteral("Seleccionar Video de Referencia (Sano)"));
    QCOMPARE(s.open_requests.back().filters, s.open_requests.front().filters);
    QCOMPARE(s.open_requests.back().filters.size(), 2);

    s.answers = QStringList{QString()};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_ref"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_ref")->text(), QStringLiteral("/v/ref.mov"));

    // A path already present shows that cancelling the save dialog keeps the field rather than
    // clearing it.
    child<QLineEdit>(w, "entry_out")->setText(QStringLiteral("/v/previous.mp4"));
    s.answers = QStringList{QString()};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_out"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), QStringLiteral("/v/previous.mp4"));
    QCOMPARE(s.save_requests.size(), std::size_t{1});
    QCOMPARE(s.save_requests[0].title, QStringLiteral("Guardar Video Reparado Como"));
    QCOMPARE(s.save_requests[0].default_suffix, QStringLiteral(".mp4"));
    QCOMPARE(s.save_requests[0].filters,
             (QStringList{QStringLiteral("Video MP4 (*.mp4)"), QStringLiteral("Video MOV (*.mov)"),
                          QStringLiteral("Todos los archivos (*)")}));

    // The chosen path is taken as it is: the .mov ending stays although the dialog's default
    // suffix is .mp4.
    s.answers = QStringList{QStringLiteral("/v/salida.mov")};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_out"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), QStringLiteral("/v/salida.mov"));
    QCOMPARE(child<QLineEdit>(w, "entry_ref")->text(), QStringLiteral("/v/ref.mov"));
    QVERIFY(child<QLineEdit>(w, "entry_corrupt")->text().isEmpty());
  }

  // ---- the repair job -------------------------------------------------------------------------
  void validation_runs_in_order_and_stops_at_the_first_failure_data() {
    QTest::addColumn<QString>("damaged");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("message");  // empty: the repair starts
    QTest::addColumn<bool>("deep");        // deep repair on
    // These three texts are shared by the rows below. Which one a row expects shows the order of
    // the checks: damaged file, then reference, then output.
    const QString bad_damaged =
        QStringLiteral("Por favor seleccione un archivo de video corrupto válido.");
    const QString bad_reference =
        QStringLiteral("Por favor seleccione un archivo de video de referencia válido.");
    const QString bad_output =
        QStringLiteral("Por favor especifique la ruta para guardar el video reparado.");
    // {file} and {dir} stand for an existing file and folder, {missing} for a path that is not.
    QTest::newRow("all empty") << ""
                               << ""
                               << "" << bad_damaged << false;
    QTest::newRow("damaged blanks") << "   "
                                    << "{file}"
                                    << "{out}" << bad_damaged << false;
    QTest::newRow("damaged missing") << "{missing}"
                                     << "{file}"
                                     << "{out}"
                                     << "No se encontró el video corrupto:\n\n{missing}" << false;
    // Reference and output are both empty, and the reference's message is expected, so the output
    // is not looked at before it.
    QTest::newRow("reference empty") << "{file}"
                                     << ""
                                     << "" << bad_reference << false;
    QTest::newRow("reference missing")
        << "{file}"
        << "{missing}"
        << "{out}"
        << "No se encontró el video de referencia:\n\n{missing}" << false;
    QTest::newRow("output empty") << "{file}"
                                  << "{file}"
                                  << "" << bad_output << false;
    QTest::newRow("output blanks") << "{file}"
                                   << "{file}"
                                   << " \t " << bad_output << false;
    // The output need not exist; with the inputs in order this row starts a repair instead of
    // giving a message.
    QTest::newRow("an output that is not there yet") << "{file}"
                                                     << "{file}"
                                                     << "{missing}"
                                                     << "" << false;
    QTest::newRow("a folder as damaged file")
        << "{dir}"
        << "{dir}"
        << "{out}"
        << "El video corrupto indicado es una carpeta, no un archivo:\n\n{dir}" << false;
    // Deep repair may do without a reference (from the damaged file's own settings), but a
    // reference named must be there, and the other paths are checked as before.
    QTest::newRow("reference empty with deep repair") << "{file}"
                                                      << "  "
                                                      << "{out}"
                                                      << "" << true;
    QTest::newRow("reference missing with deep repair")
        << "{file}"
        << "{missing}"
        << "{out}"
        << "No se encontró el video de referencia:\n\n{missing}" << true;
    QTest::newRow("damaged empty with deep repair") << ""
                                                    << ""
                                                    << "{out}" << bad_damaged << true;
    QTest::newRow("output empty with deep repair") << "{file}"
                                                   << ""
                                                   << "" << bad_output << true;
  }
  void validation_runs_in_order_and_stops_at_the_first_failure() {
    QFETCH(QString, damaged);
    QFETCH(QString, reference);
    QFETCH(QString, output);
    QFETCH(QString, message);
    QFETCH(bool, deep);
    nt::TempDir dir;
    write_bytes(dir.file("video.mp4"), nt::bytes_of("data"));
    // Works on a copy and is applied to the fields and to the expected message alike, so the path
    // quoted in the message has to match the one entered.
    const auto expand = [&](QString text) {
      text.replace(QStringLiteral("{file}"), QString::fromStdString(dir.file("video.mp4")));
      text.replace(QStringLiteral("{dir}"), QString::fromStdString(dir.path().string()));
      text.replace(QStringLiteral("{missing}"), QString::fromStdString(dir.file("absent.mp4")));
      text.replace(QStringLiteral("{out}"), QString::fromStdString(dir.file("out.mp4")));
      return text;
    };
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    w.repair_runner = repair.runner();
    // A mark that tells the two outcomes apart: a refused start must leave 42 standing, while a
    // started repair resets the progress to 0.
    w.set_progress(42.0);
    child<QCheckBox>(w, "chk_deep_repair")->setChecked(deep);
    child<QLineEdit>(w, "entry_corrupt")->setText(expand(damaged));
    child<QLineEdit>(w, "entry_ref")->setText(expand(reference));
    child<QLineEdit>(w, "entry_out")->setText(expand(output));

    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    // A row with a message ends in this branch: one error box, the button still enabled, status
    // and console untouched and no job handed to the runner.
    if (!message.isEmpty()) {
      QCOMPARE(f.services->errors.size(), std::size_t{1});
      QCOMPARE(f.services->errors[0].title, QStringLiteral("Error de entrada"));
      QCOMPARE(f.services->errors[0].text, expand(message));
      QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
      QCOMPARE(w.progress_value(), 42.0);
      QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
               QStringLiteral("Estado: Esperando archivos..."));
      settle();
      QCOMPARE(console_messages(w), QStringList{kFirstLine});
      QCOMPARE(repair.job_count(), std::size_t{0});
      return;
    }
    QVERIFY(f.services->errors.empty());
    QVERIFY(w.repair_running());
    QCOMPARE(w.progress_value(), 0.0);
    // The job is recorded on the worker thread some time after the click, so its arrival is
    // awaited before jobs[0] is read.
    QTRY_COMPARE(repair.job_count(), std::size_t{1});
    // The engine gets the reference as given: an empty one means none.
    QCOMPARE(QString::fromStdString(repair.jobs[0].reference_path), expand(reference).trimmed());
    QCOMPARE(repair.jobs[0].deep_repair, deep);
    // Until here the runner waits at the gate, which keeps the repair running while the checks
    // above look at it.
    repair.open_gate();
    QTRY_VERIFY(!w.repair_running());
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
  }

  // ---- the decoding check's pictures in the result dialog
  // ---------------------------------------- A real repair of an ffmpeg-made recording cut off
  // mid-write: the dialog shows the pictures of the keyframes the check decoded, each with its
  // time, and a click opens the output there.
  void the_result_dialog_shows_the_keyframes_pictures() {
    if (!nt::ffmpeg_available()) QSKIP("ffmpeg is not installed");
    nt::TempDir dir;
    nt::ClipOptions clip;
    clip.seconds = 4;
    // A keyframe every 25 frames with scene-cut detection off puts them at fixed places, and
    // without B-frames the order of decoding is the order of showing. The thumbnails' times below
    // depend on this.
    clip.extra_args = {"-g", "25", "-sc_threshold", "0", "-bf", "0"};
    nt::make_clip(dir.file("original.mp4"), clip);
    // The movie box's type overwritten: header restoration gives it back.
    norvante::Bytes damaged = nt::read_file(dir.file("original.mp4"));
    const std::string_view movie_tag = "moov";
    // Finds the first occurrence of the type characters in the file and overwrites just those four
    // bytes, leaving the box's length and contents intact.
    const auto moov =
        std::search(damaged.begin(), damaged.end(), movie_tag.begin(), movie_tag.end());
    std::copy_n("free", 4, moov);
    write_bytes(dir.file("cut.mp4"), damaged);

    Fixture f;
    NorvanteRepairApp& w = f.w();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("cut.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("original.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("out.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    // This is the real engine followed by a decoding check, so the default waiting time of the
    // macro would be too short a limit.
    QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "result_dialog"), 60000);
    QDialog* dialog = child_window(w, "result_dialog");
    QVERIFY(f.services->errors.empty());
    // The check says nothing on the status line or the console: they keep the engine's last line.
    QVERIFY(child<QLabel>(w, "lbl_status")->text().contains(QStringLiteral("restaurada")));
    // The check has a progress text of its own, which must not reach the console.
    QVERIFY(
        !console_messages(w).contains(QString::fromUtf8(norvante::messages::kCheckingKeyframes)));
    QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("result_decoding"))
                ->text()
                .contains(QStringLiteral("decodificadas sin errores")));
    // findChildren returns them in the order they were added to the dialog, which is why the list
    // of times below can be compared as it stands.
    const QList<QToolButton*> pictures =
        dialog->findChildren<QToolButton*>(QStringLiteral("result_thumbnail"));
    // Start, middle and end: the keyframes at 0, 1 and 3 seconds (of those at 0, 1, 2 and 3).
    QStringList times;
    for (const QToolButton* picture : pictures) {
      times << picture->text();
      QVERIFY(!picture->icon().isNull());
      // The picture is scaled to a common height limit; its width follows from the recording.
      QVERIFY(picture->iconSize().height() <= norvante::kThumbnailHeight);
      QVERIFY(picture->isVisible());
    }
    // Three pictures for four keyframes: the one at 2 seconds is left out.
    QCOMPARE(times, (QStringList{QStringLiteral("00:00"), QStringLiteral("00:01"),
                                 QStringLiteral("00:03")}));
    // The picture is the recording's: ffmpeg's test pattern is not one flat colour.
    const QImage first = pictures.front()->icon().pixmap(pictures.front()->iconSize()).toImage();
    QSet<QRgb> colours;
    // Every fourth pixel along the middle row is enough: a blank or single-coloured picture would
    // give one colour, and more than three are required.
    for (int x = 0; x < first.width(); x += 4)
      colours.insert(first.pixel(x, first.height() / 2));
    QVERIFY(colours.size() > 3);
    // Cleared so that the comparison after the click sees just what that click opened.
    f.services->urls.clear();
    QTest::mouseClick(pictures.back(), Qt::LeftButton);
    // The recording services have no player: the output opens as a file.
    QCOMPARE(f.services->urls,
             (std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(dir.file("out.mp4")))}));
    QVERIFY(close_result_dialog(w));
  }

  // ---- the diagnosis --------------------------------------------------------------------------
  // "Diagnosticar", beside the repair button, diagnoses the damaged file off the UI thread with
  // the reference, and shows in a dialog the text the command line prints, in a monospace face,
  // which "Copiar" copies whole. Nothing is written; without a damaged file it asks for one.
  void diagnose_shows_the_diagnosis_in_a_dialog_that_copies_it() {
    nt::TempDir dir;
    // The samples are copied into a temporary folder, so that a stray write would show there and
    // the originals stay as they are.
    const std::string samples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";
    const std::string damaged = dir.file("damaged.mp4");
    const std::string reference = dir.file("reference.mp4");
    write_bytes(damaged, nt::read_file(samples + "truncated_no_moov.mp4"));
    write_bytes(reference, nt::read_file(samples + "truncated_reference.mp4"));
    // Kept to prove at the end that the diagnosis left the damaged file byte for byte the same.
    const norvante::Bytes damaged_before = nt::read_file(damaged);

    Fixture f;
    NorvanteRepairApp& w = f.w();
    QPushButton* diagnose = child<QPushButton>(w, "btn_diagnose");
    QPushButton* repair = child<QPushButton>(w, "btn_repair");
    QCOMPARE(diagnose->text(), QStringLiteral("Diagnosticar"));
    QCOMPARE(diagnose->parentWidget(), repair->parentWidget());
    // Compares positions as well as the parent: the new button must lie to the right of the repair
    // button and on the same centre line.
    QVERIFY(diagnose->geometry().left() >= repair->geometry().right());
    QCOMPARE(diagnose->geometry().center().y(), repair->geometry().center().y());

    // With the damaged-file field still empty the click gives an error box at once and opens no
    // dialog.
    QTest::mouseClick(diagnose, Qt::LeftButton);
    QCOMPARE(f.services->errors.size(), std::size_t{1});
    QCOMPARE(f.services->errors[0].title, QStringLiteral("Diagnóstico"));
    QVERIFY(!child_window(w, "diagnosis_dialog"));
    // A folder is a batch, not one file to diagnose.
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.path().string()));
    QTest::mouseClick(diagnose, Qt::LeftButton);
    // Counts from the start of the test: one error for the empty field and one for the folder.
    QCOMPARE(f.services->errors.size(), std::size_t{2});
    QVERIFY(!child_window(w, "diagnosis_dialog"));

    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(damaged));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(reference));
    QTest::mouseClick(diagnose, Qt::LeftButton);
    QVERIFY(!diagnose->isEnabled());  // until the worker hands the text back
    // The diagnosis runs on a worker, so the dialog appears after the click has returned; the
    // button is usable again by the time it is there.
    QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "diagnosis_dialog"), 60000);
    QVERIFY(diagnose->isEnabled());
    QCOMPARE(diagnose->text(), QStringLiteral("Diagnosticar"));
    QCOMPARE(f.services->errors.size(), std::size_t{2});

    QDialog* dialog = child_window(w, "diagnosis_dialog");
    auto* text = dialog->findChild<QPlainTextEdit*>(QStringLiteral("diagnosis_text"));
    QVERIFY(text);
    QVERIFY(text->isReadOnly());
    QVERIFY(QFontInfo(text->font()).fixedPitch());
    // The same two files go through the command line, and its output is compared whole with the
    // dialog's text, so the two cannot drift apart unnoticed.
    const nt::ProcessResult cli =
        nt::run_process({NORVANTE_BINARY, "--inspect", damaged, "-r", reference});
    QCOMPARE(cli.status, 0);
    QCOMPARE(text->toPlainText(), QString::fromStdString(cli.out));
    QVERIFY(text->toPlainText().contains(
        QStringLiteral("Método que se aplicaría: Reconstrucción guiada por referencia")));

    // Emptied first, so that text left there earlier cannot pass for the copy.
    QApplication::clipboard()->clear();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("btn_copy_diagnosis")),
                      Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), text->toPlainText());
    QCOMPARE(nt::read_file(damaged), damaged_before);
    // Counts the folder's entries: still just the damaged file and the reference, so the diagnosis
    // left nothing behind.
    QCOMPARE(std::distance(std::filesystem::directory_iterator(dir.path()),
                           std::filesystem::directory_iterator()),
             std::ptrdiff_t{2});

    // Watches for the dialog's deletion; a dialog that was merely hidden would keep the wait from
    // ending.
    QPointer<QDialog> open(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("btn_close_diagnosis")),
                      Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !open; }));
  }

  void the_engine_gets_trimmed_paths_and_the_fields_keep_their_text() {
    nt::TempDir dir;
    // The blank inside the name has to survive, while the blanks and tabs put around the paths
    // below are removed from what the engine gets.
    write_bytes(dir.file("a b.mp4"), nt::bytes_of("x"));
    write_bytes(dir.file("ref.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    w.repair_runner = repair.runner();
    const QString damaged = QString::fromStdString(dir.file("a b.mp4"));
    const QString reference = QString::fromStdString(dir.file("ref.mp4"));
    const QString output = QString::fromStdString(dir.file("out put.mp4"));
    child<QLineEdit>(w, "entry_corrupt")
        ->setText(QStringLiteral("  ") + damaged + QStringLiteral(" \t"));
    child<QLineEdit>(w, "entry_ref")->setText(QStringLiteral("\t") + reference);
    child<QLineEdit>(w, "entry_out")->setText(output + QStringLiteral("   "));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_COMPARE(repair.job_count(), std::size_t{1});
    repair.open_gate();
    QTRY_VERIFY(!w.repair_running());
    // Read after the repair has ended, so the worker is no longer adding to jobs.
    const RepairJob& job = repair.jobs[0];
    QCOMPARE(QString::fromStdString(job.corrupt_path), damaged);
    QCOMPARE(QString::fromStdString(job.reference_path), reference);
    QCOMPARE(QString::fromStdString(job.output_path), output);
    QVERIFY(!job.deep_repair);
    // Trimming applies to the job alone; the fields go on showing what was typed, blanks included.
    QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(),
             QStringLiteral("  ") + damaged + QStringLiteral(" \t"));
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), output + QStringLiteral("   "));
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
  }

  void the_deep_repair_box_reaches_the_job() {
    // A point near the left edge, where the tick box is drawn. The default click goes to the
    // middle of the widget instead.
    const QPoint kOnTheBox(8, 8);
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    // Opened in advance, so both runs finish without waiting.
    repair.open_gate();
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    QTest::mouseClick(child<QCheckBox>(w, "chk_deep_repair"), Qt::LeftButton, {}, kOnTheBox);
    QVERIFY(child<QCheckBox>(w, "chk_deep_repair")->isChecked());
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
    // The second click clears the box again, and the second job must show it. Together the two
    // jobs prove that the box is read at each start.
    QTest::mouseClick(child<QCheckBox>(w, "chk_deep_repair"), Qt::LeftButton, {}, kOnTheBox);
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
    QCOMPARE(repair.job_count(), std::size_t{2});
    QVERIFY(repair.jobs[0].deep_repair);
    QVERIFY(!repair.jobs[1].deep_repair);
  }

  void progress_reports_set_status_bar_and_stamped_lines_in_order() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Called on the window directly, without a worker. settle is needed before checking, since the
    // report and its console line are posted as tasks.
    w.update_progress(QStringLiteral("cuarenta"), 40.0);
    settle();
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: cuarenta"));
    QCOMPARE(w.progress_value(), 40.0);
    // The bar counts tenths of a per cent: 40.0 becomes 400.
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->value(), 400);

    // A report without a percentage changes the words and leaves both the value and the bar where
    // they were.
    w.update_progress(QStringLiteral("sin porcentaje"));
    settle();
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: sin porcentaje"));
    QCOMPARE(w.progress_value(), 40.0);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->value(), 400);

    // Zero is a percentage like any other and moves the bar back; it must not be mistaken for a
    // report without one.
    w.update_progress(QStringLiteral("cero"), 0.0);
    settle();
    QCOMPARE(w.progress_value(), 0.0);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->value(), 0);

    // The value is kept as reported; the bar shows it within its range.
    w.update_progress(QStringLiteral("fracción"), 12.34);
    // Sent before the previous report has been handled, so both are waiting when settle runs. Each
    // must still get its own console line, while the value is that of the later one.
    w.update_progress(QStringLiteral("más de cien"), 150.0);
    settle();
    QCOMPARE(w.progress_value(), 150.0);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->value(),
             child<QProgressBar>(w, "progress_bar")->maximum());

    QCOMPARE(console_messages(w),
             (QStringList{kFirstLine, QStringLiteral("cuarenta"), QStringLiteral("sin porcentaje"),
                          QStringLiteral("cero"), QStringLiteral("fracción"),
                          QStringLiteral("más de cien")}));
    const QTime now = QTime::currentTime();
    // Takes the eight characters after the opening bracket of "[HH:MM:SS] ".
    const QTime stamped =
        QTime::fromString(console_lines(w).last().mid(1, 8), QStringLiteral("HH:mm:ss"));
    QVERIFY(stamped.isValid());
    // Allows five seconds either way. The second half covers midnight: from a stamp of 23:59:59 to
    // a current time of 00:00:01, secsTo gives -86398, whose size is above 86400 - 5.
    QVERIFY(std::abs(stamped.secsTo(now)) <= 5 || std::abs(stamped.secsTo(now)) >= 86400 - 5);
    QVERIFY(child<QPlainTextEdit>(w, "log_text")
                ->toPlainText()
                .endsWith(QStringLiteral("más de cien\n")));
  }

  void reports_from_the_worker_arrive_in_order_and_success_hands_back() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    // Words that differ from report to report (figures alone would make them one running step).
    const auto words_of = [](int i) {
      // Writes the number in base 26 with the letters a to z, lowest digit first: 0 gives "a", 25
      // gives "z" and 26 gives "ab". Different numbers give different words, and 0 still gives one
      // letter because an empty word keeps the loop going.
      std::string word;
      for (; i > 0 || word.empty(); i /= 26)
        word += static_cast<char>('a' + i % 26);
      return word;
    };
    // Every third report carries -1.0 and the others half their index, so the worker's messages
    // arrive with and without a usable percentage mixed together.
    for (int i = 0; i < 200; ++i)
      repair.reports.push_back({"informe " + words_of(i), i % 3 == 0 ? -1.0 : i / 2.0});
    repair.reports.push_back({"último informe", 99.5});
    // With the gate open from the start the worker sends its 201 reports as fast as it can, which
    // puts the order of the posted tasks to the test.
    repair.open_gate();
    w.repair_runner = repair.runner();
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    settle();

    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    // The last report said 99.5, so the full 100 comes from the successful hand-back itself.
    QCOMPARE(w.progress_value(), 100.0);
    QCOMPARE(child<QProgressBar>(w, "progress_bar")->value(),
             child<QProgressBar>(w, "progress_bar")->maximum());
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: último informe"));
    // The first line and then each message in the order sent. Comparing the whole list catches a
    // lost, repeated or swapped line.
    QStringList expected{kFirstLine};
    for (const auto& report : repair.reports)
      expected << QString::fromStdString(report.message);
    QCOMPARE(console_messages(w), expected);

    QDialog* dialog = child_window(w, "result_dialog");
    QVERIFY(dialog->isVisible());
    // The dialog blocks the whole application and yet did not block the test: it is opened without
    // a nested loop, so the checks can run beside it.
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(QApplication::activeModalWidget(), dialog);
    dialog->close();
    QTRY_VERIFY(!child_window(w, "result_dialog"));
    QVERIFY(!QApplication::activeModalWidget());
  }

  void the_button_cancels_until_the_hand_back() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    // Success and failure take different ways back to the window; the button has to return to its
    // idle text after both.
    for (const bool fails : {false, true}) {
      Fixture f;
      NorvanteRepairApp& w = f.w();
      ScriptedRepair repair;
      repair.reports = {{"trabajando", 30.0}};
      if (fails) repair.fail = [] { throw std::runtime_error("falló"); };
      w.repair_runner = repair.runner();
      child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
      child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
      child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      // True directly after the click, before the worker has said anything, so the button can
      // already read as Cancel.
      QVERIFY(w.repair_running());
      QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⏹ Cancelar"));
      QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
      // Once this text is there the worker is known to be running and to have passed its reports,
      // so it is now waiting at the gate.
      QTRY_COMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: trabajando"));
      QVERIFY(NorvanteRepairApp::repair_worker_running());
      // Enter in a field while it runs starts nothing.
      QTest::keyClick(child<QLineEdit>(w, "entry_out"), Qt::Key_Return);
      settle();
      QCOMPARE(repair.job_count(), std::size_t{1});
      QVERIFY(f.services->errors.empty());
      repair.open_gate();
      QTRY_VERIFY(!w.repair_running());
      QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⚡ REPARAR VIDEO"));
      QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
      // The hand-back can reach the window slightly before the thread itself is done. Waiting here
      // keeps this round's runner in use by nobody when the next round begins.
      QVERIFY(NorvanteRepairApp::wait_for_repair_workers(std::chrono::seconds(30)));
      // The result dialog and the error box exclude each other: success opens the first with no
      // errors, failure adds one error and no dialog.
      QCOMPARE(bool(child_window(w, "result_dialog")), !fails);
      QCOMPARE(f.services->errors.size(), std::size_t{fails ? 1u : 0u});
      if (!fails) QVERIFY(close_result_dialog(w));
    }
  }

  void error_hand_back_data() {
    QTest::addColumn<int>("kind");  // 0: std::runtime_error, 1: not a std::exception
    QTest::addColumn<QString>("message");
    QTest::newRow("engine message") << 0 << QStringLiteral("No se encontró una pista de video.");
    QTest::newRow("empty message") << 0 << QString();
    // Throws an int, which carries no text, so the message shown after the fixed words is empty.
    QTest::newRow("no message at all") << 1 << QString();
  }
  void error_hand_back() {
    QFETCH(int, kind);
    QFETCH(QString, message);
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    repair.reports = {{"antes del fallo", 30.0}};
    // A std::string copy is captured by value, because the lambda runs on the worker thread.
    const std::string text = message.toStdString();
    repair.fail = [kind, text] {
      if (kind == 0) throw std::runtime_error(text);
      // Reached for kind 1 alone. It is not a std::exception, so a handler for that type would let
      // it pass; the window still has to report a failure.
      throw 42;
    };
    repair.open_gate();
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_COMPARE(f.services->errors.size(), std::size_t{1});
    settle();

    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: Error durante la reparación."));
    // The bar stays at the last report: a failure neither completes it nor resets it.
    QCOMPARE(w.progress_value(), 30.0);
    // The error line comes after the worker's own last report, which must be the line directly
    // before it.
    QCOMPARE(console_messages(w).last(), QStringLiteral("ERROR CRÍTICO: ") + message);
    QCOMPARE(console_messages(w).at(console_messages(w).size() - 2),
             QStringLiteral("antes del fallo"));
    QCOMPARE(f.services->errors[0].title, QStringLiteral("Error de Reparación"));
    QCOMPARE(f.services->errors[0].text,
             QStringLiteral("No se pudo completar la reparación:\n\n") + message);
    QVERIFY(!child_window(w, "result_dialog"));
  }

  void a_folder_as_damaged_file_is_refused_before_any_work() {
    nt::TempDir dir;
    write_bytes(dir.file("ref.mp4"), nt::bytes_of("not a movie"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.path().string()));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("ref.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("out.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    // Checked straight after the click without waiting, because the refusal happens on the
    // window's own thread before any worker exists.
    QCOMPARE(f.services->errors.size(), std::size_t{1});
    QVERIFY(!w.repair_running());
    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    QCOMPARE(f.services->errors[0].title, QStringLiteral("Error de entrada"));
    QCOMPARE(f.services->errors[0].text,
             QStringLiteral("El video corrupto indicado es una carpeta, no un archivo:\n\n") +
                 QString::fromStdString(dir.path().string()));
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: Esperando archivos..."));
    // The runner was left as the window sets it, so a missed check would have started the real
    // engine on a folder.
    QVERIFY(!std::filesystem::exists(dir.file("out.mp4")));
  }

  void a_real_repair_runs_through_the_window() {
    // A movie whose box type was overwritten: header restoration puts "moov" back. A recording
    // that decodes (the bundled reference): an output that does not decode is no success.
    const norvante::Bytes original =
        nt::read_file(std::string(NORVANTE_SOURCE_DIR) + "/samples/reference.mp4");
    norvante::Bytes damaged = original;
    const std::string_view moov_tag = "moov";
    const auto moov_at =
        std::search(damaged.begin(), damaged.end(), moov_tag.begin(), moov_tag.end());
    // Makes sure the tag was found; overwriting at end() would write outside the buffer.
    QVERIFY(moov_at != damaged.end());
    std::copy_n("free", 4, moov_at);
    nt::TempDir dir;
    // The name contains a letter outside ASCII, so paths are also tested through the dialogs, the
    // proposal and the engine.
    write_bytes(dir.file("dañado.mp4"), damaged);
    write_bytes(dir.file("ref.mp4"), original);

    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Two answers for the two clicks below, in that order: the damaged file first, then the
    // reference.
    f.services->answers = QStringList{QString::fromStdString(dir.file("dañado.mp4")),
                                      QString::fromStdString(dir.file("ref.mp4"))};
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(w, "btn_browse_ref"), Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(),
             QString::fromStdString(dir.file("dañado_reparado.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    settle();

    QVERIFY(f.services->errors.empty());
    // Putting four characters back restores the file exactly, so the output can be compared byte
    // for byte with the recording before the damage.
    QCOMPARE(nt::read_file(dir.file("dañado_reparado.mp4")), original);
    QVERIFY2(child<QLabel>(w, "lbl_status")
                 ->text()
                 .startsWith(QStringLiteral("Estado: ¡Cabecera 'moov' restaurada")),
             qPrintable(child<QLabel>(w, "lbl_status")->text()));
    QCOMPARE(w.progress_value(), 100.0);
    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    const QStringList messages = console_messages(w);
    QVERIFY(messages.size() >= 4);
    // The last console line and the status line show the same message; the status merely has its
    // fixed prefix in front.
    QCOMPARE(messages.last(),
             child<QLabel>(w, "lbl_status")->text().mid(QStringLiteral("Estado: ").size()));
    QVERIFY(close_result_dialog(w));
  }

  void closing_the_window_during_a_repair_leaves_the_worker_harmless() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    // Created outside the window's scope because the runner points into it, and it has to live on
    // while the worker is still running after the window has gone.
    auto repair = std::make_unique<ScriptedRepair>();
    repair->reports = {{"en curso", 10.0}};
    {
      // The inner block ends the window's life at a chosen moment, after the job has been taken up
      // and before the gate opens.
      Fixture f;
      NorvanteRepairApp& w = f.w();
      w.repair_runner = repair->runner();
      child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
      child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
      child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      QTRY_COMPARE(repair->job_count(), std::size_t{1});
    }  // the window is destroyed while the worker waits
    repair->open_gate();
    // Asked of the class and not of a window, since there is none left. It has to turn false
    // before the ScriptedRepair is destroyed.
    QTRY_VERIFY(!NorvanteRepairApp::repair_worker_running());
    settle();  // the hand-back finds no window and is dropped
  }

  // ---- result dialog and promotion links --------------------------------------------------------
  void the_result_dialog() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Disabled by hand so that the check further down shows the success hand-back enabling it
    // again.
    child<QPushButton>(w, "btn_repair")->setEnabled(false);
    w.update_progress(QStringLiteral("hecho"), 100.0);
    settle();
    w._on_repair_success();  // returns at once with the dialog open
    QDialog* dialog = child_window(w, "result_dialog");
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isWindow());
    QCOMPARE(dialog->parentWidget(), &w);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("¡Video reparado con éxito! 🚀"));
    // Minimum, maximum and actual size agree, which is what makes the dialog fixed. This is the
    // height without a report; with a file and a recovery picture it grows.
    QCOMPARE(dialog->size(), QSize(580, 360));
    QCOMPARE(dialog->minimumSize(), QSize(580, 360));
    QCOMPARE(dialog->maximumSize(), QSize(580, 360));
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    QCOMPARE(w.progress_value(), 100.0);

    QStringList texts;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
      texts << label->text();
    // The whole list is compared, so this also shows that without a report the dialog has no file
    // name, share or counts.
    QCOMPARE(texts,
             (QStringList{
                 QStringLiteral("¡Video reparado con éxito! 🚀"),
                 QStringLiteral("El proceso de reparación ha finalizado correctamente y tu archivo "
                                "de video se ha generado sin errores."),
                 QStringLiteral("Si también perdiste fotos, documentos, carpetas o archivos "
                                "formateados en tu computadora o pendrive, podés recuperarlos "
                                "fácil y rápido.\n\nConocé Norvante, nuestra solución integral "
                                "de recuperación de datos.")}));
    // The same sampling as for the main window, but on a grab of the dialog, which is a window of
    // its own.
    const auto colour_at = [&](const QWidget& widget, QPoint at) {
      return pixel_of(dialog->grab().toImage(), *dialog, widget, at).name();
    };
    QCOMPARE(colour_at(*dialog, {3, 3}), QStringLiteral("#1e1e2e"));
    auto* download = dialog->findChild<QPushButton*>(QStringLiteral("btn_result_download"));
    auto* accept = dialog->findChild<QPushButton*>(QStringLiteral("btn_result_accept"));
    QVERIFY(download && accept);
    QCOMPARE(download->text(), QStringLiteral("🚀 Descargar / Comprar Norvante"));
    QCOMPARE(accept->text(), QStringLiteral("Aceptar"));
    QCOMPARE(colour_at(*download, {2, 2}), QStringLiteral("#a6e3a1"));
    QCOMPARE(colour_at(*accept, {2, 2}), QStringLiteral("#45475a"));
    QVERIFY(download->x() < accept->x());

    // The call to action opens the download page, then closes the dialog.
    QPointer<QDialog> guard(dialog);
    QTest::mouseClick(download, Qt::LeftButton);
    QTRY_VERIFY(!guard);
    // The list is exactly one address long, so opening the page twice would fail as well.
    QCOMPARE(f.services->urls,
             std::vector<QUrl>{QUrl(QString::fromLatin1(norvante::DOWNLOAD_PAGE_URL))});

    // "Aceptar" and the close box close it without opening a page; each success opens a new one.
    for (const bool close_box : {false, true}) {
      w._on_repair_success();
      // A new one: the first is gone (its address may be reused, so it is not compared).
      QPointer<QDialog> next(child_window(w, "result_dialog"));
      // Checks that the earlier dialog has gone and a new one stands in its place; both rounds of
      // the loop open their own.
      QVERIFY(next && !guard);
      if (close_box) {
        next->close();
      } else {
        QTest::mouseClick(next->findChild<QPushButton*>(QStringLiteral("btn_result_accept")),
                          Qt::LeftButton);
      }
      QTRY_VERIFY(!next);
    }
    // Still one, from the download button: neither way of closing opened a page.
    QCOMPARE(f.services->urls.size(), std::size_t{1});
    // The status set before the first dialog is unchanged, so opening and closing the dialogs
    // wrote nothing there.
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: hecho"));
  }

  void the_link_addresses() {
    // The constants are parsed, not fetched. A slip in the text, such as a broken query, shows
    // here without a network.
    const QUrl download(QString::fromLatin1(norvante::DOWNLOAD_PAGE_URL));
    QVERIFY(download.isValid());
    QCOMPARE(download.path(), QStringLiteral("/descargar2.php"));
    const QUrlQuery query(download);
    QCOMPARE(query.queryItems().size(), 1);
    QCOMPARE(query.queryItemValue(QStringLiteral("file")), QStringLiteral("norvante"));
    const QUrl store(QString::fromLatin1(norvante::STORE_PAGE_URL));
    QVERIFY(store.isValid());
    QCOMPARE(store.scheme(), QStringLiteral("https"));
    // Guards against both buttons being given the same page.
    QVERIFY(store != download);
  }

  void promotion_buttons_open_their_pages_and_change_nothing_else() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    // The gate stays shut while the promotion buttons are clicked, so anything that changes in the
    // meantime comes from those clicks.
    repair.reports = {{"en curso", 20.0}};
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_COMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: en curso"));
    // Lets the report's console line arrive before the console text is remembered; a late line
    // would otherwise look like a change made by the clicks.
    settle();

    // While the repair runs.
    const QString console = child<QPlainTextEdit>(w, "log_text")->toPlainText();
    // The number of top-level widgets would rise if a click opened a dialog of its own.
    const auto windows_before = QApplication::topLevelWidgets().size();
    QTest::mouseClick(child<QPushButton>(w, "btn_try_free"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(w, "btn_buy"), Qt::LeftButton);
    settle();
    // Compared in order: the free trial opens the download page and the purchase button the store
    // page.
    QCOMPARE(f.services->urls,
             (std::vector<QUrl>{QUrl(QString::fromLatin1(norvante::DOWNLOAD_PAGE_URL)),
                                QUrl(QString::fromLatin1(norvante::STORE_PAGE_URL))}));
    QCOMPARE(child<QPlainTextEdit>(w, "log_text")->toPlainText(), console);
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: en curso"));
    QCOMPARE(w.progress_value(), 20.0);
    QVERIFY(w.repair_running());
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), QString::fromStdString(dir.file("o.mp4")));
    QCOMPARE(QApplication::topLevelWidgets().size(), windows_before);
    QVERIFY(f.services->errors.empty());

    // Ends the repair normally, which also shows that the clicks did not disturb it.
    repair.open_gate();
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
  }

  // ---- help menu and information windows --------------------------------------------------------
  void the_help_menu() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    const QList<QAction*> bar_actions = w.menuBar()->actions();
    QCOMPARE(bar_actions.size(), 1);
    // "&Ayuda": Alt+A opens it; the ampersand is not shown.
    QCOMPARE(bar_actions[0]->text(), QStringLiteral("&Ayuda"));
    QMenu* help = bar_actions[0]->menu();
    QVERIFY(help);
    QVERIFY(!help->isTearOffEnabled());
    QStringList entries;
    // The separator is written as "---" so that it takes its place in the list. It counts as an
    // action, which is why the entry after it has position 3 in the table below.
    for (const QAction* action : help->actions())
      entries << (action->isSeparator() ? QStringLiteral("---") : action->text());
    QCOMPARE(entries, (QStringList{QStringLiteral("📖 Instrucciones de Uso"),
                                   QStringLiteral("📹 Formatos y Extensiones Soportadas"),
                                   QStringLiteral("---"),
                                   QString::fromUtf8("\u2139\uFE0F Acerca de Norvante")}));
  }

  void information_windows_data() {
    // Counts the separator too: 0 and 1 are the first two entries, 2 is the separator and 3 is the
    // about window.
    QTest::addColumn<int>("entry");  // position in the help menu
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QString>("text");
    // The largest size a widget can have, which is what maximumSize returns when no limit has been
    // set.
    const QSize unlimited(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The text is compared as a whole, so a change to the help text has to be made here as well,
    // line breaks and spacing included.
    QTest::newRow("instructions")
        << 0 << "instructions_window"
        << "Instrucciones de Uso - Norvante" << QSize(640, 520) << QSize(580, 440) << unlimited
        << QStringList{QStringLiteral("📖 Instrucciones de Uso")}
        << QStringLiteral(
               "PASO 1: SELECCIONAR ARCHIVO CORRUPTO\n"
               "• Haga clic en 'Examinar...' en la casilla 'Video Corrupto' y seleccione el "
               "archivo de video o audio dañado (.mp4, .mov, .m4a, etc.).\n"
               "\n"
               "PASO 2: SELECCIONAR ARCHIVO DE REFERENCIA SANO\n"
               "• Haga clic en 'Examinar...' en la casilla 'Video de Referencia (Sano)' y "
               "seleccione un archivo sano grabado recientemente con la misma cámara, celular o "
               "software.\n"
               "• El archivo sano proporciona la estructura y la plantilla para reconstruir el "
               "índice .\n"
               "\n"
               "PASO 3: RUTA DE DESTINO\n"
               "• Especifique dónde desea guardar el archivo reparado. Por defecto la aplicación "
               "sugerirá el sufijo '_reparado'.\n"
               "\n"
               "PASO 4: INICIAR LA REPARACIÓN\n"
               "• Presione el botón '⚡ REPARAR VIDEO'. El proceso se ejecuta en un hilo "
               "secundario para mantener la interfaz fluida.\n"
               "\n"
               "PASO 5: RESULTADO FINAL\n"
               "• Siga los mensajes de avance en la consola binaria. Al finalizar (100%), el video "
               "estará listo para reproducirse en cualquier reproductor (VLC, Reproductor de "
               "Windows, QuickTime, Celulares).\n"
               "\n"
               "REPARACIÓN PROFUNDA: GRABACIONES INTERRUMPIDAS\n"
               "• Si la grabación se cortó mientras se grababa (batería agotada, cámara o celular "
               "que se colgó, tarjeta retirada), marque 'Reparación profunda' antes de presionar "
               "'⚡ REPARAR VIDEO'. El programa recorre los datos dañados y recupera cada "
               "fotograma de video y cada trama de audio que sobrevivió; sin ella, un video así "
               "puede quedar reducido a unos pocos segundos sin sonido."
               "\n"
               "\n"
               "REPARACIÓN SIN REFERENCIA\n"
               "• Con 'Reparación profunda' marcada, la casilla 'Video de Referencia (Sano)' puede "
               "quedar "
               "vacía cuando el video dañado guarda sus propios ajustes: su bloque 'moov' o el "
               "segmento de "
               "inicialización de una grabación fragmentada con sus descripciones legibles (aunque "
               "sus tablas "
               "se hayan perdido), video H.264/H.265 que repite sus parámetros delante de cada "
               "fotograma "
               "clave (avc3, hev1: muchas cámaras y grabadores de emisión), o imágenes JPEG y "
               "ProRes, que se "
               "describen a sí mismas. El sonido AAC se reconoce por su propia sintaxis y su "
               "frecuencia se "
               "mide contra el tiempo del video; un sonido cuyos ajustes no se pueden determinar "
               "se deja "
               "fuera y el resumen lo indica.\n"
               "• Hace falta una referencia grabada con la misma cámara y los mismos ajustes "
               "cuando los "
               "ajustes del video estaban solo en la cabecera perdida (avc1, hvc1, lo habitual en "
               "celulares): "
               "sin ellos sus datos no se pueden decodificar. 'Diagnosticar' indica de antemano "
               "cuál es el "
               "caso.");
    QTest::newRow("formats")
        << 1 << "extensions_window"
        << "Formatos y Extensiones Soportadas - Norvante" << QSize(680, 560) << QSize(600, 480)
        << unlimited << QStringList{QStringLiteral("📹 Formatos y Extensiones Soportadas")}
        << QStringLiteral(
               "FORMATOS Y EXTENSIONES SOPORTADAS\n"
               "\n"
               "1. ARCHIVOS DE VIDEO:\n"
               "  • .mp4  - MPEG-4 Part 14 (Celulares Android/iPhone, Drones DJI, GoPro, OBS "
               "Studio, Cámaras DSLR/Mirrorless).\n"
               "  • .mov  - Apple QuickTime Movie (iPhone, iPad, Mac, Cámaras Canon/Sony/Nikon, "
               "Final Cut Pro).\n"
               "  • .m4v  - MPEG-4 Video File (Apple Video / iTunes).\n"
               "  • .3gp / .3g2 - Multimedia Móvil y Cámaras de Seguridad.\n"
               "\n"
               "2. ARCHIVOS DE AUDIO INDEPENDIENTES Y DENTRO DE VIDEO:\n"
               "  • .m4a  - Audio MPEG-4 (Notas de Voz de iPhone, Grabadoras de Celular Android, "
               "iTunes).\n"
               "  • AAC (mp4a) - Estándar mundial para audio comprimido en celulares y cámaras.\n"
               "  • PCM / LPCM (raw, sowt, in24, twos) - Audio lineal sin compresión en cámaras "
               "profesionales.\n"
               "  • MP3 - Pistas de audio empaquetadas en contenedores MP4.\n"
               "  • ALAC - Apple Lossless Audio Codec en producciones de audio.\n"
               "\n"
               "3. CÓDECS DE VIDEO COMPATIBLES:\n"
               "  • H.264 / AVC (Cajas avc1, avc3) - El estándar más difundido a nivel mundial.\n"
               "  • H.265 / HEVC (Cajas hvc1, hev1) - Grabaciones en 4K/8K, iPhone HDR, Drones "
               "y Cámaras de Acción.\n"
               "\n");
    // Size, minimum and maximum are equal: this window cannot be resized, and the resizing step of
    // the test is skipped for it.
    QTest::newRow("about")
        << 3 << "about_window"
        << "Acerca de Norvante" << QSize(520, 360) << QSize(520, 360) << QSize(520, 360)
        << QStringList{QStringLiteral("Norvante Video Repair Engine"),
                       QStringLiteral("Versión 1.0 · Motor de reparación en C++ (cajas ISO BMFF "
                                      "y tramas NAL)")}
        << QStringLiteral(
               "Norvante es una solución integral para la recuperación y reparación avanzada de "
               "datos.\n"
               "\n"
               "Autores: Desarrolladores de Norvante · Licencia: el código propio es MIT; el "
               "programa compilado enlaza libfaad2 (GPL-2.0-or-later) y se distribuye en conjunto "
               "bajo GPL-2.0-or-later.\n"
               "Web: https://www.norvante.com");
  }
  void information_windows() {
    QFETCH(int, entry);
    QFETCH(QString, name);
    QFETCH(QString, title);
    QFETCH(QSize, size);
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);
    QFETCH(QStringList, labels);
    QFETCH(QString, text);
    Fixture f;
    NorvanteRepairApp& w = f.w();
    QMenu* help = w.menuBar()->actions()[0]->menu();
    // Triggering the action takes the same way as a click in the menu without having to open the
    // menu.
    help->actions()[entry]->trigger();  // returns at once with the window open
    QPointer<QDialog> window(w.findChild<QDialog*>(name));
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QVERIFY(window->isWindow());
    QCOMPARE(window->parentWidget(), &w);
    QCOMPARE(window->windowTitle(), title);
    QCOMPARE(window->size(), size);
    QCOMPARE(window->minimumSize(), minimum);
    QCOMPARE(window->maximumSize(), maximum);
    QCOMPARE(window->windowModality(), Qt::ApplicationModal);
    QCOMPARE(QApplication::activeModalWidget(), window.data());
    // Asking for 50 pixels less than the minimum both ways must end at the minimum. Done just for
    // windows that can change size.
    if (minimum != maximum) {
      window->resize(minimum - QSize(50, 50));
      QCOMPARE(window->size(), minimum);
    }

    QStringList shown;
    for (const QLabel* label : window->findChildren<QLabel*>()) {
      shown << label->text();
      // Shown whole, on one line, inside the window.
      QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()) &&
                   label->mapTo(window.data(), QPoint(label->width(), 0)).x() <= window->width(),
               qPrintable(label->text()));
    }
    // findChildren gives the labels in the order they were created, so the heading comes before
    // the version line of the about window.
    QCOMPARE(shown, labels);
    auto* area = window->findChild<QPlainTextEdit*>(QStringLiteral("info_text"));
    QVERIFY(area);
    QCOMPARE(area->toPlainText(), text);
    QVERIFY(area->isReadOnly());
    QCOMPARE(area->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(area->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(pixel_of(window->grab().toImage(), *window, *area, {2, 2}).name(),
             QStringLiteral("#181825"));

    // Typing changes nothing.
    area->setFocus();
    // Letters, the two delete keys and Return are tried, since a read-only area has to ignore both
    // insertion and removal.
    QTest::keyClicks(area, QStringLiteral("abc"));
    QTest::keyClick(area, Qt::Key_Backspace);
    QTest::keyClick(area, Qt::Key_Delete);
    QTest::keyClick(area, Qt::Key_Return);
    QCOMPARE(area->toPlainText(), text);

    // While it is open, the main window takes no input.
    QVERIFY(QApplication::activeModalWidget() != &w);

    // Found by type alone, without a name, so the next checks on its text make sure it is the
    // close button.
    auto* close = window->findChild<QPushButton*>();
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Cerrar"));
    QTest::mouseClick(close, Qt::LeftButton);
    // Waits for the deletion of the window; after that no modal window may remain to block the
    // main one.
    QTRY_VERIFY(!window);
    QVERIFY(!QApplication::activeModalWidget());
  }

  void closing_the_main_window_ends_launch_gui_data() {
    QTest::addColumn<bool>("during_repair");
    QTest::newRow("idle") << false;
    QTest::newRow("while a repair runs") << true;
  }
  void closing_the_main_window_ends_launch_gui() {
    QFETCH(bool, during_repair);
    // A child whose event loop did not end with its window would run on; the limit turns that into
    // a reported timeout.
    constexpr int kTimeLimitMs = 60000;
    // Runs this same executable. main recognises the argument and calls launch_gui instead of the
    // tests, so the whole start and end of the program is exercised in a process of its own.
    const nt::ProcessResult result =
        nt::run_process({QCoreApplication::applicationFilePath().toStdString(),
                         std::string(during_repair ? kLaunchDuringRepair : kLaunchIdle)},
                        kTimeLimitMs);
    QVERIFY(!result.timed_out);
    // 10 or 11 here would mean that the child found no window or could not start its repair.
    QCOMPARE(result.status, 0);
    // During a repair the question is asked and answered Yes; the worker is cancelled and ends
    // before launch_gui returns.
    QCOMPARE(QString::fromStdString(result.out),
             during_repair ? QStringLiteral("closing during a repair\n"
                                            "asked: ¿Cancelar la reparación en curso y salir?\n"
                                            "worker cancelled\n"
                                            "ended\n")
                           : QStringLiteral("closing\nended\n"));
  }

  // ---- keys, focus and dropped files ------------------------------------------------------------
  void the_keyboard_starts_in_the_damaged_file_and_tabs_through_the_work_area_first() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w.activateWindow();
    // Focus belongs to the active window, and focusWidget returns null while there is none, so
    // activation has to be complete first.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(w, "entry_corrupt"));
    // The order expected from Tab, beginning after the field that has the focus at the start. It
    // ends with that field again, which proves that the chain is closed and that no other control
    // has slipped in.
    const std::vector<QWidget*> order = {child<QPushButton>(w, "btn_browse_corrupt"),
                                         child<QLineEdit>(w, "entry_ref"),
                                         child<QPushButton>(w, "btn_browse_ref"),
                                         child<QLineEdit>(w, "entry_out"),
                                         child<QPushButton>(w, "btn_browse_out"),
                                         child<QCheckBox>(w, "chk_deep_repair"),
                                         child<QPushButton>(w, "btn_repair"),
                                         child<QPushButton>(w, "btn_diagnose"),
                                         child<QPlainTextEdit>(w, "log_text"),
                                         child<QPushButton>(w, "btn_try_free"),
                                         child<QPushButton>(w, "btn_buy"),
                                         child<QLineEdit>(w, "entry_corrupt")};
    for (QWidget* next : order) {
      // The key goes to whichever widget has the focus now, so one wrong stop fails at once and
      // does not shift the steps after it.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
    // A click on a promotion button opens its page but leaves the focus where it was, so that a
    // later key cannot open the page again.
    child<QLineEdit>(w, "entry_ref")->setFocus();
    QTest::mouseClick(child<QPushButton>(w, "btn_try_free"), Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), child<QLineEdit>(w, "entry_ref"));
    QCOMPARE(f.services->urls.size(), std::size_t{1});
    // A space typed into the field must stay there. Had the click moved the focus, it would press
    // the promotion button and add a second address.
    QTest::keyClick(child<QLineEdit>(w, "entry_ref"), Qt::Key_Space);
    QCOMPARE(f.services->urls.size(), std::size_t{1});
  }

  void enter_starts_a_repair_data() {
    QTest::addColumn<int>("where");  // 0..2: the path fields, 3: the repair button
    QTest::addColumn<int>("key");
    QTest::newRow("damaged-file field") << 0 << int(Qt::Key_Return);
    QTest::newRow("reference field") << 1 << int(Qt::Key_Return);
    // Key_Enter is the key of the number pad and Key_Return that of the main keyboard; Qt reports
    // them as different keys.
    QTest::newRow("output field, keypad Enter") << 2 << int(Qt::Key_Enter);
    QTest::newRow("repair button") << 3 << int(Qt::Key_Return);
  }
  void enter_starts_a_repair() {
    QFETCH(int, where);
    QFETCH(int, key);
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    repair.open_gate();
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    // The column indexes this list, so the order here must match the one given in the table: three
    // fields, then the button.
    QWidget* target =
        std::vector<QWidget*>{child<QLineEdit>(w, "entry_corrupt"),
                              child<QLineEdit>(w, "entry_ref"), child<QLineEdit>(w, "entry_out"),
                              child<QPushButton>(w, "btn_repair")}[static_cast<std::size_t>(where)];
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key));
    QTRY_VERIFY(child_window(w, "result_dialog"));
    // One press, one job: the key must not be taken once by the control and once more by the
    // window.
    QCOMPARE(repair.job_count(), std::size_t{1});
    QVERIFY(f.services->errors.empty());
    QVERIFY(close_result_dialog(w));
  }

  void dropped_files_fill_the_fields_as_local_paths_data() {
    QTest::addColumn<QString>("target");  // a path field, the window, or a label in it
    QTest::addColumn<QString>("damaged_before");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("form");  // how the file manager hands the addresses over
    // The expected texts in the order damaged file, reference, output.
    QTest::addColumn<QStringList>("fields");
    // Blanks and accented letters in folder and file name show whether an address was decoded
    // properly.
    const QString a = QStringLiteral("/tmp/Cámara año 2024/clip dañado.mp4");
    const QString b = QStringLiteral("/tmp/Cámara año 2024/ref sano.MOV");
    const QString proposal = QStringLiteral("/tmp/Cámara año 2024/clip dañado_reparado.mp4");
    QTest::newRow("damaged field, URLs")
        << "corrupt"
        << "" << 1 << "urls" << QStringList{a, QString(), proposal};
    QTest::newRow("damaged field, uri-list")
        << "corrupt"
        << "" << 1 << "uri-list" << QStringList{a, QString(), proposal};
    QTest::newRow("reference field, encoded text")
        << "ref"
        << "" << 1 << "encoded text" << QStringList{QString(), a, QString()};
    QTest::newRow("output field, raw text")
        << "out"
        << "" << 1 << "raw text" << QStringList{QString(), QString(), a};
    QTest::newRow("window, empty fields")
        << "window"
        << "" << 1 << "urls" << QStringList{a, QString(), proposal};
    // Dropped outside the fields with a damaged file already given, one file goes to the
    // reference. The output stays empty, because the damaged file has not changed.
    QTest::newRow("label, damaged file given")
        << "label"
        << "/v/old.mp4" << 1 << "urls" << QStringList{"/v/old.mp4", a, QString()};
    // Two files fill the damaged file and the reference whatever they are dropped on, so the
    // output field receives the proposal and not the first path.
    QTest::newRow("two files on the output field")
        << "out"
        << "" << 2 << "uri-list" << QStringList{a, b, proposal};
    // With two files the earlier damaged path is replaced, unlike the single drop two rows above.
    QTest::newRow("two files on the window")
        << "window"
        << "/v/old.mp4" << 2 << "encoded text" << QStringList{a, b, proposal};
  }
  void dropped_files_fill_the_fields_as_local_paths() {
    QFETCH(QString, target);
    QFETCH(QString, damaged_before);
    QFETCH(int, files);
    QFETCH(QString, form);
    QFETCH(QStringList, fields);
    Fixture f;
    NorvanteRepairApp& w = f.w();
    child<QLineEdit>(w, "entry_corrupt")->setText(damaged_before);
    QStringList paths = {QStringLiteral("/tmp/Cámara año 2024/clip dañado.mp4"),
                         QStringLiteral("/tmp/Cámara año 2024/ref sano.MOV")};
    // Takes the first one or two of the paths, as the row says.
    paths = paths.mid(0, files);
    // The events keep a pointer to this object, so it has to live until both have been sent.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& path : paths)
      urls << QUrl::fromLocalFile(path);
    QStringList encoded;
    for (const QUrl& url : urls)
      encoded << QString::fromLatin1(url.toEncoded());
    // Pins the percent-encoded form, so that the encoded rows really test decoding: the accented
    // letters take two escaped bytes each and a blank becomes %20.
    QCOMPARE(encoded[0], QStringLiteral("file:///tmp/C%C3%A1mara%20a%C3%B1o%202024/"
                                        "clip%20da%C3%B1ado.mp4"));
    if (form == QStringLiteral("urls")) {
      data.setUrls(urls);
    } else if (form == QStringLiteral("uri-list")) {
      // The list format separates its lines with CR LF and ends the last one the same way, so a
      // reader must not take the empty rest for a file.
      data.setData(QStringLiteral("text/uri-list"),
                   (encoded.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toLatin1());
    } else if (form == QStringLiteral("encoded text")) {
      data.setText(encoded.join(QLatin1Char('\n')));
    } else {
      // Some sources hand over plain text with the file prefix and an unescaped path; blanks and
      // accents then stand there as they are.
      QStringList raw;
      for (const QString& path : paths)
        raw << QStringLiteral("file://") + path;
      data.setText(raw.join(QLatin1Char('\n')));
    }
    // The window itself receives the drop unless the row names a field or the label.
    QWidget* receiver = &w;
    if (target == QStringLiteral("corrupt")) receiver = child<QLineEdit>(w, "entry_corrupt");
    if (target == QStringLiteral("ref")) receiver = child<QLineEdit>(w, "entry_ref");
    if (target == QStringLiteral("out")) receiver = child<QLineEdit>(w, "entry_out");
    if (target == QStringLiteral("label")) receiver = child<QLabel>(w, "lbl_status");

    QDragEnterEvent enter(QPoint(4, 4), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The enter event comes first, as in a real drag, and has to be accepted for the drop to be
    // offered at all. sendEvent returns after the receiver has handled it.
    QApplication::sendEvent(receiver, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(4, 4), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(receiver, &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE((QStringList{child<QLineEdit>(w, "entry_corrupt")->text(),
                          child<QLineEdit>(w, "entry_ref")->text(),
                          child<QLineEdit>(w, "entry_out")->text()}),
             fields);
  }

  void what_is_not_a_local_file_is_not_taken_as_a_path() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.org/clip.mp4"))});
    QDragEnterEvent enter(QPoint(4, 4), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    // Refusing the enter event is what tells the user, before letting go, that the item cannot be
    // used here.
    QVERIFY(!enter.isAccepted());
    QDropEvent drop(QPointF(4, 4), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    QVERIFY(child<QLineEdit>(w, "entry_corrupt")->text().isEmpty());
    QVERIFY(child<QLineEdit>(w, "entry_ref")->text().isEmpty());
    // The helper is asked directly too, which separates what it recognises from what the widgets
    // do with it.
    QVERIFY(norvante::dropped_local_paths(web).isEmpty());
    // Plain words dropped on a field are still typed into it.
    QMimeData words;
    words.setText(QStringLiteral("nombre"));
    // Text that is not a file address yields no paths, which leaves it to the field's ordinary
    // handling.
    QVERIFY(norvante::dropped_local_paths(words).isEmpty());
  }

  // ---- cancel and close -------------------------------------------------------------------------
  void cancelling_stops_the_job_removes_the_temporary_file_and_keeps_the_output() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    // An earlier output whose content is compared at the end, to show that a cancelled repair did
    // not touch it.
    write_bytes(dir.file("o.mp4"), nt::bytes_of("salida anterior"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    repair.reports = {{"trabajando", 40.0}};
    // Like the engine: the output is written into a temporary file beside it, removed unless
    // committed.
    repair.before = [](const RepairJob& job) {
      // The runner keeps this object until the cancellation unwinds it. It is not committed, so
      // its temporary file is to go and the target stays as it was.
      auto out = std::make_shared<norvante::OutputFile>(job.output_path);
      out->write(nt::bytes_of("media escrita a medias"));
      return std::shared_ptr<void>(out);
    };
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    // The earlier output may be replaced: asked, and answered Yes.
    f.services->yes_answers = {true};
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QCOMPARE(f.services->questions.size(), std::size_t{1});
    QCOMPARE(f.services->questions[0].title, QStringLiteral("Reemplazar archivo"));
    // Cleared so that later questions can be told from this one.
    f.services->questions.clear();
    QTRY_COMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: trabajando"));
    // The damaged file, the earlier output and the temporary one. Seeing it now gives the later
    // check, that it has gone, its meaning.
    QCOMPARE(dir.entries().size(), std::size_t{3});  // the temporary file is there

    // The same button as before: while a repair runs a click on it asks for cancellation.
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⏹ Cancelando..."));
    // Disabled until the worker has stopped, so that an impatient second click cannot be taken for
    // a new start.
    QVERIFY(!child<QPushButton>(w, "btn_repair")->isEnabled());
    QTRY_VERIFY(!w.repair_running());
    settle();
    QCOMPARE(dir.entries(), (std::vector<std::string>{"o.mp4", "v.mp4"}));
    QCOMPARE(nt::read_file(dir.file("o.mp4")), nt::bytes_of("salida anterior"));
    const QString cancelled = QStringLiteral("Reparación cancelada por el usuario.");
    QCOMPARE(console_messages(w).last(), cancelled);
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: ") + cancelled);
    QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⚡ REPARAR VIDEO"));
    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    // Cancelling is the user's choice, so it is reported in the console and the status line but
    // not as an error box.
    QVERIFY(f.services->errors.empty());
    QVERIFY(!child_window(w, "result_dialog"));

    // The window is ready for the next repair.
    repair.before = nullptr;
    // The same runner is used again. With its gate open and nothing held, the second repair
    // completes, and because the earlier output still exists the question is asked once more.
    repair.open_gate();
    f.services->yes_answers = {true};
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
  }

  void closing_during_a_repair_asks_and_on_yes_cancels_before_closing() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    write_bytes(dir.file("o.mp4"), nt::bytes_of("salida anterior"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Closed while idle, nothing is asked.
    {
      // A second window on the same services. Being idle, it has to close without adding to the
      // list of questions.
      NorvanteRepairApp idle(f.services);
      idle.show();
      QVERIFY(idle.close());
      QVERIFY(f.services->questions.empty());
    }
    ScriptedRepair repair;
    repair.before = [](const RepairJob& job) {
      auto out = std::make_shared<norvante::OutputFile>(job.output_path);
      out->write(nt::bytes_of("media escrita a medias"));
      return std::shared_ptr<void>(out);
    };
    repair.reports = {{"trabajando", 40.0}};
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    // The earlier output may be replaced: asked, and answered Yes.
    f.services->yes_answers = {true};
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QCOMPARE(f.services->questions.size(), std::size_t{1});
    QCOMPARE(f.services->questions[0].title, QStringLiteral("Reemplazar archivo"));
    f.services->questions.clear();
    QTRY_COMPARE(child<QLabel>(w, "lbl_status")->text(), QStringLiteral("Estado: trabajando"));

    f.services->yes_answers = {false};
    // close() returning false means the close event was refused, which is how answering No keeps
    // the window.
    QVERIFY(!w.close());
    QCOMPARE(f.services->questions.size(), std::size_t{1});
    QCOMPARE(f.services->questions[0].text,
             QStringLiteral("¿Cancelar la reparación en curso y salir?"));
    settle();
    QVERIFY(w.isVisible());
    QVERIFY(w.repair_running());

    f.services->yes_answers = {true};
    // The result is not compared, because the window may go later, when the repair has stopped;
    // the polling below waits for that.
    w.close();
    QCOMPARE(f.services->questions.size(), std::size_t{2});
    QTRY_VERIFY(!w.isVisible());
    QVERIFY(!w.repair_running());
    // The worker must have ended before the folder is examined, or its temporary file could still
    // be there.
    QVERIFY(NorvanteRepairApp::wait_for_repair_workers(std::chrono::seconds(30)));
    QCOMPARE(dir.entries(), (std::vector<std::string>{"o.mp4", "v.mp4"}));
    QCOMPARE(nt::read_file(dir.file("o.mp4")), nt::bytes_of("salida anterior"));
    QVERIFY(f.services->errors.empty());
    QVERIFY(!child_window(w, "result_dialog"));
  }

  void cancelling_a_real_deep_repair() {
    // A cut-off recording whose media data runs on to the end of the file, padded so that the
    // walk through it is long.
    constexpr std::size_t kPadding = 12u << 20;
    // Offset of the media data box's length field in the sample. Its type stands four bytes
    // further on, and the check below confirms that before anything is overwritten.
    constexpr std::size_t kMdatSizeAt = 0x28;
    const std::string samples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";
    norvante::Bytes damaged = nt::read_file(samples + "truncated_no_moov.mp4");
    QCOMPARE(std::string(damaged.begin() + kMdatSizeAt + 4, damaged.begin() + kMdatSizeAt + 8),
             std::string("mdat"));
    std::fill_n(damaged.begin() + kMdatSizeAt, 4, 0);  // size 0: up to the end of the file
    // Twelve MiB of zeros are added. Since the box now reaches to the end of the file, they count
    // as media data that deep repair has to go through.
    damaged.resize(damaged.size() + kPadding, 0);
    nt::TempDir dir;
    write_bytes(dir.file("corte.mp4"), damaged);
    write_bytes(dir.file("ref.mp4"), nt::read_file(samples + "truncated_reference.mp4"));
    write_bytes(dir.file("o.mp4"), nt::bytes_of("salida anterior"));

    Fixture f;
    NorvanteRepairApp& w = f.w();
    // The engine starts once Cancel has been pressed, so it meets the request at whichever of its
    // checks comes first.
    w.repair_runner = [](const RepairJob& job, const norvante::ProgressCallback& progress,
                         const norvante::CancelToken& cancel) {
      // Waits for the cancellation in steps of 1 ms, but no more than 30000 of them, so a request
      // that did not arrive cannot hold the worker for ever.
      for (int i = 0; i < 30000 && !cancel.cancelled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The real engine gets a token that is already cancelled, so the test does not depend on how
      // fast the machine is.
      return norvante::run_engine_repair(job, progress, cancel);
    };
    child<QCheckBox>(w, "chk_deep_repair")->setChecked(true);
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("corte.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("ref.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    f.services->yes_answers = {true};  // the earlier output may be replaced
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QVERIFY(w.repair_running());
    // The second click on the button is the cancellation. It can follow directly, as the runner is
    // waiting for it.
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w.repair_running(), 60000);
    settle();
    QCOMPARE(console_messages(w).last(), QStringLiteral("Reparación cancelada por el usuario."));
    QVERIFY(f.services->errors.empty());
    QCOMPARE(nt::read_file(dir.file("o.mp4")), nt::bytes_of("salida anterior"));
    // The same three files as before the repair: no output beside them and no temporary file left.
    QCOMPARE(dir.entries(), (std::vector<std::string>{"corte.mp4", "o.mp4", "ref.mp4"}));
  }

  // ---- the console and the status line ---------------------------------------------------------
  void the_console_is_read_only_but_can_be_copied() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.log_message(QStringLiteral("segunda línea"));
    settle();
    // The text to compare with after each attempt at editing.
    const QString text = child<QPlainTextEdit>(w, "log_text")->toPlainText();
    child<QPlainTextEdit>(w, "log_text")->setFocus();
    QTest::keyClicks(child<QPlainTextEdit>(w, "log_text"), QStringLiteral("abc"));
    QTest::keyClick(child<QPlainTextEdit>(w, "log_text"), Qt::Key_Backspace);
    QTest::keyClick(child<QPlainTextEdit>(w, "log_text"), Qt::Key_Return);
    QCOMPARE(child<QPlainTextEdit>(w, "log_text")->toPlainText(), text);
    // Select all and copy must work on a read-only console, for instance to pass the messages on
    // to someone.
    QTest::keyClick(child<QPlainTextEdit>(w, "log_text"), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(child<QPlainTextEdit>(w, "log_text"), Qt::Key_C, Qt::ControlModifier);
    // Both sides are trimmed, so a line break at the end of the copied text makes no difference.
    QCOMPARE(QApplication::clipboard()->text().trimmed(), text.trimmed());
    // Tab leaves the console instead of typing a tab.
    QTest::keyClick(child<QPlainTextEdit>(w, "log_text"), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), child<QPushButton>(w, "btn_try_free"));
    QCOMPARE(child<QPlainTextEdit>(w, "log_text")->toPlainText(), text);
  }

  void a_long_status_is_elided_in_the_middle() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Also checks the class: the status line has to be the label that shortens its text, which is
    // what offers shown_text.
    auto* status = qobject_cast<norvante::ElidedLabel*>(child<QLabel>(w, "lbl_status"));
    QVERIFY(status);
    const QString message = QStringLiteral(
        "¡Reparación completada con éxito en 0.52 s! Guardado en: /home/ana/Vídeos/Cámara año "
        "2024/Vacaciones en la costa con la familia/clip con un nombre bastante "
        "largo_reparado.mp4");
    w.update_progress(message, 100.0);
    settle();
    // Its figures with a decimal comma.
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: ") +
                 QString(message).replace(QStringLiteral("0.52 s"), QStringLiteral("0,52 s")));
    // text() keeps the whole message while shown_text is what fits on the line; the checks below
    // concern the second.
    const QString shown = status->shown_text();
    // 0x2026 is the ellipsis character. With the start and the end of the message both present,
    // the cut must lie in between, so the file's name stays readable.
    QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
    QVERIFY(shown.startsWith(QStringLiteral("Estado: ¡Reparación")));
    QVERIFY(shown.endsWith(QStringLiteral("_reparado.mp4")));
    QVERIFY(status->fontMetrics().horizontalAdvance(shown) <= status->contentsRect().width());
    w.update_progress(QStringLiteral("corto"), 10.0);
    settle();
    // A text that fits is shown whole, with no ellipsis left over from the longer one.
    QCOMPARE(status->shown_text(), QStringLiteral("Estado: corto"));
  }

  void deep_repair_reports_fill_the_console_at_most_once_per_ten_per_cent() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    // The engine's deep-repair reports: its steps, then the walk's running figures and the write.
    repair.reports = {{"Iniciando motor de reparación de video Norvante...", 0.0},
                      {"Nivel 1: Verificando integridad de cabeceras de contenedor...", 5.0},
                      {norvante::messages::kReadingReference, 15.0},
                      {norvante::messages::kDeepWalking, 15.0}};
    constexpr int kWalkReports = 150;
    // The 150 reports climb from 15 to 90 per cent in steps of half a point, with different
    // figures in their text, as a long walk would send them.
    for (int i = 1; i <= kWalkReports; ++i)
      repair.reports.push_back({norvante::messages::deep_walked(i * 27.3, kWalkReports * 27.3),
                                15.0 + 75.0 * i / kWalkReports});
    // Four reports with the same words and rising percentages, for which a single console line is
    // expected.
    for (const double percent : {90.0, 92.0, 95.0, 98.0})
      repair.reports.push_back({norvante::messages::kDeepWriting, percent});
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    child<QCheckBox>(w, "chk_deep_repair")->setChecked(true);
    // The gate is still shut, so the progress stays at the last report's 98 and does not jump to
    // 100 before it can be checked.
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    // The status line and the bar follow every report.
    QTRY_COMPARE(w.progress_value(), 98.0);
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: ") + QString::fromUtf8(norvante::messages::kDeepWriting));
    settle();
    const QStringList lines = console_messages(w);
    // Counts lines by how they begin, because the walk's lines differ in their figures.
    const auto count = [&](const QString& start) {
      return std::count_if(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.startsWith(start); });
    };
    for (std::size_t i = 0; i < 4; ++i)
      QCOMPARE(count(QString::fromStdString(repair.reports[i].message)), 1);
    // The walk's lines share their opening words with two fixed messages, which are therefore
    // counted and taken off.
    const auto walk_lines = count(QStringLiteral("Reparación profunda: ")) -
                            count(QString::fromUtf8(norvante::messages::kDeepWalking)) -
                            count(QString::fromUtf8(norvante::messages::kDeepWriting));
    // 75 points of progress: at most one line per 10 of them.
    QVERIFY2(walk_lines >= 1 && walk_lines <= 8, qPrintable(lines.join(QLatin1Char('\n'))));
    // The writing step was reported four times and must appear once.
    QCOMPARE(count(QString::fromUtf8(norvante::messages::kDeepWriting)), 1);
    repair.open_gate();
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
  }

  // ---- the result dialog: where the file went, what was recovered -----------------------------
  void the_result_dialog_names_the_file_and_pictures_the_recovery() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // 1 MiB, which makes the ranges below easy to follow: nothing recorded up to 64 KiB, video up
    // to 512 KiB, sound up to 768 KiB and skipped bytes to the end.
    constexpr std::uint64_t kSize = 1u << 20;
    norvante::RepairReport report;
    report.method = norvante::MethodId::kDeepRepair;
    report.declined = {norvante::MethodId::kHeaderRestoration};
    QString folder = QStringLiteral("/tmp/Vídeos");
    // Twelve long folder names make a path that cannot fit in the dialog, which forces the label
    // to shorten it. The folder need not exist, as nothing is opened from it.
    for (int i = 0; i < 12; ++i)
      folder += QStringLiteral("/carpeta con nombre largo %1").arg(i);
    report.output_path = (folder + QStringLiteral("/clip_reparado.mp4")).toStdString();
    report.damaged_size = kSize;
    report.map = norvante::RecoveryMap(kSize);
    report.record(1u << 16, 1u << 19, norvante::ByteFate::kVideo);
    report.record(1u << 19, 3u << 18, norvante::ByteFate::kSound);
    report.record(3u << 18, kSize, norvante::ByteFate::kSkipped);
    report.video_frames = 1200;
    report.keyframes = 40;
    report.sound_frames = 1870;
    report.duration_seconds = 40.0;
    // A quarter of 1 MiB, equal to the range recorded as skipped; the dialog shows it as 256,0
    // KiB.
    report.skipped_bytes = kSize / 4;
    w._on_repair_success(report);
    QDialog* dialog = child_window(w, "result_dialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->width(), 580);
    QVERIFY(dialog->height() >= 360);
    // The dialog is fixed in size here too, but its height follows from what it has to hold.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());

    auto* file = dialog->findChild<norvante::ElidedLabel*>(QStringLiteral("result_file"));
    QVERIFY(file);
    const QString path = QString::fromStdString(report.output_path);
    QCOMPARE(file->text(), path);
    // The shortened path can still be read in full in the tooltip.
    QCOMPARE(file->toolTip(), path);
    const QString shown = file->shown_text();
    QVERIFY2(shown.contains(QChar(0x2026)) && shown.startsWith(QStringLiteral("/tmp/")) &&
                 shown.endsWith(QStringLiteral("/clip_reparado.mp4")),
             qPrintable(shown));

    auto* strip = dialog->findChild<norvante::RecoveryStrip*>(QStringLiteral("recovery_strip"));
    QVERIFY(strip);
    const QWidget* card = strip->parentWidget();
    QCOMPARE(strip->width(), card->width() - 32);  // as wide as the card, within its margins
    QStringList legend;
    for (const QLabel* label : dialog->findChildren<QLabel*>(QStringLiteral("result_legend_text")))
      legend << label->text();
    // Three fates were recorded; the fourth entry stands for the first 64 KiB, which were not.
    QCOMPARE(legend, (QStringList{QStringLiteral("Video"), QStringLiteral("Sonido"),
                                  QStringLiteral("Omitido"), QStringLiteral("Sin analizar")}));
    auto* counts = dialog->findChild<QLabel*>(QStringLiteral("result_counts"));
    QVERIFY(counts);
    QCOMPARE(counts->text(), QStringLiteral("Recuperado: 1200 fotogramas de video (40 clave), 1870 "
                                            "tramas de sonido, 40,00 s de duración; 256,0 KiB "
                                            "omitidos."));
    // Deep repair made this result, so suggesting it again would lead nowhere.
    QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("result_deep_hint")));
    // Every text is shown whole.
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
      // The file label is shortened on purpose, so its text need not fit.
      if (label == file) continue;
      QVERIFY2(QRect(QPoint(0, 0), dialog->size())
                   .contains(QRect(label->mapTo(dialog, QPoint(0, 0)), label->size())),
               qPrintable(label->text()));
      if (label->wordWrap())
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(label->text()));
    }

    // "Aceptar" is the default button and holds the focus; the folder opens without closing.
    auto* accept = dialog->findChild<QPushButton*>(QStringLiteral("btn_result_accept"));
    auto* open_folder = dialog->findChild<QPushButton*>(QStringLiteral("btn_result_open_folder"));
    QVERIFY(accept && open_folder);
    QCOMPARE(open_folder->text(), QStringLiteral("📂 Abrir carpeta"));
    // The dialog grew to hold the picture: the button row keeps its 20 pixels below.
    const QWidget* button_row = accept->parentWidget();
    // The distance from the lower edge of the button row to the dialog's lower edge, which must
    // not shrink when the card above grows.
    QCOMPARE(dialog->height() - button_row->mapTo(dialog, QPoint(0, button_row->height())).y(), 20);
    QVERIFY(accept->isDefault());
    QCOMPARE(dialog->focusWidget(), accept);
    // Opens the folder that holds the output, not the file, and must leave the dialog open for the
    // other buttons.
    QTest::mouseClick(open_folder, Qt::LeftButton);
    QCOMPARE(f.services->urls, std::vector<QUrl>{QUrl::fromLocalFile(folder)});
    QVERIFY(dialog->isVisible());
    QPointer<QDialog> guard(dialog);
    // Sent to the dialog, Return is passed on to the default button and closes it.
    QTest::keyClick(dialog, Qt::Key_Return);
    QTRY_VERIFY(!guard);
    QCOMPARE(f.services->urls.size(), std::size_t{1});
  }

  void the_result_dialog_suggests_deep_repair_data() {
    using norvante::MethodId;
    QTest::addColumn<int>("method");
    QTest::addColumn<QList<int>>("declined");
    QTest::addColumn<bool>("suggested");
    // The methods travel through the table as plain integers, which Qt Test can store without
    // registering the enum, and are turned back in the test.
    const int header = int(MethodId::kHeaderRestoration);
    const int deep = int(MethodId::kDeepRepair);
    const int reference = int(MethodId::kReferenceGuided);
    const int scan = int(MethodId::kFrameScan);
    QTest::newRow("reference-guided, deep repair off") << reference << QList<int>{header} << true;
    QTest::newRow("frame scan, deep repair off") << scan << QList<int>{header, reference} << true;
    // The difference from the row above is that deep repair stands among the methods that
    // declined: it was tried, so there is nothing to suggest.
    QTest::newRow("frame scan after deep repair found nothing")
        << scan << QList<int>{header, deep, reference} << false;
    QTest::newRow("deep repair") << deep << QList<int>{header} << false;
    QTest::newRow("header restoration") << header << QList<int>{} << false;
  }
  void the_result_dialog_suggests_deep_repair() {
    QFETCH(int, method);
    QFETCH(QList<int>, declined);
    QFETCH(bool, suggested);
    Fixture f;
    NorvanteRepairApp& w = f.w();
    norvante::RepairReport report;
    report.method = norvante::MethodId(method);
    for (int m : declined)
      report.declined.push_back(norvante::MethodId(m));
    report.output_path = "/tmp/clip_reparado.mp4";
    report.damaged_size = 4096;
    report.map = norvante::RecoveryMap(4096);
    // Everything after the first 64 bytes is recorded as kept, so it is the skipped count set
    // below that makes the result partial.
    report.record(64, 4096, norvante::ByteFate::kKept);
    report.skipped_bytes = 1024;  // a partial result: a whole one needs no hint
    w._on_repair_success(report);
    QDialog* dialog = child_window(w, "result_dialog");
    QVERIFY(dialog);
    auto* hint = dialog->findChild<QLabel*>(QStringLiteral("result_deep_hint"));
    // The label is created when there is a hint to give, so its mere presence is the answer to
    // compare.
    QCOMPARE(bool(hint), suggested);
    if (hint) QVERIFY(hint->text().contains(QStringLiteral("'Reparación profunda'")));
    QVERIFY(close_result_dialog(w));
  }

  void the_recovered_strip_for_a_known_report() {
    using norvante::ByteFate;
    using norvante::StripSegment;
    constexpr std::uint64_t kSize = 1u << 20;  // 1024 cells of 1 KiB; 512 columns of 2 KiB
    norvante::RepairReport report;
    report.map = norvante::RecoveryMap(kSize);
    report.record(64u << 10, 600u << 10, ByteFate::kVideo);
    report.record(600u << 10, 760u << 10, ByteFate::kSound);
    report.record(760u << 10, 900u << 10, ByteFate::kSkipped);
    report.record(900u << 10, kSize, ByteFate::kKept);
    // Each boundary is its offset divided by 2 KiB per column: 64 / 2 = 32, 600 / 2 = 300, 760 / 2
    // = 380 and 900 / 2 = 450. The stretch without a record has no fate.
    const std::vector<StripSegment> expected = {{0, 32, std::nullopt},
                                                {32, 300, ByteFate::kVideo},
                                                {300, 380, ByteFate::kSound},
                                                {380, 450, ByteFate::kSkipped},
                                                {450, 512, ByteFate::kKept}};
    QVERIFY(norvante::strip_segments(report.map, 512) == expected);
    // Narrower, a column takes the fate of most of its bytes: of 5 columns of 204.8 KiB, the
    // first holds 64 KiB unaccounted and the rest video, the fourth more sound than skipped bytes,
    // the last more kept than skipped ones.
    const std::vector<StripSegment> narrow = {
        {0, 3, ByteFate::kVideo}, {3, 4, ByteFate::kSound}, {4, 5, ByteFate::kKept}};
    // In KiB, the third column (409.6 to 614.4) holds 190.4 of video and 14.4 of sound; the fourth
    // (to 819.2) 145.6 of sound and 59.2 skipped; the last 80.8 skipped and 124 kept. Neighbours
    // with the same fate are joined, so the first three form one segment.
    QVERIFY(norvante::strip_segments(report.map, 5) == narrow);

    norvante::RecoveryStrip strip(report.map);
    // One pixel per column, so a column number can be used as an x position in the grab.
    strip.resize(512, norvante::RecoveryStrip::kHeight);
    const QImage image = strip.grab().toImage();
    for (const StripSegment& segment : expected) {
      // The middle of a segment, away from its neighbours: 166 for the video from 32 to 300. Top,
      // middle and bottom rows must agree, since such a column has a single fate.
      const int x = (segment.begin + segment.end) / 2;
      for (const int y :
           {0, norvante::RecoveryStrip::kHeight / 2, norvante::RecoveryStrip::kHeight - 1})
        QCOMPARE(image.pixelColor(x, y), norvante::fate_colour(segment.fate));
    }

    // Interleaved video and sound: every column shows both, three quarters of it video.
    norvante::RepairReport interleaved;
    interleaved.map = norvante::RecoveryMap(kSize);
    // A pattern of 2048 bytes, 1536 of video and 512 of sound, which is exactly what one of the
    // 512 columns covers.
    for (std::uint64_t at = 0; at < kSize; at += 2048) {
      interleaved.record(at, at + 1536, ByteFate::kVideo);
      interleaved.record(at + 1536, at + 2048, ByteFate::kSound);
    }
    QVERIFY((norvante::strip_segments(interleaved.map, 512) ==
             std::vector<StripSegment>{{0, 512, ByteFate::kVideo}}));
    // The segments name just the larger share, so the exact bytes per fate are read from the
    // columns.
    const auto columns = norvante::strip_columns(interleaved.map, 512);
    QCOMPARE(columns[100].fate_bytes[std::size_t(ByteFate::kVideo)], 1536.0);
    QCOMPARE(columns[100].fate_bytes[std::size_t(ByteFate::kSound)], 512.0);
    norvante::RecoveryStrip mixed(interleaved.map);
    // At a height of 20 pixels three quarters are 15, so rows 0 to 14 show video and row 15 is the
    // first of sound. The two checks below stand on either side of that border.
    mixed.resize(512, 20);
    const QImage mixed_image = mixed.grab().toImage();
    QCOMPARE(mixed_image.pixelColor(100, 14), norvante::fate_colour(ByteFate::kVideo));
    QCOMPARE(mixed_image.pixelColor(100, 15), norvante::fate_colour(ByteFate::kSound));
  }

  // ---- Spanish, contrast, the deep-repair box, the icon ----------------------------------------
  void qt_own_texts_are_spanish() {
    QTranslator translator;
    QVERIFY(norvante::install_spanish_qt_translation(translator));
    // Built after the translator has been installed, because the standard buttons get their texts
    // when they are created.
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Open);
    const auto text_of = [&](QDialogButtonBox::StandardButton which) {
      // Drops the ampersand that marks a shortcut letter, so that the position of the mark does
      // not matter.
      return box.button(which)->text().remove(QLatin1Char('&'));
    };
    QCOMPARE(text_of(QDialogButtonBox::Ok), QStringLiteral("Aceptar"));
    QCOMPARE(text_of(QDialogButtonBox::Cancel), QStringLiteral("Cancelar"));
    QCOMPARE(text_of(QDialogButtonBox::Open), QStringLiteral("Abrir"));
    // The file dialogs too, as the platform draws them here (Qt's own).
    QFileDialog files(nullptr, QStringLiteral("Seleccionar Video Corrupto"));
    // Makes Qt build the dialog from its own widgets; a platform dialog would have no labels or
    // buttons to find.
    files.setOption(QFileDialog::DontUseNativeDialog);
    // This object name is Qt's own, not the window's, so another version of Qt might name the
    // label differently.
    auto* look_in = files.findChild<QLabel*>(QStringLiteral("lookInLabel"));
    QVERIFY(look_in);
    QCOMPARE(look_in->text(), QStringLiteral("Ver en:"));
    QStringList buttons;
    for (const QPushButton* button : files.findChildren<QPushButton*>())
      buttons << button->text().remove(QLatin1Char('&'));
    QVERIFY2(
        buttons.contains(QStringLiteral("Abrir")) && buttons.contains(QStringLiteral("Cancelar")),
        qPrintable(buttons.join(QLatin1Char(' '))));
    // Takes the translation out again, so that the tests after this one run with the same texts as
    // those before it.
    QCoreApplication::removeTranslator(&translator);
  }

  void platform_failures_read_in_spanish_in_the_window() {
    nt::TempDir dir;
    write_bytes(dir.file("v.mp4"), nt::bytes_of("x"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    const std::string missing = dir.file("falta.mp4");
    // Throws the error that a failed file operation would give, without needing a file to vanish
    // at the right moment. The path is captured by copy for the worker thread.
    repair.fail = [missing] { throw norvante::FileError(ENOENT, missing); };
    repair.open_gate();
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("v.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_COMPARE(f.services->errors.size(), std::size_t{1});
    // The system's own wording for the error number would be in another language; the window has
    // to put it in Spanish and name the path.
    QCOMPARE(f.services->errors[0].text,
             QStringLiteral("No se pudo completar la reparación:\n\nNo existe el archivo o la "
                            "carpeta: ") +
                 QString::fromStdString(missing));
  }

  void the_disabled_repair_button_stays_readable() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    child<QPushButton>(w, "btn_repair")->setEnabled(false);
    const QImage image = child<QPushButton>(w, "btn_repair")->grab().toImage();
    // Near the corner there is no text, so this pixel is the button's background.
    const QColor background = image.pixelColor(2, 2);
    QCOMPARE(background.name(), QStringLiteral("#45475a"));
    double best = 1.0;
    // Letter edges are blended and show less contrast than the strokes, so the strongest pixel
    // found represents the text colour.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        best = std::max(best, contrast(image.pixelColor(x, y), background));
    // 4.5 to 1 is the least contrast that the accessibility guidelines ask for normal text.
    QVERIFY2(best >= 4.5, qPrintable(QString::number(best)));
  }

  void deep_repair_shows_a_tick_a_tooltip_and_a_help_paragraph() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Returns whether a filled box was found and how many dark pixels lie in it. It grabs the
    // control anew at each call, so it can be used before and after ticking.
    const auto dark_pixels_in_the_box = [&] {
      const QImage image = child<QCheckBox>(w, "chk_deep_repair")->grab().toImage();
      // The checked box is filled with the accent colour; the tick is dark on it.
      QRect box;
      // Joins the accent-coloured pixels into their bounding rectangle. The search stops at column
      // 40, so the caption to the right of the box does not take part.
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < std::min(image.width(), 40); ++x)
          if (image.pixelColor(x, y).name() == QStringLiteral("#89b4fa")) box |= QRect(x, y, 1, 1);
      int dark = 0;
      // The loop does not start when no accent pixel was found, so the unticked control gives
      // false and 0.
      for (int y = box.top(); box.isValid() && y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
          dark += image.pixelColor(x, y).lightness() < 80;
      return std::pair(box.isValid(), dark);
    };
    QCOMPARE(dark_pixels_in_the_box(), std::pair(false, 0));
    child<QCheckBox>(w, "chk_deep_repair")->setChecked(true);
    const auto [filled, dark] = dark_pixels_in_the_box();
    QVERIFY(filled);
    // A few stray dark pixels would not make a tick; eight are asked for.
    QVERIFY2(dark >= 8, qPrintable(QString::number(dark)));

    const QString tip = child<QCheckBox>(w, "chk_deep_repair")->toolTip();
    QVERIFY(tip.endsWith(QLatin1Char('.')));
    // No full stop followed by a space, hence no second sentence.
    QCOMPARE(tip.count(QStringLiteral(". ")), 0);  // one sentence
    QVERIFY(QString::fromUtf8(norvante::INSTRUCTIONS_TEXT)
                .contains(QStringLiteral("marque 'Reparación profunda'")));
  }

  // With deep repair on and no reference, the window runs the engine on the damaged file's own
  // settings and hands back its verdict: an avc1 recording whose movie box is lost holds none,
  // so the error box says a reference of the same camera and settings is needed and nothing is
  // written; an avc3 one (parameter sets before every keyframe) cut off with its movie box lost
  // is repaired.
  void deep_repair_without_a_reference_runs_through_the_window() {
    nt::TempDir dir;
    Fixture f;
    NorvanteRepairApp& w = f.w();
    child<QCheckBox>(w, "chk_deep_repair")->setChecked(true);
    // Fills the fields, starts a repair and waits for its end, whichever way it goes. A failed
    // check in here leaves just this lambda, so the results are checked again by the caller.
    const auto repair = [&](const std::string& damaged, const std::string& output) {
      child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(damaged));
      // Cleared at each call, as an empty reference is the point of the test.
      child<QLineEdit>(w, "entry_ref")->clear();
      child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(output));
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      QVERIFY(w.repair_running());
      QTRY_VERIFY_WITH_TIMEOUT(!w.repair_running(), 60000);
    };
    repair(std::string(NORVANTE_SOURCE_DIR) + "/samples/truncated_no_moov.mp4",
           dir.file("avc1_out.mp4"));
    QCOMPARE(f.services->errors.size(), std::size_t{1});
    QCOMPARE(f.services->errors[0].title, QStringLiteral("Error de Reparación"));
    // The expected text comes from the engine's own message function, so rewording it there does
    // not break this line; the words that matter are checked separately below.
    QCOMPARE(f.services->errors[0].text, QStringLiteral("No se pudo completar la reparación:\n\n") +
                                             QString::fromStdString(norvante::messages::error_text(
                                                 norvante::ErrorCode::kReferenceNeeded, {})));
    QVERIFY(f.services->errors[0].text.contains(
        QStringLiteral("grabado con la misma cámara y los mismos ajustes")));
    // A refused repair must not leave an empty or partial output.
    QVERIFY(!std::filesystem::exists(dir.file("avc1_out.mp4")));

    // The skip stands here because the first half needs no ffmpeg; its checks have already been
    // made.
    if (!nt::ffmpeg_available()) QSKIP("ffmpeg is not installed");
    nt::ClipOptions clip;
    // The avc3 tag and the repeated headers put the parameter sets into the stream before each
    // keyframe, and a keyframe every 10 frames leaves several of them in the part that survives
    // the cut.
    clip.extra_args = {"-tag:v", "avc3", "-x264-params", "repeat-headers=1", "-g", "10"};
    nt::make_clip(dir.file("avc3.mp4"), clip);
    const std::string cut = dir.file("avc3_cut.mp4");
    // Cuts inside the media data, so the movie box that follows it is lost.
    write_bytes(cut, cut_before_its_movie_box(nt::read_file(dir.file("avc3.mp4"))));
    repair(cut, dir.file("avc3_out.mp4"));
    // Still the one error from the first recording: this repair has to add none.
    QVERIFY2(f.services->errors.size() == 1, qPrintable(f.services->errors.back().text));
    QTRY_VERIFY(child_window(w, "result_dialog"));
    // The engine's output, judged by ffmpeg: H.264 whose first keyframe decodes.
    QCOMPARE(nt::probe(dir.file("avc3_out.mp4"), "stream=codec_name", "v:0"), std::string("h264"));
    QVERIFY(nt::first_keyframe_decodes(dir.file("avc3_out.mp4")));
    QVERIFY(close_result_dialog(w));
  }

  // The reference field tells that it may stay empty while deep repair can do without it: one
  // file with deep repair on; not without deep repair, nor for many files, whose empty field
  // means the automatic choice.
  void the_reference_field_says_when_it_may_stay_empty() {
    nt::TempDir dir;
    write_bytes(dir.file("a.mp4"), nt::bytes_of("a"));
    write_bytes(dir.file("b.mp4"), nt::bytes_of("b"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    auto* entry = child<QLineEdit>(w, "entry_ref");
    auto* deep = child<QCheckBox>(w, "chk_deep_repair");
    // Deep repair is off in a new window, so the field gives no hint yet.
    QVERIFY(entry->placeholderText().isEmpty());
    deep->setChecked(true);
    QCOMPARE(entry->placeholderText(),
             QStringLiteral("Opcional con reparación profunda si el video guarda sus propios "
                            "ajustes"));
    // Two paths in the one field turn the window to many files, where an empty reference means
    // something else, so the hint has to go although deep repair is still on.
    child<QLineEdit>(w, "entry_corrupt")
        ->setText(norvante::join_path_list({QString::fromStdString(dir.file("a.mp4")),
                                            QString::fromStdString(dir.file("b.mp4"))}));
    QVERIFY(w.batch_mode());
    QVERIFY(entry->placeholderText().isEmpty());
    // Back to one file, the hint returns without the box having been touched: it follows both the
    // field and the box.
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("a.mp4")));
    QVERIFY(!entry->placeholderText().isEmpty());
    deep->setChecked(false);
    QVERIFY(entry->placeholderText().isEmpty());
    // Its tooltip names the recordings that need the reference.
    QVERIFY(entry->toolTip().contains(QStringLiteral("avc1/hvc1")));
  }

  void the_window_has_the_program_icon() {
    const QIcon icon = norvante::application_icon();
    // Asked for at 64 pixels, the size for which the sample point below was chosen.
    const QImage image = icon.pixmap(64).toImage();
    QVERIFY(!image.isNull());
    QCOMPARE(image.pixelColor(32, 6).name(), QStringLiteral("#1e1e2e"));  // the rounded square
    Fixture f;
    // The window has to carry an icon as well; the function returning one does not show that it
    // was set.
    QVERIFY(!f.w().windowIcon().pixmap(32).isNull());
  }

  void help_windows_scroll_and_the_address_stays_on_one_line() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Called directly, as the menu entry would, and returns with the window open.
    w._show_instructions();
    QPointer<QDialog> help(child_window(w, "instructions_window"));
    QVERIFY(help);
    help->resize(help->minimumSize());
    auto* area = help->findChild<QPlainTextEdit*>(QStringLiteral("info_text"));
    // At its smallest size the text is longer than the area, so the bar has to appear; this may
    // take an event, hence the polling.
    QTRY_VERIFY(area->verticalScrollBar()->isVisible());
    QVERIFY(area->verticalScrollBar()->maximum() > 0);
    {
      // Drawn in the window's dark colours: the handle at the top, the groove below it.
      QScrollBar* bar = area->verticalScrollBar();
      const QImage image = bar->grab().toImage();
      // The area is scrolled to the start, so the handle covers the top of the bar and the groove
      // shows near the bottom.
      QCOMPARE(image.pixelColor(image.width() / 2, 2).name(), QStringLiteral("#585b70"));
      QCOMPARE(image.pixelColor(image.width() / 2, image.height() - 3).name(),
               QStringLiteral("#181825"));
    }
    help->close();
    QTRY_VERIFY(!help);

    w._show_about_info();
    QPointer<QDialog> about(child_window(w, "about_window"));
    QVERIFY(about);
    auto* about_area = about->findChild<QPlainTextEdit*>(QStringLiteral("info_text"));
    settle();
    // Searches the document for the address and takes the paragraph around it. If the text were
    // not there, the block would be invalid and the next check would stop the test.
    const QTextBlock address =
        about_area->document()->find(QStringLiteral("https://www.norvante.com")).block();
    QVERIFY(address.isValid());
    // The layout counts the lines on screen, so more than one would mean that the address was
    // broken by wrapping.
    QCOMPARE(address.layout()->lineCount(), 1);
    QVERIFY(!about_area->verticalScrollBar()->isVisible());  // all of it shows
    about->close();
    QTRY_VERIFY(!about);
  }

  void each_menu_entry_opens_a_new_window() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w._show_about_info();
    w._show_about_info();
    // Two windows at the same time: opening the entry again neither reuses nor replaces the first.
    QCOMPARE(w.findChildren<QDialog*>(QStringLiteral("about_window")).size(), 2);
    for (QDialog* window : w.findChildren<QDialog*>(QStringLiteral("about_window")))
      window->close();
    // The windows are deleted some time after closing, so the count is polled down to 0.
    QTRY_COMPARE(w.findChildren<QDialog*>(QStringLiteral("about_window")).size(), 0);
  }
  // ---- nothing replaced without asking ---------------------------------------------------------
  void an_existing_output_is_replaced_only_after_yes() {
    nt::TempDir dir;
    write_bytes(dir.file("d.mp4"), nt::bytes_of("damaged"));
    write_bytes(dir.file("r.mp4"), nt::bytes_of("reference"));
    write_bytes(dir.file("o.mp4"), nt::bytes_of("a good repair"));
    const QString damaged = QString::fromStdString(dir.file("d.mp4"));
    const QString other = QString::fromStdString(dir.file("o.mp4"));
    // One start of a repair: the output entered, the answer given, and the title and words
    // expected in the question.
    struct Case {
      QString output;
      bool answer;
      QString title;
      QString words;  // in the question
    };
    // An ordinary existing output and the damaged file itself as output get different questions,
    // as the second would destroy the source. The scripted runner writes nothing, so both files
    // are still there for the later cases.
    const std::vector<Case> cases = {
        {other, false, QStringLiteral("Reemplazar archivo"),
         QStringLiteral("¿Desea reemplazarlo?")},
        {other, true, QStringLiteral("Reemplazar archivo"), QStringLiteral("¿Desea reemplazarlo?")},
        {damaged, false, QStringLiteral("Reemplazar el video corrupto"),
         QStringLiteral("el original dañado se perderá")},
        {damaged, true, QStringLiteral("Reemplazar el video corrupto"),
         QStringLiteral("no se podrá intentar ninguna otra reparación")},
    };
    for (const Case& c : cases) {
      // A new window for each case, so no answer or question is carried over.
      Fixture f;
      NorvanteRepairApp& w = f.w();
      ScriptedRepair repair;
      repair.open_gate();
      w.repair_runner = repair.runner();
      f.services->yes_answers = {c.answer};
      child<QLineEdit>(w, "entry_corrupt")->setText(damaged);
      child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("r.mp4")));
      child<QLineEdit>(w, "entry_out")->setText(c.output);
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      QCOMPARE(f.services->questions.size(), std::size_t{1});
      QCOMPARE(f.services->questions[0].title, c.title);
      QVERIFY2(f.services->questions[0].text.contains(c.words),
               qPrintable(f.services->questions[0].text));
      // The question has to name the file at stake, not just say that one exists.
      QVERIFY(f.services->questions[0].text.contains(c.output));
      if (!c.answer) {
        QVERIFY(!w.repair_running());
        settle();
        QCOMPARE(repair.job_count(), std::size_t{0});
        QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
                 QStringLiteral("Estado: Esperando archivos..."));
        // Answered No, nothing ran and there is no dialog to wait for.
        continue;
      }
      // Answered Yes, the job has to go to the very path that was asked about.
      QTRY_VERIFY(child_window(w, "result_dialog"));
      QCOMPARE(repair.job_count(), std::size_t{1});
      QCOMPARE(QString::fromStdString(repair.jobs[0].output_path), c.output);
      QVERIFY(close_result_dialog(w));
    }
    // A new output path asks nothing.
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    repair.open_gate();
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(damaged);
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("r.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("new.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(f.services->questions.empty());
    QVERIFY(close_result_dialog(w));
  }

  // ---- a fresh proposal ------------------------------------------------------------------------
  void a_new_damaged_file_replaces_a_proposal_the_user_has_not_edited() {
    nt::TempDir dir;
    // The proposal stands in the same folder as the damaged file, so this prefix serves the
    // expected outputs as well.
    const QString folder = QString::fromStdString(dir.path());
    Fixture f;
    NorvanteRepairApp& w = f.w();
    RecordingServices& s = *f.services;
    QLineEdit* out = child<QLineEdit>(w, "entry_out");
    // Scripts one answer and clicks the browse button. The file need not exist, since choosing it
    // does not open it.
    const auto pick = [&](const QString& name) {
      s.answers = QStringList{folder + QLatin1Char('/') + name};
      QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
    };
    pick(QStringLiteral("boda.mp4"));
    QCOMPARE(out->text(), folder + QStringLiteral("/boda_reparado.mp4"));
    // The output field still holds the first proposal unchanged, so it follows the new file,
    // including its extension in capitals.
    pick(QStringLiteral("cumple.MOV"));
    QCOMPARE(out->text(), folder + QStringLiteral("/cumple_reparado.MOV"));
    // A dropped damaged file follows the same rule.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(folder + QStringLiteral("/tercero.mp4"))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<QLineEdit>(w, "entry_corrupt"), &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<QLineEdit>(w, "entry_corrupt"), &drop);
    // The drop goes to the damaged-file field and has to treat the output as a picked file does.
    QVERIFY(drop.isAccepted());
    QCOMPARE(out->text(), folder + QStringLiteral("/tercero_reparado.mp4"));
    // Once the user has changed the output, it stays.
    out->setText(folder + QStringLiteral("/mi_nombre.mp4"));
    pick(QStringLiteral("cuarto.mp4"));
    QCOMPARE(out->text(), folder + QStringLiteral("/mi_nombre.mp4"));
    // Blanks are not the last proposal, so they count as an edit and are kept like a real name.
    out->setText(QStringLiteral("   "));
    pick(QStringLiteral("quinto.mp4"));
    QCOMPARE(out->text(), QStringLiteral("   "));
  }

  void a_proposal_beside_a_read_only_folder_goes_to_the_videos_folder_or_home() {
    nt::TempDir home;
    // Remembered so that the end of the test can put the process's environment back for the tests
    // that follow.
    const QByteArray old_home = qgetenv("HOME");
    const QByteArray old_config = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    // The user's folders as the desktop names them, read from the configuration folder.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path().string() + "/.config"));
    const QString home_folder = QString::fromStdString(home.path());
    // /proc takes no new file, whoever asks.
    QCOMPARE(norvante::propose_writable_output_path(QStringLiteral("/proc/clip.MOV")),
             home_folder + QStringLiteral("/clip_reparado.MOV"));
    // Creating the folder changes the answer: without a videos folder the proposal goes to the
    // home folder itself, with one it goes there.
    QVERIFY(QDir(home_folder).mkpath(QStringLiteral("Videos")));
    QCOMPARE(norvante::propose_writable_output_path(QStringLiteral("/proc/clip.MOV")),
             home_folder + QStringLiteral("/Videos/clip_reparado.MOV"));
    // A folder that takes files keeps the proposal beside the damaged file.
    QCOMPARE(norvante::propose_writable_output_path(home_folder + QStringLiteral("/a.mp4")),
             home_folder + QStringLiteral("/a_reparado.mp4"));
    qputenv("HOME", old_home);
    // An empty old value is treated as unset, and the variable is removed instead of being set to
    // nothing.
    if (old_config.isEmpty()) {
      qunsetenv("XDG_CONFIG_HOME");
    } else {
      qputenv("XDG_CONFIG_HOME", old_config);
    }
  }

  // ---- checks before work ----------------------------------------------------------------------
  void paths_that_cannot_work_are_reported_before_any_method_runs() {
    nt::TempDir dir;
    write_bytes(dir.file("d.mp4"), nt::bytes_of("damaged"));
    write_bytes(dir.file("r.mp4"), nt::bytes_of("reference"));
    const QString d = QString::fromStdString(dir.file("d.mp4"));
    const QString r = QString::fromStdString(dir.file("r.mp4"));
    const QString folder = QString::fromStdString(dir.path());
    const QString missing = folder + QStringLiteral("/no-existe.mp4");
    // /proc/self/mem cannot be read at its start; /proc takes no new file.
    const QString unreadable = QStringLiteral("/proc/self/mem");
    struct Case {
      // The three fields as entered and the full text of the error box expected for them.
      QString damaged, reference, output, message;
    };
    // In each case one thing is wrong and the rest is in order, so the message names the check
    // that fired. For a missing or write-protected target the path shown is the folder, not the
    // file in it.
    const std::vector<Case> cases = {
        {missing, r, folder + QStringLiteral("/o.mp4"),
         QStringLiteral("No se encontró el video corrupto:\n\n") + missing},
        {folder, r, folder + QStringLiteral("/o.mp4"),
         QStringLiteral("El video corrupto indicado es una carpeta, no un archivo:\n\n") + folder},
        {unreadable, r, folder + QStringLiteral("/o.mp4"),
         QStringLiteral("No se puede leer el video corrupto (compruebe sus permisos):\n\n") +
             unreadable},
        {d, missing, folder + QStringLiteral("/o.mp4"),
         QStringLiteral("No se encontró el video de referencia:\n\n") + missing},
        {d, folder, folder + QStringLiteral("/o.mp4"),
         QStringLiteral("El video de referencia indicado es una carpeta, no un archivo:\n\n") +
             folder},
        {d, r, folder + QStringLiteral("/falta/o.mp4"),
         QStringLiteral("No existe la carpeta de destino:\n\n") + folder +
             QStringLiteral("/falta")},
        {d, r, folder,
         QStringLiteral("La ruta de salida es una carpeta. Indique también el nombre del video "
                        "reparado:\n\n") +
             folder},
        {d, r, r,
         QString::fromStdString(
             norvante::messages::error_text(norvante::ErrorCode::kOutputIsReference,
                                            norvante::ErrorFigures::of_path(r.toStdString())))},
        {d, r, QStringLiteral("/proc/o.mp4"),
         QStringLiteral("No se puede escribir en la carpeta de destino (¿tarjeta protegida contra "
                        "escritura o carpeta de solo lectura?):\n\n/proc")},
    };
    // One window serves the whole list, which also shows that a refusal leaves it ready for the
    // next try.
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    w.repair_runner = repair.runner();
    for (const Case& c : cases) {
      // Emptied before each case, so the count of one belongs to this click.
      f.services->errors.clear();
      child<QLineEdit>(w, "entry_corrupt")->setText(c.damaged);
      child<QLineEdit>(w, "entry_ref")->setText(c.reference);
      child<QLineEdit>(w, "entry_out")->setText(c.output);
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      QCOMPARE(f.services->errors.size(), std::size_t{1});
      QCOMPARE(f.services->errors[0].title, QStringLiteral("Error de entrada"));
      QCOMPARE(f.services->errors[0].text, c.message);
      QVERIFY(!w.repair_running());
    }
    settle();
    // Checked once after the loop: none of the refused starts reached the runner.
    QCOMPARE(repair.job_count(), std::size_t{0});
    QCOMPARE(w.progress_value(), 0.0);
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: Esperando archivos..."));
  }

  // ---- partial results said plainly ------------------------------------------------------------
  void the_result_dialog_states_what_came_back_against_what_the_damaged_file_holds() {
    using norvante::FourCC;
    using norvante::RecoveredShare;
    // Builds a share from the seconds of video, one entry per sound track, the duration the
    // damaged file's size suggests and whether the reference has sound.
    const auto share_of = [](double video, std::vector<double> sounds, double suggested,
                             bool reference_sound) {
      RecoveredShare share;
      share.tracks.push_back({FourCC("vide"), video});
      for (double seconds : sounds)
        share.tracks.push_back({FourCC("soun"), seconds});
      share.suggested_seconds = suggested;
      share.reference_has_sound = reference_sound;
      return share;
    };
    // whole says whether the dialog may speak of a complete repair; lines are the share label's
    // lines in order. Cases that do not name a method count as a frame scan.
    struct Case {
      const char* name;
      RecoveredShare share;
      std::uint64_t skipped;
      bool whole;
      QStringList lines;
      norvante::MethodId method = norvante::MethodId::kFrameScan;
      std::string sound_left_out = "";
    };
    RecoveredShare without_reference;  // no reference: no duration to hold it against
    without_reference.tracks.push_back({FourCC("vide"), 2.0});
    // The percentage is recovered over suggested duration: 2.17 / 12.07 gives 18 %, 12.00 / 12.07
    // gives 99 % and 11.50 / 12.07 gives 95 %. Skipped bytes or missing sound make even 99 %
    // partial, while 95 % with its sound passes as whole.
    const std::vector<Case> cases = {
        {"a cut recording without its sound",
         share_of(2.17, {}, 12.07, true),
         0,
         false,
         {QStringLiteral(
              "Video recuperado: 2,17 s de los 12,07 s que sugiere el tamaño del archivo "
              "dañado (18 %)."),
          QStringLiteral("Sonido: sin sonido.")}},
        {"whole by duration but with bytes skipped",
         share_of(12.0, {12.0}, 12.07, true),
         2 * 1024 * 1024,
         false,
         {QStringLiteral("Video recuperado: 12,00 s de los 12,07 s que sugiere el tamaño del "
                         "archivo dañado (99 %)."),
          QStringLiteral("Sonido recuperado: 12,00 s.")}},
        {"whole",
         share_of(11.5, {11.4, 11.5}, 12.07, true),
         0,
         true,
         {QStringLiteral("Video recuperado: 11,50 s de los 12,07 s que sugiere el tamaño del "
                         "archivo dañado (95 %)."),
          QStringLiteral("Sonido recuperado (pista 1): 11,40 s."),
          QStringLiteral("Sonido recuperado (pista 2): 11,50 s.")}},
        {"whole video, the reference's sound missing",
         share_of(12.0, {}, 12.07, true),
         0,
         false,
         {QStringLiteral("Video recuperado: 12,00 s de los 12,07 s que sugiere el tamaño del "
                         "archivo dañado (99 %)."),
          QStringLiteral("Sonido: sin sonido.")}},
        // Kept whole with its own index: a reference of another bit rate suggests nothing.
        {"kept whole by header restoration",
         share_of(4.0, {4.02}, 16.86, true),
         0,
         true,
         {QStringLiteral("Video recuperado: 4,00 s, el archivo completo."),
          QStringLiteral("Sonido recuperado: 4,02 s.")},
         norvante::MethodId::kHeaderRestoration},
        // Without a reference: the sound found but left out makes the result partial.
        {"without a reference, all the video",
         without_reference,
         0,
         true,
         {QStringLiteral("Video recuperado: 2,00 s."), QStringLiteral("Sonido: sin sonido.")},
         norvante::MethodId::kDeepRepair},
        {"without a reference, the sound left out",
         without_reference,
         0,
         false,
         {QStringLiteral("Video recuperado: 2,00 s."), QStringLiteral("Sonido: sin sonido.")},
         norvante::MethodId::kDeepRepair,
         "AAC"},
    };
    for (const Case& c : cases) {
      Fixture f;
      NorvanteRepairApp& w = f.w();
      norvante::RepairReport report;
      report.method = c.method;
      report.skipped_bytes = c.skipped;
      report.sound_left_out = c.sound_left_out;
      // The report and the share are given by hand, so the dialog's words are tested without a
      // repair.
      w._on_repair_success(report, c.share);
      QDialog* dialog = child_window(w, "result_dialog");
      QVERIFY2(dialog, c.name);
      const QString text = dialog->findChild<QLabel*>(QStringLiteral("result_text"))->text();
      QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("result_share"))->text(),
               c.lines.join(QLatin1Char('\n')));
      // The claim of a result without errors may stand in the text of a whole repair and must be
      // absent from a partial one.
      QCOMPARE(text.contains(QStringLiteral("sin errores")), c.whole);
      // The hint at deep repair stands beside a partial result only, of another method.
      QCOMPARE(bool(dialog->findChild<QLabel*>(QStringLiteral("result_deep_hint"))),
               !c.whole && c.method != norvante::MethodId::kDeepRepair);
      QCOMPARE(dialog->windowTitle(), c.whole ? QStringLiteral("¡Video reparado con éxito! 🚀")
                                              : QStringLiteral("Video reparado solo en parte"));
      // The share comes first in the card.
      const QWidget* share_label = dialog->findChild<QLabel*>(QStringLiteral("result_share"));
      QVERIFY(
          share_label->mapTo(dialog, QPoint()).y() <
          dialog->findChild<QLabel*>(QStringLiteral("result_text"))->mapTo(dialog, QPoint()).y());
      QVERIFY(close_result_dialog(w));
    }
  }

  void a_partial_result_offers_deep_repair_and_asks_before_replacing_the_output() {
    nt::TempDir dir;
    write_bytes(dir.file("d.mp4"), nt::bytes_of("damaged"));
    write_bytes(dir.file("r.mp4"), nt::bytes_of("reference"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    repair.open_gate();
    // Method and skipped bytes together make the result partial and leave deep repair untried,
    // which is what brings up the button.
    repair.result.method = norvante::MethodId::kReferenceGuided;
    repair.result.skipped_bytes = 4096;
    // The repair writes its output, which the second run would replace.
    const std::string output = dir.file("o.mp4");
    // Creates the output during the first run. It does not exist when the repair is started, so
    // the first start asks nothing, and the second has something to replace.
    repair.before = [output](const RepairJob&) -> std::shared_ptr<void> {
      write_bytes(output, nt::bytes_of("first repair"));
      return nullptr;
    };
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("d.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("r.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(output));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(child_window(w, "result_dialog"));
    auto* deep = child_window(w, "result_dialog")
                     ->findChild<QPushButton*>(QStringLiteral("btn_result_deep"));
    // The button exists just when there is something to offer, so finding it is the first check.
    QVERIFY(deep);
    QCOMPARE(deep->text(), QStringLiteral("Probar reparación profunda"));
    // Answered No: nothing runs.
    f.services->yes_answers = {false};
    deep->click();
    // The click closes the dialog in either case; the question about the output comes from the
    // window.
    QTRY_VERIFY(!child_window(w, "result_dialog"));
    QCOMPARE(f.services->questions.size(), std::size_t{1});
    QCOMPARE(f.services->questions[0].title, QStringLiteral("Reemplazar archivo"));
    QVERIFY(!w.repair_running());
    QCOMPARE(repair.job_count(), std::size_t{1});

    // Again, answered Yes: the same job with deep repair.
    w._on_repair_success(repair.result);  // reopens the dialog of the last repair
    deep = child_window(w, "result_dialog")
               ->findChild<QPushButton*>(QStringLiteral("btn_result_deep"));
    QVERIFY(deep);
    f.services->yes_answers = {true};
    deep->click();
    QTRY_COMPARE(repair.job_count(), std::size_t{2});
    // The first job stays as it was recorded, and the second repeats its paths with deep repair
    // switched on.
    QVERIFY(!repair.jobs[0].deep_repair);
    QVERIFY(repair.jobs[1].deep_repair);
    QCOMPARE(repair.jobs[1].output_path, output);
    QCOMPARE(repair.jobs[1].corrupt_path, repair.jobs[0].corrupt_path);
    // The box in the window has to show what is being run, as if the user had ticked it.
    QVERIFY(child<QCheckBox>(w, "chk_deep_repair")->isChecked());
    QTRY_VERIFY(!w.repair_running());
    // A deep repair's partial result offers nothing more.
    QTRY_VERIFY(child_window(w, "result_dialog"));
    // The scripted report is the same in both runs, so it is the deep-repair setting of this run,
    // not the report, that withholds the button.
    QVERIFY(!child_window(w, "result_dialog")
                 ->findChild<QPushButton*>(QStringLiteral("btn_result_deep")));
    QVERIFY(close_result_dialog(w));
  }

  void a_real_repair_of_a_cut_recording_reads_as_partial() {
    const std::string samples = std::string(NORVANTE_SOURCE_DIR) + "/samples/";
    nt::TempDir dir;
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // The samples are used where they lie, as inputs alone; the output goes to the temporary
    // folder.
    child<QLineEdit>(w, "entry_corrupt")
        ->setText(QString::fromStdString(samples + "truncated_no_moov.mp4"));
    child<QLineEdit>(w, "entry_ref")
        ->setText(QString::fromStdString(samples + "truncated_reference.mp4"));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("out.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "result_dialog"), 60000);
    QDialog* dialog = child_window(w, "result_dialog");
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Video reparado solo en parte"));
    const QString share = dialog->findChild<QLabel*>(QStringLiteral("result_share"))->text();
    // The seconds recovered are not compared, just the form of the sentence, so the test does not
    // hang on the engine's exact yield.
    QVERIFY2(share.startsWith(QStringLiteral("Video recuperado: ")), qPrintable(share));
    QVERIFY2(share.contains(QStringLiteral("que sugiere el tamaño del archivo dañado")),
             qPrintable(share));
    QVERIFY(!dialog->findChild<QLabel*>(QStringLiteral("result_text"))
                 ->text()
                 .contains(QStringLiteral("sin errores")));
    // A real partial result has to bring up the same offer as the scripted one.
    QVERIFY(dialog->findChild<QPushButton*>(QStringLiteral("btn_result_deep")));
    QVERIFY(close_result_dialog(w));
  }

  // ---- files from the desktop ------------------------------------------------------------------
  void files_given_at_start_fill_the_damaged_file_and_the_reference() {
    nt::TempDir dir;
    const QString folder = QString::fromStdString(dir.path());
    // The current folder belongs to the whole process, so it is remembered and put back at the
    // end.
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder));
    struct Case {
      QStringList given;
      QString damaged, reference, output;
    };
    // Relative names are resolved against the current folder. A third file is ignored, and an
    // empty list leaves the three fields empty.
    const std::vector<Case> cases = {
        {{QStringLiteral("boda.mp4")},
         folder + QStringLiteral("/boda.mp4"),
         QString(),
         folder + QStringLiteral("/boda_reparado.mp4")},
        {{folder + QStringLiteral("/a.mov"), QStringLiteral("ref.mov"), QStringLiteral("x.mp4")},
         folder + QStringLiteral("/a.mov"),
         folder + QStringLiteral("/ref.mov"),
         folder + QStringLiteral("/a_reparado.mov")},
        {{}, QString(), QString(), QString()},
    };
    for (const Case& c : cases) {
      Fixture f;
      NorvanteRepairApp& w = f.w();
      // Called on a window that is already open, as launch_gui does with its arguments.
      w.open_paths(c.given);
      QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(), c.damaged);
      QCOMPARE(child<QLineEdit>(w, "entry_ref")->text(), c.reference);
      QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), c.output);
    }
    QVERIFY(QDir::setCurrent(saved));
  }

  void launch_gui_opens_with_the_files_of_the_command_line() {
    nt::TempDir dir;
    const std::string damaged = dir.file("boda.mp4");
    const std::string reference = dir.file("ref.mp4");
    // The child opens with the two files, prints its fields and closes its window, so the
    // arguments are followed from the command line into the widgets.
    const nt::ProcessResult run =
        nt::run_process({QCoreApplication::applicationFilePath().toStdString(),
                         std::string(kLaunchWithFiles), damaged, reference},
                        60000);
    QCOMPARE(run.status, 0);
    // Each field's line is searched for rather than comparing the whole output, which also
    // contains the child's lines about closing.
    QVERIFY2(run.out.find("corrupt=" + damaged + "\n") != std::string::npos, run.out.c_str());
    QVERIFY2(run.out.find("reference=" + reference + "\n") != std::string::npos, run.out.c_str());
    QVERIFY2(run.out.find("output=" + dir.file("boda_reparado.mp4") + "\n") != std::string::npos,
             run.out.c_str());
  }

  // ---- keyboard and small points ---------------------------------------------------------------
  void every_control_shows_a_focus_frame_against_its_background() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The controls visible for a single file. A new control that takes the focus has to be added
    // by hand to be covered.
    const char* const names[] = {
        "entry_corrupt", "btn_browse_corrupt", "entry_ref",       "btn_browse_ref",
        "entry_out",     "btn_browse_out",     "chk_deep_repair", "btn_repair",
        "log_text",      "btn_try_free",       "btn_buy"};
    for (const char* name : names) {
      QWidget* control = child<QWidget>(w, name);
      // The edge in the middle of the control's left side, and the background just outside it.
      const QPoint edge(0, control->height() / 2);
      // One pixel left of the control, in its parent, which is the background the frame has to
      // stand out from.
      const QPoint outside(-1, control->height() / 2);
      // Takes the focus away first, so the picture without a frame does not show the control left
      // focused by the previous round.
      if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
      QApplication::processEvents();
      const QImage unfocused = w.grab().toImage();
      // Given as if by the Tab key, the way a keyboard user arrives at the control.
      control->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      QVERIFY2(control->hasFocus(), name);
      const QImage focused = w.grab().toImage();
      const QColor frame = pixel_of(focused, w, *control, edge);
      const QColor background = pixel_of(focused, w, *control, outside);
      // The edge must change with the focus; a border that is there in both states would tell the
      // user nothing.
      QVERIFY2(frame != pixel_of(unfocused, w, *control, edge), name);
      // 3 to 1 is the least contrast the guidelines ask of the parts of a control, lower than the
      // 4.5 for text.
      QVERIFY2(contrast(frame, background) >= 3.0,
               qPrintable(QStringLiteral("%1: %2 against %3, %4:1")
                              .arg(QLatin1String(name), frame.name(), background.name())
                              .arg(contrast(frame, background))));
    }
  }

  void enter_never_cancels_and_escape_asks_first() {
    nt::TempDir dir;
    write_bytes(dir.file("d.mp4"), nt::bytes_of("damaged"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ScriptedRepair repair;
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("d.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("d.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    // Held in a variable because the same button serves as start and cancel, with its text
    // changing in between.
    QPushButton* button = child<QPushButton>(w, "btn_repair");
    button->setFocus();
    // Enter twice: the first starts the repair, the second does nothing.
    QTest::keyClick(button, Qt::Key_Return);
    // The first key has started the repair; the gate stays shut, so it is still running for the
    // keys that follow.
    QVERIFY(w.repair_running());
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    QTest::keyClick(child<QLineEdit>(w, "entry_out"), Qt::Key_Return);
    settle();
    QVERIFY(w.repair_running());
    QCOMPARE(button->text(), QString::fromUtf8(norvante::gui_detail::CANCEL_BUTTON_TEXT));
    // Escape asks; No keeps the repair, Yes cancels it.
    f.services->yes_answers = {false, true};
    // Sent to the window and not to a control, as a key that no field uses would arrive there.
    QTest::keyClick(&w, Qt::Key_Escape);
    QCOMPARE(f.services->questions.size(), std::size_t{1});
    QCOMPARE(f.services->questions[0].text, QStringLiteral("¿Cancelar la reparación en curso?"));
    QVERIFY(w.repair_running());
    QTest::keyClick(&w, Qt::Key_Escape);
    QCOMPARE(f.services->questions.size(), std::size_t{2});
    QTRY_VERIFY(!w.repair_running());
    // One job in the whole test: the repeated Enter keys did not queue or start another.
    QCOMPARE(repair.job_count(), std::size_t{1});
    QVERIFY(!child_window(w, "result_dialog"));
  }

  void the_help_menu_opens_with_alt_a_and_f1_opens_the_instructions() {
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    auto* menu = w.findChild<QMenu*>(QStringLiteral("help_menu"));
    // Found by its object name; the next line checks the title, whose ampersand sets the shortcut
    // letter.
    QVERIFY(menu);
    QCOMPARE(menu->title(), QStringLiteral("&Ayuda"));  // shown as "Ayuda", A underlined
    // The shortcut goes through the window's menu bar, which needs the window to be active.
    QTest::keyClick(&w, Qt::Key_A, Qt::AltModifier);
    QTRY_VERIFY(menu->isVisible());
    menu->close();
    QTRY_VERIFY(!menu->isVisible());
    QTest::keyClick(&w, Qt::Key_F1);
    QTRY_VERIFY(child_window(w, "instructions_window"));
    child_window(w, "instructions_window")->close();
  }

  void the_close_question_goes_when_the_repair_ends_first() {
    nt::TempDir dir;
    write_bytes(dir.file("d.mp4"), nt::bytes_of("damaged"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    w.repair_runner = repair.runner();
    child<QLineEdit>(w, "entry_corrupt")->setText(QString::fromStdString(dir.file("d.mp4")));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("d.mp4")));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("o.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QVERIFY(w.repair_running());
    // While the question is open the repair ends: the question closes as answered No.
    f.services->while_asking = [&] {
      // Runs while close() is still waiting for its answer. Once the repair has been handed back
      // the window withdraws the question through dismiss_question.
      repair.open_gate();
      QTRY_VERIFY(!w.repair_running());
    };
    f.services->yes_answers = {true};  // what the user would have answered, too late
    // Asks, and during the question the repair ends. The dismissal counts as No, so the scripted
    // Yes is not used and the window stays.
    w.close();
    QCOMPARE(f.services->questions.size(), std::size_t{1});
    QCOMPARE(f.services->dismissed, 1);
    // A short wait, so that a close carried out late by a posted task would be noticed by the next
    // check.
    QTest::qWait(50);
    QVERIFY(w.isVisible());
    // The repair ended normally, so its result is shown as if no question had been asked.
    QTRY_VERIFY(child_window(w, "result_dialog"));
    QVERIFY(close_result_dialog(w));
  }

  void file_dialogs_start_in_the_last_folder_used_and_the_save_dialog_holds_the_proposal() {
    nt::TempDir dir;
    const QString first = QString::fromStdString(dir.path());
    QVERIFY(QDir(first).mkpath(QStringLiteral("otra")));
    const QString second = first + QStringLiteral("/otra");
    // The last folder is kept in the settings, which outlive a window, so a value from an earlier
    // test is removed first.
    QSettings().remove(QStringLiteral("dialogs/last_folder"));
    {
      Fixture f;
      NorvanteRepairApp& w = f.w();
      RecordingServices& s = *f.services;
      s.answers = QStringList{first + QStringLiteral("/boda.mp4")};
      QTest::mouseClick(child<QPushButton>(w, "btn_browse_corrupt"), Qt::LeftButton);
      QCOMPARE(s.open_requests.back().start, QDir::homePath());  // nothing used yet
      s.answers = QStringList{second + QStringLiteral("/ref.mp4")};
      QTest::mouseClick(child<QPushButton>(w, "btn_browse_ref"), Qt::LeftButton);
      // The reference dialog starts where the damaged file was picked: the folder is shared
      // between the dialogs.
      QCOMPARE(s.open_requests.back().start, first);
      s.answers = QStringList{QString()};
      QTest::mouseClick(child<QPushButton>(w, "btn_browse_out"), Qt::LeftButton);
      // The folder is that of the last pick, while the file name is that of the proposal, which
      // itself lies in the other folder.
      QCOMPARE(s.save_requests.back().start, second + QStringLiteral("/boda_reparado.mp4"));
    }
    // The next run starts where this one ended.
    Fixture f;
    // No answer is scripted, so the dialog is cancelled; the start folder it was offered is still
    // recorded.
    QTest::mouseClick(child<QPushButton>(f.w(), "btn_browse_corrupt"), Qt::LeftButton);
    QCOMPARE(f.services->open_requests.back().start, second);
  }

  void figures_show_a_decimal_comma_and_binary_units() {
    // Decimal points in figures become commas and the unit names become binary ones; the numbers
    // themselves do not change, so 2.0 MB reads as 2,0 MiB.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("Recuperado: 5 fotogramas, 240.26 s de duración; 2.0 MB omitidos."),
         QStringLiteral("Recuperado: 5 fotogramas, 240,26 s de duración; 2,0 MiB omitidos.")},
        {QStringLiteral("Reparación profunda: 1.5 de 3.0 MB analizados..."),
         QStringLiteral("Reparación profunda: 1,5 de 3,0 MiB analizados...")},
        {QStringLiteral("el archivo completo (1.25 GB), 512 bytes, 170.1 KB"),
         QStringLiteral("el archivo completo (1,25 GiB), 512 bytes, 170,1 KiB")},
        // Paths and names keep their dots.
        {QStringLiteral("Guardado en: /v/1.5/clip.2.mp4 en 0.52 s."),
         QStringLiteral("Guardado en: /v/1.5/clip.2.mp4 en 0,52 s.")},
    };
    // The function is checked alone first, and afterwards through the window, where status line
    // and console have to show the same converted text.
    for (const auto& [given, shown] : cases)
      QCOMPARE(norvante::window_figures(given), shown);
    Fixture f;
    NorvanteRepairApp& w = f.w();
    w.update_progress(QStringLiteral("Reparación profunda: 1.5 de 3.0 MB analizados..."), 50.0);
    settle();
    QCOMPARE(child<QLabel>(w, "lbl_status")->text(),
             QStringLiteral("Estado: Reparación profunda: 1,5 de 3,0 MiB analizados..."));
    QCOMPARE(unstamped(console_lines(w).last()),
             QStringLiteral("Reparación profunda: 1,5 de 3,0 MiB analizados..."));
  }

  void the_window_remembers_its_size_and_place() {
    // Removes a geometry saved by an earlier test, so that what is restored below can come just
    // from the window closed here.
    QSettings().remove(QStringLiteral("window/geometry"));
    // Declared outside the block, as the window it describes is gone when it is compared.
    QRect closed_at;
    {
      Fixture f;
      NorvanteRepairApp& w = f.w();
      w.resize(900, 760);
      w.move(40, 30);
      settle();
      closed_at = w.geometry();
      // Closing is the moment at which the window stores its geometry.
      QVERIFY(w.close());
    }
    Fixture f;
    NorvanteRepairApp& w = f.w();
    QCOMPARE(w.size(), QSize(840, 740));  // a window made without the settings
    // Restoring is a separate call, not part of construction, which is why the other tests find a
    // window of the standard size. The size is compared, but not the position.
    w.restore_geometry();
    QCOMPARE(w.size(), closed_at.size());
  }

  // ---- many files -------------------------------------------------------------------------------
  void several_paths_in_one_field_read_back_as_they_were_joined() {
    struct Case {
      QString text;
      QStringList paths;
    };
    // Text is read as several paths when the whole of it is quoted paths with blanks between them.
    // Otherwise it is one path, trimmed at its ends, with stray quotes kept as typed.
    const std::vector<Case> cases = {
        {QString(), {}},
        {QStringLiteral("   "), {}},
        {QStringLiteral("  /v/a b.mp4 "), {QStringLiteral("/v/a b.mp4")}},
        {QStringLiteral("\"/v/a b.mp4\" \"/w/c.MOV\""),
         {QStringLiteral("/v/a b.mp4"), QStringLiteral("/w/c.MOV")}},
        {QStringLiteral(" \"/v/a.mp4\"   \"/v/b.mp4\" "),
         {QStringLiteral("/v/a.mp4"), QStringLiteral("/v/b.mp4")}},
        // Not the quoted form all through: one path as typed.
        {QStringLiteral("\"/v/a.mp4\" /v/b.mp4"), {QStringLiteral("\"/v/a.mp4\" /v/b.mp4")}},
        {QStringLiteral("\"/v/a.mp4"), {QStringLiteral("\"/v/a.mp4")}},
    };
    for (const Case& c : cases)
      QCOMPARE(norvante::split_path_list(c.text), c.paths);
    const QStringList several = {QStringLiteral("/tmp/Cámara año/clip dañado.mp4"),
                                 QStringLiteral("/tmp/b.mov"), QStringLiteral("/tmp/c.3gp")};
    // Joining and splitting must cancel out, including for a path with blanks and accents; this is
    // how the field carries several files.
    QCOMPARE(norvante::split_path_list(norvante::join_path_list(several)), several);
  }

  // One file keeps the window of one file; several, or a folder, make the output a folder with its
  // own label and dialog, show the list and the automatic choice of the reference; one file again
  // brings the window back.
  void the_window_turns_to_many_files_and_back() {
    nt::TempDir dir;
    write_bytes(dir.file("a.mp4"), nt::bytes_of("a"));
    write_bytes(dir.file("b.mov"), nt::bytes_of("b"));
    const QString a = QString::fromStdString(dir.file("a.mp4"));
    const QString b = QString::fromStdString(dir.file("b.mov"));
    const QString folder = QString::fromStdString(dir.path().string());
    Fixture f;
    NorvanteRepairApp& w = f.w();
    auto* out = child<QLineEdit>(w, "entry_out");
    const auto output_label = [&] { return child<QLabel>(w, "lbl_output")->text(); };
    // The three signs of the state for many files are looked at together, so a half-done switch
    // satisfies neither this nor its counterpart.
    const auto shows_batch = [&] {
      return child<QWidget>(w, "list_batch")->isVisible() &&
             child<QWidget>(w, "auto_ref_row")->isVisible() &&
             output_label() == QStringLiteral("Carpeta de Salida (Videos Reparados):");
    };
    const auto shows_single = [&] {
      return !child<QWidget>(w, "list_batch")->isVisible() &&
             !child<QWidget>(w, "auto_ref_row")->isVisible() &&
             output_label() == QStringLiteral("Ruta de Salida (Video Reparado):");
    };
    QVERIFY(shows_single());
    // Remembered to show that after going to many files and back the console has its old place and
    // size again.
    const QRect console_before = child<QWidget>(w, "log_text")->geometry();

    f.services->answers = {a};
    w._browse_corrupt();
    QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(), a);
    QCOMPARE(out->text(), QString::fromStdString(dir.file("a_reparado.mp4")));
    QVERIFY(shows_single());

    // The dialog hands back two paths. From here the output is a folder named "reparados" beside
    // them.
    f.services->answers = {a + QLatin1Char('|') + b};
    w._browse_corrupt();
    QCOMPARE(norvante::split_path_list(child<QLineEdit>(w, "entry_corrupt")->text()),
             (QStringList{a, b}));
    QVERIFY(w.batch_mode());
    QCOMPARE(out->text(), folder + QStringLiteral("/reparados"));
    QVERIFY(shows_batch());
    // The output's browse asks for a folder.
    f.services->answers = {folder};
    // With many files the same button asks for a folder; the save dialog must not have been used.
    w._browse_output();
    QCOMPARE(f.services->folder_requests.size(), std::size_t{1});
    QCOMPARE(f.services->save_requests.size(), std::size_t{0});
    QCOMPARE(out->text(), folder);
    // Puts the proposed text back by hand. It then equals the last proposal, so the next pick is
    // free to replace it.
    out->setText(folder + QStringLiteral("/reparados"));

    f.services->answers = {a};
    w._browse_corrupt();
    QVERIFY(shows_single());
    QCOMPARE(out->text(), QString::fromStdString(dir.file("a_reparado.mp4")));
    // The controls for many files have just been hidden; the layout has to run before the
    // console's geometry is compared.
    settle();
    QCOMPARE(child<QWidget>(w, "log_text")->geometry(), console_before);

    // A folder dropped on the window is a batch of its files; dropped on the reference field,
    // the references to choose among.
    QMimeData data;
    // A folder as a local address, used for both drops below.
    data.setUrls({QUrl::fromLocalFile(folder)});
    QDragEnterEvent enter(QPoint(4, 4), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(4, 4), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &drop);
    QCOMPARE(child<QLineEdit>(w, "entry_corrupt")->text(), folder);
    QCOMPARE(out->text(), folder + QStringLiteral("/reparados"));
    QVERIFY(shows_batch());
    // Dropping on the window fills the damaged files and says nothing about references, so the
    // automatic choice stays off until a folder lands on the reference field.
    QVERIFY(!child<QCheckBox>(w, "chk_auto_ref")->isChecked());
    QDragEnterEvent enter_reference(QPoint(4, 4), Qt::CopyAction, &data, Qt::LeftButton,
                                    Qt::NoModifier);
    QApplication::sendEvent(child<QLineEdit>(w, "entry_ref"), &enter_reference);
    QDropEvent on_reference(QPointF(4, 4), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child<QLineEdit>(w, "entry_ref"), &on_reference);
    QCOMPARE(child<QLineEdit>(w, "entry_ref")->text(), folder);
    QVERIFY(child<QCheckBox>(w, "chk_auto_ref")->isChecked());
  }

  // Several files: one output each in the output folder, named after its input; an output that is
  // already there is kept and its file skipped; a file that fails does not stop the others; the
  // summary counts them all and each row opens that file's result.
  void several_files_are_repaired_into_the_output_folder() {
    nt::TempDir dir;
    // The four cover a success, a failure, an extension in capitals and a file whose output is
    // already there.
    const std::vector<std::string> names = {"uno.mp4", "roto.mov", "tres.MP4", "hecho.mp4"};
    for (const std::string& name : names)
      write_bytes(dir.file(name), nt::bytes_of("damaged " + name));
    write_bytes(dir.file("ref.mp4"), nt::bytes_of("reference"));
    std::filesystem::create_directories(dir.path() / "reparados");
    // Its content is compared at the end to prove that the file was skipped and not written again.
    write_bytes((dir.path() / "reparados" / "hecho.mp4").string(), nt::bytes_of("earlier"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    // The runner is called away from the test's thread, so the list of jobs is guarded while it
    // grows.
    std::mutex mutex;
    std::vector<RepairJob> jobs;
    w.repair_runner = [&](const RepairJob& job, const norvante::ProgressCallback& progress,
                          const norvante::CancelToken&) {
      {
        const std::lock_guard lock(mutex);
        jobs.push_back(job);
      }
      progress("trabajando", 50.0);
      // One file fails, recognised by its name, and the ones after it in the list still have to be
      // repaired.
      if (job.corrupt_path.find("roto") != std::string::npos)
        throw std::runtime_error("no se puede");
      // Writes through the engine's own output class and commits, so the result appears under its
      // final name and no temporary file remains.
      norvante::OutputFile output(job.output_path);
      output.write(
          nt::bytes_of("repaired " + std::filesystem::path(job.corrupt_path).filename().string()));
      output.commit();
      norvante::RepairReport report;
      report.output_path = job.output_path;
      return report;
    };
    QStringList chosen;
    for (const std::string& name : names)
      chosen << QString::fromStdString(dir.file(name));
    f.services->answers = {chosen.join(QLatin1Char('|'))};
    w._browse_corrupt();
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("ref.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QVERIFY(f.services->errors.empty());
    // The summary comes once the whole batch is done; the window must be idle again by then.
    QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "batch_result_dialog"), 20000);
    QVERIFY(!w.repair_running());
    QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⚡ REPARAR VIDEO"));
    QCOMPARE(w.progress_value(), 100.0);

    // Each repaired input went to its own output, with the one reference.
    const std::filesystem::path out = dir.path() / "reparados";
    // Three jobs for four files: the one whose output existed did not reach the runner.
    QCOMPARE(jobs.size(), std::size_t{3});
    for (const RepairJob& job : jobs) {
      QCOMPARE(job.reference_path, dir.file("ref.mp4"));
      // The output keeps the input's file name, without the suffix used for a single file, since
      // it goes to a folder of its own.
      QCOMPARE(job.output_path,
               (out / std::filesystem::path(job.corrupt_path).filename()).string());
      // A reference file was given, so no candidates are passed for choosing.
      QVERIFY(job.reference_candidates.empty());
    }
    QCOMPARE(nt::read_file((out / "uno.mp4").string()), nt::bytes_of("repaired uno.mp4"));
    QCOMPARE(nt::read_file((out / "tres.MP4").string()), nt::bytes_of("repaired tres.MP4"));
    QCOMPARE(nt::read_file((out / "hecho.mp4").string()), nt::bytes_of("earlier"));
    QVERIFY(!std::filesystem::exists(out / "roto.mov"));
    // The exact list: neither the failed file nor a temporary one may appear.
    QCOMPARE(entries_of(out), (std::vector<std::string>{"hecho.mp4", "tres.MP4", "uno.mp4"}));

    // The list and the summary tell each file's verdict.
    auto* list = child<QTreeWidget>(w, "list_batch");
    QCOMPARE(list->topLevelItemCount(), 4);
    // Column 0 of a row holds the file's name and column 2 its verdict. The rows stand in the
    // order in which the files were chosen.
    QStringList verdicts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      verdicts << list->topLevelItem(i)->text(0) + QStringLiteral(": ") +
                      list->topLevelItem(i)->text(2);
    QCOMPARE(verdicts, (QStringList{
                           QStringLiteral("uno.mp4: Reparado"),
                           QStringLiteral("roto.mov: Error: no se puede"),
                           QStringLiteral("tres.MP4: Reparado"),
                           QStringLiteral("hecho.mp4: Omitido: ya existe en la carpeta de salida y "
                                          "no se reemplaza"),
                       }));
    auto* summary =
        qobject_cast<norvante::BatchResultDialog*>(child_window(w, "batch_result_dialog"));
    QVERIFY(summary);
    // The four rows counted by verdict: two repaired, one failed and one skipped.
    QCOMPARE(summary->findChild<QLabel*>(QStringLiteral("batch_counts"))->text(),
             QStringLiteral("2 de 4 videos reparados, 1 con error, 1 omitidos."));
    QCOMPARE(summary->findChild<QTreeWidget*>(QStringLiteral("batch_rows"))->topLevelItemCount(),
             4);
    // The console's lines are posted to the window's queue: the last may land after the dialog.
    QTRY_VERIFY(console_messages(w).last().startsWith(QStringLiteral("Lote terminado: 2 de 4")));
    // A failed row shows its message; a repaired one opens its own result dialog.
    summary->open_row(1);
    // Opening the failed row goes through the same error box as any other message, so it is
    // recorded by the scripted services.
    QCOMPARE(f.services->errors.size(), std::size_t{1});
    QCOMPARE(f.services->errors[0].text, QStringLiteral("Error: no se puede"));
    summary->open_row(2);
    // Looked up under the summary, which is the parent of the result dialog it opens.
    auto* result = summary->findChild<QDialog*>(QStringLiteral("result_dialog"));
    QVERIFY(result);
    QVERIFY(result->findChild<QLabel*>(QStringLiteral("result_file"))
                ->text()
                .contains(QStringLiteral("tres.MP4")));
    result->close();
    summary->close();
  }

  // Many files with deep repair and no reference, with the automatic choice off or on (no healthy
  // recording among them to choose): each file is repaired from its own settings, and the list
  // says it had none. Without deep repair the reference is asked for.
  void a_batch_with_deep_repair_goes_without_a_reference() {
    // Run with the automatic choice off and on: both must refuse without deep repair and accept
    // with it, but they refuse in different words.
    for (const bool automatic : {false, true}) {
      nt::TempDir dir;
      QStringList inputs;
      for (const char* name : {"uno.mp4", "dos.mp4"}) {
        write_bytes(dir.file(name), nt::bytes_of(std::string("damaged ") + name));
        inputs << QString::fromStdString(dir.file(name));
      }
      Fixture f;
      NorvanteRepairApp& w = f.w();
      ScriptedRepair repair;
      repair.open_gate();
      // The runner fails each file with a text of its own, so the verdict in the list can be
      // traced to the engine and no output has to be written.
      repair.fail = [] { throw std::runtime_error("veredicto del motor"); };
      w.repair_runner = repair.runner();
      child<QLineEdit>(w, "entry_corrupt")->setText(norvante::join_path_list(inputs));
      child<QLineEdit>(w, "entry_out")
          ->setText(QString::fromStdString((dir.path() / "reparados").string()));
      child<QCheckBox>(w, "chk_auto_ref")->setChecked(automatic);
      QVERIFY(w.batch_mode());
      // The first click comes without deep repair and must be refused before a job is made.
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      QCOMPARE(f.services->errors.size(), std::size_t{1});
      const QString refused = f.services->errors[0].text;
      // With the automatic choice on, the message says that no healthy recording was found to
      // choose; with it off, it asks for a reference file.
      QVERIFY2(automatic ? refused.startsWith(
                               QStringLiteral("No hay ningún video sano que sirva de referencia"))
                         : refused == QStringLiteral(
                                          "Por favor seleccione un archivo de video de referencia "
                                          "válido."),
               qPrintable(refused));
      QCOMPARE(repair.job_count(), std::size_t{0});
      f.services->errors.clear();

      child<QCheckBox>(w, "chk_deep_repair")->setChecked(true);
      QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
      QVERIFY(f.services->errors.empty());
      QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "batch_result_dialog"), 20000);
      // One job for each of the two files, although both fail.
      QCOMPARE(repair.job_count(), std::size_t{2});
      for (const RepairJob& job : repair.jobs) {
        QVERIFY(job.deep_repair);
        // Neither a reference nor candidates: the engine is left to the damaged file's own
        // settings.
        QVERIFY(job.reference_path.empty());
        QVERIFY(job.reference_candidates.empty());
      }
      // The engine's verdict on each file, and no reference.
      auto* list = child<QTreeWidget>(w, "list_batch");
      for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QCOMPARE(list->topLevelItem(i)->text(2), QStringLiteral("Error: veredicto del motor"));
        // Column 3 names the reference used; here it says that there was none.
        QCOMPARE(list->topLevelItem(i)->text(3), QStringLiteral("ninguna"));
      }
      QTRY_VERIFY(console_messages(w).last().startsWith(QStringLiteral("Lote terminado")));
      // The console has to say it too, once for each file.
      QVERIFY(console_messages(w).filter(QStringLiteral("; sin referencia")).size() == 2);
      child_window(w, "batch_result_dialog")->close();
    }
  }

  // A folder of clips cut off mid-write from two "cameras" (H.264 with AAC in MP4, H.265 with PCM
  // in MOV) and a folder of one healthy recording of each: every clip is repaired with its own
  // camera's recording, chosen automatically, and the list says which and why. A single clip
  // chooses its reference in the folder the same way.
  void a_folder_is_repaired_with_each_reference_chosen_automatically() {
    if (!nt::ffmpeg_available()) QSKIP("ffmpeg is not installed");
    // One kind of recording: the name used for its files, the extension, the codec that ffprobe is
    // expected to report and the settings to make it with.
    struct Camera {
      std::string name;
      std::string extension;
      std::string codec_name;  // ffprobe's
      nt::ClipOptions options;
    };
    // The two cameras differ in video codec, sound codec, container and picture size, so a
    // reference of the wrong camera cannot fit by accident.
    const auto camera = [](const std::string& video, const std::string& audio,
                           const std::string& container, int width, int height) {
      nt::ClipOptions o;
      o.video_codec = video;
      o.audio_codec = audio;
      o.container = container;
      o.seconds = 2.0;
      o.width = width;
      o.height = height;
      o.sample_rate = 48000;
      o.extra_args = {"-preset", "ultrafast", "-g", "25"};
      // H.265 is tagged hvc1, and the encoder is told to print errors alone.
      if (video == "libx265")
        o.extra_args.insert(o.extra_args.end(),
                            {"-tag:v", "hvc1", "-x265-params", "log-level=error"});
      return o;
    };
    const std::vector<Camera> cameras = {
        {"camA", ".mp4", "h264", camera("libx264", "aac", "mp4", 320, 180)},
        {"camB", ".mov", "hevc", camera("libx265", "pcm_s16le", "mov", 192, 108)},
    };
    nt::TempDir dir;
    const std::filesystem::path card = dir.path() / "tarjeta";
    const std::filesystem::path refs = dir.path() / "sanos";
    std::filesystem::create_directories(card);
    std::filesystem::create_directories(refs);
    for (const Camera& c : cameras) {
      nt::ClipOptions healthy = c.options;
      // The healthy recording and the damaged one get different tints, so they share their
      // settings but not their pictures.
      healthy.video_filter = "hue=h=40";
      std::filesystem::copy_file(nt::shared_clip("gui" + c.name + "Healthy", healthy),
                                 refs / (c.name + "_sano" + c.extension));
      nt::ClipOptions take = c.options;
      take.video_filter = "hue=h=120";
      norvante::Bytes bytes = nt::read_file(nt::shared_clip("gui" + c.name + "Take", take));
      // Keeps the first 60 % of the file, so everything written last is lost.
      bytes.resize(bytes.size() * 6 / 10);  // cut off before its movie box
      write_bytes((card / (c.name + "_cortado" + c.extension)).string(), bytes);
    }

    Fixture f;
    NorvanteRepairApp& w = f.w();
    // Answers for the two folder dialogs in the order of the calls below: the damaged clips, then
    // the references.
    f.services->answers = {QString::fromStdString(card.string()),
                           QString::fromStdString(refs.string())};
    w._browse_corrupt_folder();
    w._browse_reference_folder();
    QVERIFY(w.batch_mode());
    // Choosing a folder of references switches the automatic choice on by itself.
    QVERIFY(child<QCheckBox>(w, "chk_auto_ref")->isChecked());
    child<QCheckBox>(w, "chk_deep_repair")->setChecked(true);
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QVERIFY(f.services->errors.empty());
    // Two clips are repaired in earnest and their references compared first, so the limit is
    // generous.
    QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "batch_result_dialog"), 180000);
    const auto& results = w.batch_results();
    QCOMPARE(results.size(), cameras.size());
    // The results stand in the order of the file names, which is the order of the cameras: camA,
    // then camB.
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      const Camera& c = cameras[i];
      const norvante::BatchFileResult& result = results[i];
      QCOMPARE(std::filesystem::path(result.item.input).filename().string(),
               c.name + "_cortado" + c.extension);
      QVERIFY2(result.outcome == norvante::BatchFileResult::Outcome::kRepaired,
               qPrintable(result.message));
      // Each clip must have been given the recording of its own camera from the two in the folder.
      QCOMPARE(result.reference.toStdString(), (refs / (c.name + "_sano" + c.extension)).string());
      // Just the presence of a reason is asked for here; the summary further down has to repeat
      // it.
      QVERIFY(!result.reference_reason.isEmpty());
      QCOMPARE(child<QTreeWidget>(w, "list_batch")->topLevelItem(static_cast<int>(i))->text(3),
               QString::fromStdString(c.name + "_sano" + c.extension));
      // The output folder was proposed inside the folder of the clips, not chosen by the test.
      const std::string output =
          (card / "reparados" / (c.name + "_cortado" + c.extension)).string();
      QCOMPARE(result.item.output, output);
      // ffprobe and a decoded keyframe judge the output, so a clip repaired with the wrong
      // settings would not pass.
      QCOMPARE(nt::probe(output, "stream=codec_name", "v:0"), c.codec_name);
      QVERIFY(nt::first_keyframe_decodes(output));
    }
    // The summary names the chosen row's reference and why.
    const QString detail = child_window(w, "batch_result_dialog")
                               ->findChild<QLabel*>(QStringLiteral("batch_row_detail"))
                               ->text();
    // The first row is selected when the summary opens, so the detail shown belongs to the first
    // result.
    QVERIFY2(detail.contains(QStringLiteral("Referencia: ") + results[0].reference +
                             QStringLiteral(" (") + results[0].reference_reason),
             qPrintable(detail));
    child_window(w, "batch_result_dialog")->close();
    // Waits until the summary has gone before the next repair starts from the main window.
    QTRY_VERIFY(!child_window(w, "batch_result_dialog"));

    // One clip, the reference chosen in the same folder.
    child<QLineEdit>(w, "entry_corrupt")
        ->setText(QString::fromStdString((card / "camB_cortado.mov").string()));
    child<QLineEdit>(w, "entry_out")->setText(QString::fromStdString(dir.file("uno.mov")));
    // One file is not a batch, yet the row for the automatic choice stays visible, because the
    // reference field still holds a folder.
    QVERIFY(!w.batch_mode());
    QVERIFY(child<QWidget>(w, "auto_ref_row")->isVisible());
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QVERIFY(f.services->errors.empty());
    QTRY_VERIFY_WITH_TIMEOUT(child_window(w, "result_dialog"), 120000);
    settle();
    const QString chosen = QStringLiteral("Referencia elegida: ") +
                           QString::fromStdString((refs / "camB_sano.mov").string());
    const QStringList messages = console_messages(w);
    // Searched for among the console's lines by its beginning; the reason may follow on the same
    // line.
    QVERIFY2(std::any_of(messages.begin(), messages.end(),
                         [&](const QString& line) { return line.startsWith(chosen); }),
             qPrintable(messages.join(QLatin1Char('\n'))));
    QCOMPARE(nt::probe(dir.file("uno.mov"), "stream=codec_name", "v:0"), std::string("hevc"));
    QVERIFY(close_result_dialog(w));
  }

  // Cancelling a batch stops the file being repaired, starts no other, and leaves no temporary
  // file in the output folder.
  void cancelling_a_batch_stops_every_file_and_leaves_no_temporary_file() {
    nt::TempDir dir;
    const std::filesystem::path card = dir.path() / "tarjeta";
    std::filesystem::create_directories(card);
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
      write_bytes((card / name).string(), nt::bytes_of(name));
    write_bytes(dir.file("r.mp4"), nt::bytes_of("ref"));
    Fixture f;
    NorvanteRepairApp& w = f.w();
    ScriptedRepair repair;
    repair.reports = {{"trabajando", 40.0}};
    // Opens the output as the engine would, so there is a temporary file that cancelling has to
    // remove.
    repair.before = [](const RepairJob& job) {
      auto out = std::make_shared<norvante::OutputFile>(job.output_path);
      out->write(nt::bytes_of("media escrita a medias"));
      return std::shared_ptr<void>(out);
    };
    w.repair_runner = repair.runner();
    const QString folder = QString::fromStdString(card.string());
    f.services->answers = {folder};
    w._browse_corrupt_folder();
    // Picking the folder proposes the output folder inside it; the test keeps that proposal.
    QCOMPARE(child<QLineEdit>(w, "entry_out")->text(), folder + QStringLiteral("/reparados"));
    child<QLineEdit>(w, "entry_ref")->setText(QString::fromStdString(dir.file("r.mp4")));
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QVERIFY(f.services->errors.empty());
    const std::filesystem::path out = card / "reparados";
    // entries_of gives an empty list while the folder does not exist, so polling can begin before
    // the batch has created it.
    QTRY_COMPARE(entries_of(out).size(), std::size_t{1});  // the temporary file
    QCOMPARE(child<QTreeWidget>(w, "list_batch")->topLevelItemCount(), 3);
    // Column 1 shows the progress of the file itself; the status line puts its place in the batch
    // and its name in front of the message.
    QTRY_COMPARE(child<QTreeWidget>(w, "list_batch")->topLevelItem(0)->text(1),
                 QStringLiteral("40 %"));
    QVERIFY(
        child<QLabel>(w, "lbl_status")->text().startsWith(QStringLiteral("Estado: (1/3) a.mp4")));

    // The gate is still shut, so the first file is being repaired when the click cancels the
    // batch.
    QTest::mouseClick(child<QPushButton>(w, "btn_repair"), Qt::LeftButton);
    QTRY_VERIFY(!w.repair_running());
    QTRY_VERIFY(child_window(w, "batch_result_dialog"));
    // One job: the second and third files were not started.
    QCOMPARE(repair.job_count(), std::size_t{1});
    QVERIFY(entries_of(out).empty());
    auto* list = child<QTreeWidget>(w, "list_batch");
    // The running file and the two waiting ones get the same verdict.
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      QCOMPARE(list->topLevelItem(i)->text(2), QStringLiteral("Cancelado"));
    // The cancelled files are counted apart; the summary with no cancellation leaves that part
    // out.
    QCOMPARE(child_window(w, "batch_result_dialog")
                 ->findChild<QLabel*>(QStringLiteral("batch_counts"))
                 ->text(),
             QStringLiteral("0 de 3 videos reparados, 0 con error, 0 omitidos, 3 cancelados."));
    QCOMPARE(child<QPushButton>(w, "btn_repair")->text(), QStringLiteral("⚡ REPARAR VIDEO"));
    QVERIFY(child<QPushButton>(w, "btn_repair")->isEnabled());
    child_window(w, "batch_result_dialog")->close();
  }
};

// Arranges the settings folders first, then runs either as the child that launch_gui is tested in
// or as the test program itself.
int main(int argc, char** argv) {
  // The window's settings go to a folder of this run, never to the user's, and the user's folders
  // (the videos folder) are read from a configuration folder of this run.
  QStandardPaths::setTestModeEnabled(true);
  // Holds the folder until main returns, because the settings are read and written during the
  // whole run.
  std::unique_ptr<nt::TempDir> config;
  // The variable is inherited by the child processes that the tests start. They find it set and
  // share this run's folder instead of making their own.
  if (qEnvironmentVariableIsEmpty("NORVANTE_TEST_CONFIG")) {
    config = std::make_unique<nt::TempDir>();
    qputenv("NORVANTE_TEST_CONFIG", QByteArray::fromStdString(config->path().string()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config->path().string()));
  }
  // Settings of this run only: two runs at once (two checkouts' tests) share ~/.qttest.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                     qEnvironmentVariable("NORVANTE_TEST_CONFIG"));
  // Decided before a QApplication is created here, since launch_gui makes its own and a process
  // can have just one. argv is compared by content, as the constants are string views.
  if (argc == 2 && (argv[1] == kLaunchIdle || argv[1] == kLaunchDuringRepair))
    return run_launch_gui_child(argv[1] == kLaunchDuringRepair);
  // The paths after the switch are decoded as the platform encodes its arguments and handed to
  // launch_gui, which opens with them.
  if (argc >= 2 && argv[1] == kLaunchWithFiles) {
    QStringList paths;
    for (int i = 2; i < argc; ++i)
      paths << QString::fromLocal8Bit(argv[i]);
    return run_launch_gui_child(false, paths);
  }
  QApplication app(argc, argv);
  // Organisation and application name decide which settings file is used, so they are set before a
  // test opens a window.
  QCoreApplication::setOrganizationName(QStringLiteral("NorvanteTests"));
  QCoreApplication::setApplicationName(QStringLiteral("gui_tests"));
  TestGui tests;
  // Passes the arguments on, so single test functions can be chosen on the command line; the
  // result is the number of failures and becomes the exit status.
  return QTest::qExec(&tests, argc, argv);
}
#include "test_gui.moc"
