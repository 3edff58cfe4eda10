// The desktop front end in Qt 6 Widgets: the main window NorvanteRepairApp with its repair job and
// progress relay, the result dialog with the promotion links, and the help menu with its
// information windows. launch_gui() runs it until the main window is closed.
//
// Thread-safety: the window and all its widgets belong to the UI thread. update_progress and
// log_message may also be called from other threads while the window exists: they only post tasks
// that the UI thread runs one at a time in posting order. A repair's worker reaches the window only
// through a guard, so a window closed or destroyed meanwhile is never touched.
#pragma once

#include <QMainWindow>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "repair/engine.h"

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace norvante {

// The two web pages that the promotion links open.
inline constexpr char DOWNLOAD_PAGE_URL[] = "https://www.norvante.com/descargar2.php?file=norvante";
inline constexpr char STORE_PAGE_URL[] = "https://store.norvante.com/norvante";

// The texts of the three information windows of the help menu.
extern const char INSTRUCTIONS_TEXT[];
extern const char EXTENSIONS_TEXT[];
extern const char ABOUT_SUBTITLE[];
extern const char ABOUT_TEXT[];

// The output path proposed for a damaged file: the path less its extension, "_reparado", then the
// extension with its case kept, or ".mp4" without one. The extension starts at the last dot of the
// last component (separated by '/' or '\\'); dots leading the component do not count.
QString propose_output_path(const QString& corrupt_path);

// What the window asks of the desktop: error boxes, file dialogs and the web browser. The window
// goes through this seam alone, so that tests can answer and record these requests.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // A modal error box with a single button, owned by parent.
  virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
  // The chosen file, or an empty string when the dialog is cancelled. Each filter reads
  // "Name (*.a *.b)".
  virtual QString get_open_file_name(QWidget* parent, const QString& title,
                                     const QStringList& filters) = 0;
  // As above; default_suffix (".mp4") is added to a name typed without an extension.
  virtual QString get_save_file_name(QWidget* parent, const QString& title,
                                     const QStringList& filters, const QString& default_suffix) = 0;
  // Hands the address to the default browser; failures are not reported.
  virtual void open_url(const QUrl& url) = 0;
};

// The real services: QMessageBox, QFileDialog and QDesktopServices.
std::shared_ptr<DesktopServices> qt_desktop_services();

// One repair as the window starts it.
struct RepairJob {
  std::string corrupt_path;
  std::string reference_path;
  std::string output_path;
  bool deep_repair = false;
};
// Runs one repair on the calling thread, reporting through progress; returns when the output is
// written and throws with the user's message otherwise.
using RepairRunner = std::function<void(const RepairJob& job, const ProgressCallback& progress)>;
// The runner of a real repair: one MP4RepairEngine.
void run_engine_repair(const RepairJob& job, const ProgressCallback& progress);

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

  // Widget handles, owned by the window.
  QLineEdit* entry_corrupt = nullptr;
  QLineEdit* entry_ref = nullptr;
  QLineEdit* entry_out = nullptr;
  QLabel* lbl_status = nullptr;
  QProgressBar* progress_bar = nullptr;
  QCheckBox* chk_deep_repair = nullptr;
  QPushButton* btn_repair = nullptr;
  QPlainTextEdit* log_text = nullptr;
  QPushButton* btn_try_free = nullptr;
  QPushButton* btn_buy = nullptr;
  QPushButton* btn_browse_corrupt = nullptr;
  QPushButton* btn_browse_ref = nullptr;
  QPushButton* btn_browse_out = nullptr;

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
  void _on_repair_success();
  void _on_repair_error(const QString& err_msg);

  // File dialogs of the three path rows.
  void _browse_corrupt();
  void _browse_reference();
  void _browse_output();

  // Promotion links.
  void _open_try_url();
  void _open_buy_url();

  // Help menu.
  void _show_instructions();
  void _show_extensions_info();
  void _show_about_info();

  // Whether a repair's worker thread of this process is still running.
  static bool repair_worker_running();

 private:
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
  // The result dialog of a successful repair, opened without waiting for it.
  void _show_result_dialog();
  // The worker's body: runs the repair and posts its hand-back to the window, which it reaches
  // only through the guard.
  static void _run_repair_process(const QPointer<NorvanteRepairApp>& window,
                                  const RepairRunner& runner, const RepairJob& job);

  std::shared_ptr<DesktopServices> services_;
  double progress_value_ = 0.0;
  std::vector<QLabel*> path_labels_;
};

// Opens the main window and runs the event loop until it is closed. A repair still running then
// is abandoned: the process ends without waiting for it.
void launch_gui();

namespace gui_detail {
// Gives a widget one of the window's named styles ("TLabel", "Card.TFrame", "Accent.TButton"...),
// which the window's style sheet matches by the widget's "namedStyle" property.
void set_named_style(QWidget* widget, const char* style);
// Adds a widget to a vertical layout with margins around it (left, above, right, below).
void add_with_margins(QBoxLayout* layout, QWidget* widget, QMargins margins, int stretch = 0,
                      Qt::Alignment alignment = {});
// A layout without margins or spacing, for a widget whose children set their own.
QVBoxLayout* plain_column(QWidget* widget);
QHBoxLayout* plain_row(QWidget* widget);
// The family lists that stand in for Segoe UI and Consolas, for a style sheet's font-family.
extern const char UI_FONT_FAMILIES[];
extern const char MONO_FONT_FAMILIES[];
// The one style sheet of the window and the windows it owns, from the window's palette.
QString build_style_sheet(const NorvanteRepairApp& app);
}  // namespace gui_detail

}  // namespace norvante
