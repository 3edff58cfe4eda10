// The desktop front end in Qt 6 Widgets: the main window NorvanteRepairApp with its repair job and
// progress relay, the result dialog with the promotion links, and the help menu with its
// information windows. launch_gui() runs it until the main window is closed.
//
// Thread-safety: the window and all its widgets belong to the UI thread. update_progress and
// log_message may also be called from other threads while the window exists: they only post tasks
// that the UI thread runs one at a time in posting order. A repair's worker reaches the window only
// through a guard, so a window closed or destroyed meanwhile is never touched.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/repair_job.h"
#include "gui/result_dialog.h"
#include "repair/batch_plan.h"
#include "repair/recovered_share.h"

class QBoxLayout;
class QCloseEvent;
class QKeyEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QTranslator;
class QHBoxLayout;
class QVBoxLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace norvante {

class RepairWorker;

// The two web pages that the promotion links open.
inline constexpr char DOWNLOAD_PAGE_URL[] = "https://www.norvante.com/descargar2.php?file=norvante";
inline constexpr char STORE_PAGE_URL[] = "https://store.norvante.com/norvante";

// The output path proposed for a damaged file: the path less its extension, "_reparado", then the
// extension with its case kept, or ".mp4" without one. The extension starts at the last dot of the
// last component (separated by '/' or '\\'); dots leading the component do not count.
QString propose_output_path(const QString& corrupt_path);
// The output path the window proposes: propose_output_path, moved to the user's videos folder (or
// home, without one) when no file can be made in the damaged file's existing folder (a
// write-protected card, say).
QString propose_writable_output_path(const QString& corrupt_path);
// Whether a file can be made in folder: one is made there and removed again, so that a read-only
// file system counts as read-only for every user.
bool folder_accepts_files(const QString& folder);
// Several paths in one field: each in double quotes, separated by a blank, as the file dialogs
// show a choice of several files. split_path_list reads that form back; any other text is one
// path, trimmed (empty text: none).
QString join_path_list(const QStringList& paths);
QStringList split_path_list(const QString& text);
// The output folder proposed for a batch: "reparados" inside the folder of the first input (the
// folder itself when it is one), or in the user's videos folder (or home) where no file can be
// made there.
QString propose_batch_output_folder(const QStringList& inputs);

// The window's way of showing figures: a decimal comma, and KiB, MiB, GiB where binary units are
// meant ("2.0 MB omitidos" reads "2,0 MiB omitidos").
QString window_figures(const QString& text);

// What the window asks of the desktop: error boxes, file dialogs and the web browser. The window
// goes through this seam alone, so that tests can answer and record these requests.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // A modal error box with a single button, owned by parent.
  virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
  // The chosen file, or an empty string when the dialog is cancelled. Each filter reads
  // "Name (*.a *.b)". The dialog starts in the folder start.
  virtual QString get_open_file_name(QWidget* parent, const QString& title,
                                     const QStringList& filters, const QString& start) = 0;
  // As above; default_suffix (".mp4") is added to a name typed without an extension, and start
  // names the file the dialog proposes (in its folder).
  virtual QString get_save_file_name(QWidget* parent, const QString& title,
                                     const QStringList& filters, const QString& default_suffix,
                                     const QString& start) = 0;
  // Several files at once (as above; none when cancelled). Without an override, the one file of
  // get_open_file_name.
  virtual QStringList get_open_file_names(QWidget* parent, const QString& title,
                                          const QStringList& filters, const QString& start) {
    const QString chosen = get_open_file_name(parent, title, filters, start);
    return chosen.isEmpty() ? QStringList{} : QStringList{chosen};
  }
  // An existing folder, or an empty string when the dialog is cancelled.
  virtual QString get_existing_directory(QWidget* parent, const QString& title,
                                         const QString& start) = 0;
  // Hands the address to the default browser (a local folder to the file manager); failures are
  // not reported.
  virtual void open_url(const QUrl& url) = 0;
  // A modal question with the buttons Yes and No (No the default), owned by parent; true for Yes.
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // Closes the question that is open, if any, as answered No.
  virtual void dismiss_question() = 0;
  // Opens a video file in the system's player, at seconds where the player takes a start time;
  // else the file as open_url opens it.
  virtual void open_video_at(const QString& path, double seconds) {
    static_cast<void>(seconds);
    open_url(QUrl::fromLocalFile(path));
  }
};

// The real services: QMessageBox, QFileDialog and QDesktopServices.
std::shared_ptr<DesktopServices> qt_desktop_services();

// Loads Qt's own Spanish texts (standard buttons, file dialogs) into translator and installs it
// in the application; false when the translation is not installed on this system. The
// translator must live as long as the application.
bool install_spanish_qt_translation(QTranslator& translator);
// The program's icon, drawn from its SVG (needs Qt's SVG image plugin at run time).
QIcon application_icon();

// The local paths of the files in dragged data: file URLs, also those given as text, decoded.
QStringList dropped_local_paths(const QMimeData& data);

class NorvanteRepairApp : public QMainWindow {
  Q_OBJECT

 public:
  // services: the desktop seam; the real Qt services when null.
  explicit NorvanteRepairApp(std::shared_ptr<DesktopServices> services = nullptr);
  ~NorvanteRepairApp() override;

  // Palette.
  QString bg_color;
  QString card_bg;
  QString accent_color;
  QString btn_bg;
  QString btn_hover;
  QString text_color;
  QString subtext_color;

  // Runs the repairs that the window starts; run_engine_repair unless replaced.
  RepairRunner repair_runner;

  // The progress as last set, unrounded and unclamped; the bar shows it within 0..100.
  double progress_value() const { return progress_value_; }
  void set_progress(double percent);

  // Repair job and progress relay.
  void log_message(const QString& message);
  void update_progress(const QString& message, double percent = -1.0);
  void start_repair_thread();
  void _append_log(const QString& text);
  // One engine report on the UI thread: the status line, the bar, and a console line, except for
  // a report that repeats the running step with new figures less than kConsoleStepPercent after
  // the last such line (the deep walk reports every few megabytes).
  void _show_report(const QString& message, double percent);
  void _on_repair_success(const RepairReport& report = RepairReport{},
                          const std::optional<RecoveredShare>& share = std::nullopt);
  void _on_repair_error(const QString& err_msg);
  void _on_repair_cancelled();
  static constexpr double kConsoleStepPercent = 10.0;

  // Whether a repair started by this window runs (from its start until its hand-back).
  bool repair_running() const { return running_ != nullptr; }
  // Asks the running repair to stop; its hand-back follows once the worker has ended.
  void cancel_repair();
  // The repair button: starts a repair while idle, cancels the running one otherwise.
  void _on_repair_button();

  // Files named when the window opens (from the desktop or the command line): the first is the
  // damaged file, a second the reference; more are left out. A folder alone: all its videos.
  void open_paths(const QStringList& paths);
  // The window's size and place as last closed, where the settings hold them.
  void restore_geometry();

  // File dialogs of the three path rows. The damaged file's dialog takes several files; the
  // folder dialogs are the browse buttons' menus (right click), also offered by drops.
  void _browse_corrupt();
  void _browse_corrupt_folder();
  void _browse_reference();
  void _browse_reference_folder();
  void _browse_output();

  // Many files: the damaged field holds several paths, or a folder while the output field names
  // no video file. The output is then a folder, a list shows every file, and the reference may
  // be chosen for each file among a folder's recordings (or the healthy ones among the inputs).
  bool batch_mode() const;
  // The files of the batch running or last run, in the list's order.
  const std::vector<BatchFileResult>& batch_results() const { return batch_; }

  // Promotion links.
  void _open_try_url();
  void _open_buy_url();

  // Help menu.
  void _show_instructions();
  void _show_extensions_info();
  void _show_about_info();

  // Whether a repair's worker thread of this process is still running.
  static bool repair_worker_running();
  // Waits until no repair worker of this process runs, at most limit; false when one still does.
  static bool wait_for_repair_workers(std::chrono::milliseconds limit);

 protected:
  // While a repair runs, closing asks whether to cancel it; on yes the repair is cancelled and
  // the window closes once the worker has ended (or after kCloseWaitLimit at the latest).
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Drops on the path fields, and Enter on the window's buttons.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Escape during a repair asks whether to cancel it.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static constexpr std::chrono::milliseconds kCloseWaitLimit{10000};
  // Dropped files: several fill the damaged file and the reference in order; one fills target,
  // or without one the damaged file while it is empty, else the reference while it is empty, else
  // the damaged file. A damaged file filled in proposes the output as the browse dialog does.
  void drop_paths(const QStringList& paths, QLineEdit* target = nullptr);
  // The keyboard's way through the window: the work area first, the promotion buttons last.
  void _set_focus_order();
  // A worker's hand-back has run: the window is idle again (and closes if that was asked).
  void _end_running_repair();
  void _setup_styles();
  void _build_menu();
  void _build_ui();
  // The blocks of the window, each made in the central widget and returned for the layout.
  QWidget* _build_header(QWidget* central);
  QWidget* _build_promotion(QWidget* central);
  QWidget* _build_path_rows(QWidget* central);
  QWidget* _build_progress(QWidget* central);
  QWidget* _build_action(QWidget* central);
  QWidget* _build_console(QWidget* central);
  // Gives the three path labels one width that fits the widest.
  void _align_path_labels();
  // Starts the worker of a job whose paths have been checked.
  void _start_worker(const RepairJob& job);
  // Checks the paths of a job before any work: what is wrong with them, in the words of an error
  // box, or empty.
  // reference_is_candidates: the reference names the folder to choose it in, not a file.
  QString _path_problem(const QString& damaged, const QString& reference, const QString& output,
                        bool reference_is_candidates = false) const;
  // Asks before a job replaces an existing file; true when it may go ahead.
  bool _confirm_replacing(const RepairJob& job);
  // Fills the damaged file's field and proposes its output where the output field is empty or
  // still holds the proposal for the previous damaged file.
  void _set_damaged_path(const QString& path);
  // The folder a file dialog starts in: the last folder used, else the folder of related, else
  // the home folder.
  QString _dialog_folder(const QString& related) const;
  void _remember_folder(const QString& chosen_path);
  // The result dialog's "Probar reparación profunda": the last job again with deep repair.
  void _repeat_with_deep_repair();
  // "Diagnosticar": the diagnosis of the damaged file (with the reference and the deep repair
  // option, when given) on a worker thread, shown in its dialog.
  void _on_diagnose_button();
  // Fills the damaged field with several files or a folder and proposes the output folder where
  // the output field is empty, holds the last proposal, or names a video file.
  void _set_damaged_paths(const QStringList& paths);
  // Shows the widgets of the mode the fields make: the output's label, the automatic choice of
  // the reference, the list of files.
  void _update_batch_mode();
  void _set_auto_reference_folder(const QString& folder);
  // The batch: checks and plans it, then repairs one file after another.
  void _start_batch();
  QString _batch_problem(const QStringList& inputs, const QString& reference,
                         const QString& output) const;
  void _start_next_batch_file();
  void _on_batch_report(const QString& message, double percent);
  void _on_batch_reference(const QString& reference, const QString& reason);
  void _end_batch_file(BatchFileResult::Outcome outcome, const QString& message);
  void _finish_batch();
  void _show_batch_row(std::size_t index, const QString& progress);

  // Widget handles, made by _build_ui and owned by the window; each carries its name as its object
  // name, by which tests find it.
  QLineEdit* entry_corrupt = nullptr;
  QLineEdit* entry_ref = nullptr;
  QLineEdit* entry_out = nullptr;
  QLabel* lbl_status = nullptr;  // shows a long report elided in the middle
  QProgressBar* progress_bar = nullptr;
  QCheckBox* chk_deep_repair = nullptr;
  QPushButton* btn_repair = nullptr;
  QPushButton* btn_diagnose = nullptr;
  QPlainTextEdit* log_text = nullptr;
  QPushButton* btn_try_free = nullptr;
  QPushButton* btn_buy = nullptr;
  QPushButton* btn_browse_corrupt = nullptr;
  QPushButton* btn_browse_ref = nullptr;
  QPushButton* btn_browse_out = nullptr;
  QLabel* lbl_output = nullptr;
  QWidget* auto_ref_row = nullptr;  // holds chk_auto_ref; shown where the choice applies
  QCheckBox* chk_auto_ref = nullptr;
  QTreeWidget* list_batch = nullptr;

  std::shared_ptr<DesktopServices> services_;
  double progress_value_ = 0.0;
  std::vector<QLabel*> path_labels_;
  QString proposed_output_;  // the output path last proposed, while the field still holds it
  RepairJob last_job_;       // the job of the last repair started
  bool last_job_replaces_damaged_ = false;
  RepairWorker* running_ = nullptr;    // the running repair's worker; null while idle
  bool close_when_idle_ = false;       // the user chose to cancel and exit
  bool force_close_ = false;           // the wait for the worker has run out
  QString last_report_kind_;           // the last report's words, figures blanked
  double last_logged_percent_ = -1.0;  // of the last console line with a percentage
  // The running diagnosis's cancellation; null while none runs.
  std::shared_ptr<CancelToken> diagnosis_cancel_;
  // The batch running or last run.
  BatchPlan batch_plan_;
  std::vector<BatchFileResult> batch_;
  QString batch_output_folder_;
  bool batch_deep_ = false;
  std::size_t batch_current_ = 0;  // the file being repaired, while a batch runs
  bool batch_running_ = false;
};

// Opens the main window, in Spanish with the program's icon, with the files given (see
// NorvanteRepairApp::open_paths), and runs the event loop until it is closed. A repair still
// running then is cancelled and waited for; the process ends at once only if it has not stopped
// within a bound.
void launch_gui(const QStringList& paths = {});

}  // namespace norvante
