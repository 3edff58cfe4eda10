// The main window: palette, named styles, layout, the three file dialogs, the keyboard's way
// through it, dropped files, closing during a repair, and launch_gui.
#include "gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTemporaryFile>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "check/decoding_check.h"
#include "gui/diagnosis_dialog.h"
#include "gui/result_dialog.h"
#include "gui/style.h"
#include "gui/widgets.h"
#include "repair/batch_plan.h"
#include "repair/errors.h"
#include "repair/messages.h"

// Registers the resources of the static library (the icon, the tick); Qt's macro must be used
// outside any namespace.
static void init_norvante_resources() {
  // The reference made here pulls the resource's object file out of the static library; a linker
  // may leave out an object that nothing refers to, and the icon's path would then find nothing.
  Q_INIT_RESOURCE(norvante);
}

namespace norvante {

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::plain_row;
using gui_detail::set_named_style;

// The size at the first start; restore_geometry replaces it when an earlier run has saved one.
constexpr int kWindowWidth = 840;
constexpr int kWindowHeight = 740;
constexpr int kMinWindowWidth = 800;
constexpr int kMinWindowHeight = 680;
// Left and right margin of each block in _build_ui, in pixels, so that all blocks share the same
// edges.
constexpr int kBlockSideMargin = 24;
constexpr int kDiagnoseButtonGap = 8;  // between the repair button and "Diagnosticar"
constexpr int kCardRowSideMargin = 16;
constexpr int kPathLabelChars = 28;
// The bar holds integers: tenths of a per cent keep the reported value's movement visible.
constexpr int kProgressSteps = 1000;

// The parent owns the frame, as with the label and the button below, so callers can keep plain
// pointers and delete nothing.
QFrame* make_frame(QWidget* parent, const char* style) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::NoFrame);
  set_named_style(frame, style);
  return frame;
}

QLabel* make_label(QWidget* parent, const QString& text, const char* style = "TLabel") {
  auto* label = new QLabel(text, parent);
  set_named_style(label, style);
  return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, const char* style) {
  auto* button = new QPushButton(text, parent);
  set_named_style(button, style);
  return button;
}

// A block that keeps its natural height when the window grows.
void keep_natural_height(QWidget* block) {
  // Fixed holds the block at the height of its size hint, and the spare height goes to the
  // console, which has the stretch in _build_ui.
  block->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QStringList video_open_filters() {
  // "*" and not "*.*": on this platform "*.*" would hide the files without an extension.
  return {QStringLiteral("Archivos MP4/MOV (*.mp4 *.mov *.3gp)"),
          QStringLiteral("Todos los archivos (*)")};
}

// The first filter is the one a save dialog starts with, so MP4 leads, matching the default suffix
// that _browse_output passes.
QStringList video_save_filters() {
  return {QStringLiteral("Video MP4 (*.mp4)"), QStringLiteral("Video MOV (*.mov)"),
          QStringLiteral("Todos los archivos (*)")};
}

// The desktop as the window uses it: message boxes, file dialogs, pages and players. The window
// reaches them through the DesktopServices interface, so another implementation can be passed to
// its constructor. The state held here is the question on the screen, which lets another part of
// the window withdraw it.
class QtDesktopServices final : public DesktopServices {
 public:
  void show_error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }

  QString get_open_file_name(QWidget* parent, const QString& title, const QStringList& filters,
                             const QString& start) override {
    // Qt takes several filters as one string parted by ";;". A cancelled dialog gives an empty
    // string, which the callers take as "leave the field alone".
    return QFileDialog::getOpenFileName(parent, title, start, filters.join(QStringLiteral(";;")));
  }

  QStringList get_open_file_names(QWidget* parent, const QString& title, const QStringList& filters,
                                  const QString& start) override {
    return QFileDialog::getOpenFileNames(parent, title, start, filters.join(QStringLiteral(";;")));
  }

  QString get_existing_directory(QWidget* parent, const QString& title,
                                 const QString& start) override {
    return QFileDialog::getExistingDirectory(parent, title, start);
  }

  QString get_save_file_name(QWidget* parent, const QString& title, const QStringList& filters,
                             const QString& default_suffix, const QString& start) override {
    // A dialog object and not the static getSaveFileName, because a default suffix can be set on
    // an object only. With the suffix "mp4", a typed "clip" comes back as "clip.mp4".
    QFileDialog dialog(parent, title, start);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    QString suffix = default_suffix;
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);  // Qt wants it without the dot
    dialog.setDefaultSuffix(suffix);
    // Cancelled: the empty path tells the caller to change nothing.
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
  }

  void open_url(const QUrl& url) override { QDesktopServices::openUrl(url); }
  // The players that take a start time on their command line, tried in this order; without one
  // the file goes to the system's default player, from its start.
  void open_video_at(const QString& path, double seconds) override {
    // A negative time becomes 0, and three decimals keep milliseconds: 12.5 gives "12.500".
    // QString::number writes a point whatever the system's language, so a Spanish desktop does not
    // put a comma on the command line.
    const QString at = QString::number(std::max(0.0, seconds), 'f', 3);
    // Each argument is an element of its own and no shell is involved, so a path with blanks needs
    // no quotes.
    const std::pair<const char*, QStringList> players[] = {
        {"mpv", {QStringLiteral("--start=") + at, path}},
        {"vlc", {QStringLiteral("--start-time=") + at, path}},
    };
    for (const auto& [program, arguments] : players) {
      const QString found = QStandardPaths::findExecutable(QString::fromLatin1(program));
      // A player that is installed but does not start falls through to the next one, and after the
      // last to the system's default.
      if (!found.isEmpty() && QProcess::startDetached(found, arguments)) return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  }

  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    // No is the default, so that a stray Enter changes nothing.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // exec() runs an event loop of its own, in which a repair can end and hand back. The pointer
    // is published for that time so that dismiss_question can close the box from inside that loop.
    question_ = &box;
    const int answer = box.exec();
    question_ = nullptr;
    // Only the Yes button gives true; closing the box, Escape and dismiss_question all count as
    // No.
    return answer == QMessageBox::Yes;
  }

  void dismiss_question() override {
    // done() ends the exec() that is waiting in ask_yes_no with the answer No, so the code behind
    // the question takes its "do nothing" branch.
    if (question_) question_->done(QMessageBox::No);
  }

 private:
  QPointer<QMessageBox> question_;
};

// Settings of the window kept between runs.
constexpr char kLastFolderKey[] = "dialogs/last_folder";
// These keys are looked up by QSettings under the organisation and application names that
// launch_gui sets; renaming a key loses what earlier runs stored under it.
constexpr char kGeometryKey[] = "window/geometry";

// How long launch_gui waits for a repair still running when the window has closed.
constexpr std::chrono::milliseconds kExitWaitLimit{5000};

// True for a fresh press of either Enter key, the main one (Key_Return) or the keypad's
// (Key_Enter). Repeats from a key held down do not count, so one long press cannot press a button
// over and over.
bool is_enter(const QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
bool folder_accepts_files(const QString& folder) {
  // Tries the folder by creating a file in it, because permission flags alone do not tell of a
  // write-protected card or a read-only mount. The probe is removed by QTemporaryFile's destructor
  // on return. An empty path is turned down first, since it would otherwise stand for the current
  // folder.
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".norvante-probe-XXXXXX")));
  return probe.open();
}

// The name comes from propose_output_path; the folder changes only when the one beside the damaged
// file exists but takes no files, such as a locked camera card. Then the name moves to the user's
// videos folder, or to the home folder when that one takes no files either. The home folder itself
// is not tried here: _path_problem tests the final choice before a repair.
QString propose_writable_output_path(const QString& corrupt_path) {
  const QString proposal = propose_output_path(corrupt_path);
  const QFileInfo proposed(proposal);
  // A folder that is not there is left to the checks before a repair, which name it.
  const QString beside = proposed.absolutePath();
  if (!QFileInfo(beside).isDir() || folder_accepts_files(beside)) return proposal;
  QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (!folder_accepts_files(folder)) folder = QDir::homePath();
  return QDir(folder).filePath(proposed.fileName());
}

// Writes several paths into one text field, as "/v/a.mp4" "/v/b.mp4" with the quotes included.
// split_path_list reads this form back, so the two must change together.
QString join_path_list(const QStringList& paths) {
  QStringList quoted;
  for (const QString& path : paths)
    quoted << QLatin1Char('"') + path + QLatin1Char('"');
  return quoted.join(QLatin1Char(' '));
}

// Reads the damaged field's text as paths. Text that does not start with a quote is one path as it
// stands, so /v/my clip.mp4 stays whole despite its blank. Text that starts with one is read as a
// run of quoted paths parted by blanks; when it turns out not to have that form, the whole text is
// one path again. An empty field gives no paths.
QStringList split_path_list(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  if (!trimmed.startsWith(QLatin1Char('"'))) return {trimmed};
  QStringList paths;
  // at stands outside any quotes at the top of each pass: it skips a blank, or reads one quoted
  // path and moves behind its closing quote.
  qsizetype at = 0;
  while (at < trimmed.size()) {
    if (trimmed[at].isSpace()) {
      ++at;
      continue;
    }
    if (trimmed[at] != QLatin1Char('"')) return {trimmed};  // not the quoted form after all
    const qsizetype end = trimmed.indexOf(QLatin1Char('"'), at + 1);
    // A quote that is never closed: the text was not written by join_path_list, so it is taken as
    // one path.
    if (end < 0) return {trimmed};
    // The text between the quotes. With the opening quote at 0 and the closing one at 8, as in
    // "/a.mp4", this takes 7 characters from position 1.
    const QString path = trimmed.mid(at + 1, end - at - 1).trimmed();
    // An empty pair of quotes is dropped and does not become a path of its own.
    if (!path.isEmpty()) paths << path;
    at = end + 1;
  }
  return paths;
}

// The first input decides the place: for the file /v/a.mp4 and for the folder /v alike the
// proposal is /v/reparados. The folder is not created here; _start_batch makes it once its checks
// have passed. Where the place takes no files, the same fallbacks apply as for a single file.
QString propose_batch_output_folder(const QStringList& inputs) {
  if (inputs.isEmpty()) return QString();
  const QFileInfo first(inputs.first());
  const QString beside = first.isDir() ? first.absoluteFilePath() : first.absolutePath();
  const QString name = QStringLiteral("reparados");
  if (!QFileInfo(beside).isDir() || folder_accepts_files(beside))
    return QDir(beside).filePath(name);
  QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (!folder_accepts_files(folder)) folder = QDir::homePath();
  return QDir(folder).filePath(name);
}

// Rewrites a report's figures for display: a decimal point becomes a comma, and KB, MB and GB
// become KiB, MiB and GiB. "1.5 MB" turns into "1,5 MiB". The patterns are static so that they are
// compiled once and not for each report.
QString window_figures(const QString& text) {
  // Only figures standing on their own change, so that a path ("clip.2.mp4", "/v/1.5/") stays as
  // it is.
  static const QRegularExpression decimal(
      QStringLiteral(R"((?<![\w./\\])(\d+)\.(\d+)(?![\w/\\]|\.\S))"));
  // The number may carry a decimal comma but no point, because this pattern runs on text that the
  // first replacement has already changed.
  static const QRegularExpression binary_unit(
      QStringLiteral(R"((?<![\w./\\])(\d+(?:,\d+)?) ([KMG])B\b)"));
  QString shown = text;
  // This must come first. In "1.5 MB" the unit pattern could match neither "1.5", for its point,
  // nor the "5" alone, which follows a point, and the unit would stay MB.
  shown.replace(decimal, QStringLiteral("\\1,\\2"));
  shown.replace(binary_unit, QStringLiteral("\\1 \\2iB"));
  return shown;
}

// Puts "_reparado" before the extension: /v/clip.mov gives /v/clip_reparado.mov. A name without an
// extension gets one, so /v/clip gives /v/clip_reparado.mp4. Only text is handled and the disk is
// not looked at, so the path need not exist.
QString propose_output_path(const QString& corrupt_path) {
  const qsizetype separator = std::max(corrupt_path.lastIndexOf(QLatin1Char('/')),
                                       corrupt_path.lastIndexOf(QLatin1Char('\\')));
  // Without a separator lastIndexOf gives -1, and the name starts at 0.
  const qsizetype name_start = separator + 1;
  const qsizetype dot = corrupt_path.lastIndexOf(QLatin1Char('.'));
  bool has_extension = false;
  // A dot before name_start belongs to a folder, as in /v.1/clip, and a dot at name_start makes a
  // hidden file such as .clip; neither starts an extension. The test also covers a path without
  // dots, where dot is -1.
  if (dot > name_start) {
    // Dots leading the name do not start an extension: something else must stand before the dot.
    for (qsizetype i = name_start; i < dot && !has_extension; ++i)
      has_extension = corrupt_path[i] != QLatin1Char('.');
  }
  if (!has_extension) return corrupt_path + QStringLiteral("_reparado.mp4");
  // The extension is kept from its dot on, with its letter case, so CLIP.MOV becomes
  // CLIP_reparado.MOV.
  return corrupt_path.left(dot) + QStringLiteral("_reparado") + corrupt_path.mid(dot);
}

std::shared_ptr<DesktopServices> qt_desktop_services() {
  return std::make_shared<QtDesktopServices>();
}

// Loads Qt's own Spanish texts, such as the buttons of its message boxes. Installing does not hand
// over ownership: the translator stays the caller's and must live as long as the texts are wanted.
// False leaves the application as it was.
bool install_spanish_qt_translation(QTranslator& translator) {
  if (!translator.load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  return QCoreApplication::installTranslator(&translator);
}

QIcon application_icon() {
  // The resources must be registered before the path below is looked up, or the icon would be
  // empty.
  init_norvante_resources();
  return QIcon(QStringLiteral(":/norvante/norvante.svg"));
}

// Turns what was dragged into local paths, in the order given. Addresses that are not local files,
// such as a link from a browser, are left out; an empty result means there is nothing for the
// window to take, and the drag handlers leave the event alone.
QStringList dropped_local_paths(const QMimeData& data) {
  QList<QUrl> urls = data.urls();
  if (urls.isEmpty() && data.hasText()) {
    // Some file managers give the addresses as plain text, one per line, with their blanks and
    // accents as they are or percent-encoded.
    for (const QString& line : data.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      // Trimming also removes the carriage return that stays at the end of a line when the list
      // uses CR LF.
      const QString address = line.trimmed();
      if (address.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive))
        urls << QUrl(address, QUrl::TolerantMode);
    }
  }
  QStringList paths;
  for (const QUrl& url : urls)
    if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
  return paths;
}

// ---------------------------------------------------------------------------------------------
NorvanteRepairApp::NorvanteRepairApp(std::shared_ptr<DesktopServices> services)
    : repair_runner(run_engine_repair),
      services_(services ? std::move(services) : qt_desktop_services()) {
  setObjectName(QStringLiteral("NorvanteRepairApp"));
  setWindowTitle(QStringLiteral("Norvante - Reparador Avanzado de Video MP4 / MOV"));
  resize(kWindowWidth, kWindowHeight);
  setMinimumSize(kMinWindowWidth, kMinWindowHeight);

  // The palette must be set before _setup_styles, which hands the window to build_style_sheet.
  bg_color = QStringLiteral("#1e1e2e");
  card_bg = QStringLiteral("#252538");
  accent_color = QStringLiteral("#89b4fa");
  btn_bg = QStringLiteral("#a6e3a1");
  btn_hover = QStringLiteral("#94e2d5");
  text_color = QStringLiteral("#cdd6f4");
  subtext_color = QStringLiteral("#a6adc8");

  setProperty("toplevel", true);
  // A plain widget paints the background its style sheet gives it only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  setWindowIcon(application_icon());
  setAcceptDrops(true);
  // The order matters: the styles come before the widgets they apply to, and _set_focus_order
  // needs the widgets that _build_ui has made.
  _setup_styles();
  _build_menu();
  _build_ui();
  _set_focus_order();
}

NorvanteRepairApp::~NorvanteRepairApp() {
  // A worker still running finds no window when it hands back; it is asked to stop.
  if (running_) running_->cancel();
  // The same for a diagnosis: its worker shares the token, so it can still read it after the
  // window is gone, and start_diagnosis then drops the result.
  if (diagnosis_cancel_) diagnosis_cancel_->cancel();
}

void NorvanteRepairApp::_setup_styles() {
  // Fusion draws the same on every desktop, so the style sheet's colours look alike everywhere.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
    QApplication::setStyle(fusion);
  setStyleSheet(gui_detail::build_style_sheet(*this));
}

// The window's blocks from top to bottom, each with its margins above and below; only the console
// grows in height.
void NorvanteRepairApp::_build_ui() {
  auto* central = make_frame(this, "TFrame");
  setCentralWidget(central);
  auto* blocks = plain_column(central);
  // The margins at the sides are the same for all blocks; each call states the ones above and
  // below, and a stretch where the block may grow.
  const auto add_block = [&](QWidget* block, int above, int below, int stretch = 0) {
    add_with_margins(blocks, block, QMargins(kBlockSideMargin, above, kBlockSideMargin, below),
                     stretch);
  };
  add_block(_build_header(central), 15, 5);
  add_block(_build_promotion(central), 8, 8);
  add_block(_build_path_rows(central), 10, 10);
  add_block(_build_progress(central), 10, 10);
  add_block(_build_action(central), 10, 10);
  add_block(_build_console(central), 10, 20, 1);
  // Comes after _build_path_rows, which fills the list of labels that is measured here.
  _align_path_labels();

  // The line is queued and appears once the event loop runs, by which time the console exists.
  log_message(QStringLiteral("Sistema de Reparación de Video Norvante cargado correctamente."));
}

// The title and the line of formats under it. Like the other _build_ methods, this one returns its
// block without placing it; _build_ui does that.
QWidget* NorvanteRepairApp::_build_header(QWidget* central) {
  auto* header = make_frame(central, "TFrame");
  auto* header_layout = plain_column(header);
  header_layout->addWidget(
      make_label(header, QStringLiteral("Norvante Video Repair"), "Header.TLabel"));
  add_with_margins(header_layout,
                   make_label(header,
                              QStringLiteral("Funciona con los siguientes formatos de video .mp4, "
                                             ".mov, .m4v,.3gp y audio mp4a .mp3."),
                              "Subheader.TLabel"),
                   QMargins(0, 2, 0, 0));
  keep_natural_height(header);
  return header;
}

QWidget* NorvanteRepairApp::_build_promotion(QWidget* central) {
  auto* promo = make_frame(central, "Card.TFrame");
  auto* promo_layout = new QVBoxLayout(promo);
  constexpr int kPromoInnerPadding = 6;
  promo_layout->setContentsMargins(0, kPromoInnerPadding, 0, kPromoInnerPadding);
  promo_layout->setSpacing(0);
  auto* promo_row = make_frame(promo, "Card.TFrame");
  auto* promo_row_layout = plain_row(promo_row);
  auto* promo_texts = make_frame(promo_row, "Card.TFrame");
  auto* promo_texts_layout = plain_column(promo_texts);
  auto* promo_title = make_label(
      promo_texts, QStringLiteral("¿Perdiste otros archivos, fotos o documentos borrados?"));
  promo_title->setObjectName(QStringLiteral("promo_title"));
  promo_texts_layout->addWidget(promo_title);
  auto* promo_text =
      make_label(promo_texts, QStringLiteral("Escaneá tu disco duro, pendrive o tarjeta de memoria "
                                             "y recuperalos al instante con Norvante."));
  promo_text->setObjectName(QStringLiteral("promo_text"));
  // Wider stand-in fonts would clip this line beside the buttons; it wraps instead.
  promo_text->setWordWrap(true);
  add_with_margins(promo_texts_layout, promo_text, QMargins(0, 2, 0, 0));
  // The stretch gives the texts the width that the two buttons leave, and the wrapped line grows
  // in height where it must.
  promo_row_layout->addWidget(promo_texts, 1);
  auto* promo_buttons = make_frame(promo_row, "Card.TFrame");
  auto* promo_buttons_layout = plain_row(promo_buttons);
  btn_try_free =
      make_button(promo_buttons, QStringLiteral("Probar Norvante Gratis"), "Browse.TButton");
  btn_try_free->setObjectName(QStringLiteral("btn_try_free"));
  btn_buy = make_button(promo_buttons, QStringLiteral("Comprar Norvante"), "Accent.TButton");
  btn_buy->setObjectName(QStringLiteral("btn_buy"));
  promo_buttons_layout->addWidget(btn_try_free);
  promo_buttons_layout->addSpacing(6);
  promo_buttons_layout->addWidget(btn_buy);
  promo_row_layout->addSpacing(10);
  promo_row_layout->addWidget(promo_buttons);
  add_with_margins(promo_layout, promo_row, QMargins(kCardRowSideMargin, 6, kCardRowSideMargin, 6));
  connect(btn_try_free, &QPushButton::clicked, this, &NorvanteRepairApp::_open_try_url);
  connect(btn_buy, &QPushButton::clicked, this, &NorvanteRepairApp::_open_buy_url);
  // Reached by Tab only after the work area, and a click does not leave the focus on them, so
  // that no key opens a page by accident.
  for (QPushButton* button : {btn_try_free, btn_buy}) {
    button->setFocusPolicy(Qt::TabFocus);
    button->installEventFilter(this);
  }
  keep_natural_height(promo);
  return promo;
}

// The card with the three rows of label, field and browse button, and the row of the automatic
// choice between the second and the third. It fills entry_corrupt, entry_ref, entry_out, their
// buttons and path_labels_, which the later steps of the setup rely on.
QWidget* NorvanteRepairApp::_build_path_rows(QWidget* central) {
  auto* paths = make_frame(central, "Card.TFrame");
  auto* paths_layout = new QVBoxLayout(paths);
  constexpr int kPathsInnerPadding = 10;
  paths_layout->setContentsMargins(0, kPathsInnerPadding, 0, kPathsInnerPadding);
  paths_layout->setSpacing(0);
  // Makes one row. entry and browse are references to the window's member pointers and are set
  // here; action is the method that the browse button calls.
  const auto add_path_row = [&](const QString& label_text, const char* entry_name,
                                QLineEdit*& entry, const char* browse_name, QPushButton*& browse,
                                void (NorvanteRepairApp::*action)()) {
    auto* row = make_frame(paths, "Card.TFrame");
    auto* row_layout = plain_row(row);
    auto* label = make_label(row, label_text, "CardBold.TLabel");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Collected in the order of the rows; _align_path_labels gives all of them one width.
    path_labels_.push_back(label);
    entry = new QLineEdit(row);
    entry->setObjectName(QString::fromLatin1(entry_name));
    set_named_style(entry, "TEntry");
    entry->installEventFilter(this);  // dropped files
    connect(entry, &QLineEdit::returnPressed, this, [this] {
      // Enter in a field starts a repair but does nothing while one runs, the same rule
      // eventFilter keeps for Enter on the repair button.
      if (!repair_running()) start_repair_thread();
    });
    browse = make_button(row, QStringLiteral("Examinar..."), "Browse.TButton");
    browse->setObjectName(QString::fromLatin1(browse_name));
    browse->installEventFilter(this);  // Enter presses it
    row_layout->addWidget(label);
    row_layout->addWidget(entry, 1);
    row_layout->addSpacing(8);
    row_layout->addWidget(browse);
    connect(browse, &QPushButton::clicked, this, action);
    add_with_margins(paths_layout, row, QMargins(kCardRowSideMargin, 8, kCardRowSideMargin, 8));
  };
  add_path_row(QStringLiteral("Video Corrupto :"), "entry_corrupt", entry_corrupt,
               "btn_browse_corrupt", btn_browse_corrupt, &NorvanteRepairApp::_browse_corrupt);
  add_path_row(QStringLiteral("Video de Referencia (Sano):"), "entry_ref", entry_ref,
               "btn_browse_ref", btn_browse_ref, &NorvanteRepairApp::_browse_reference);
  // The automatic choice of the reference, shown only where it applies (many files, or a folder
  // as reference), so that the window of one file keeps its rows.
  auto_ref_row = make_frame(paths, "Card.TFrame");
  auto_ref_row->setObjectName(QStringLiteral("auto_ref_row"));
  auto* auto_ref_layout = plain_row(auto_ref_row);
  auto_ref_layout->setContentsMargins(kCardRowSideMargin, 0, kCardRowSideMargin, 4);
  chk_auto_ref = new QCheckBox(
      QStringLiteral(
          "Elegir automáticamente la referencia de cada video entre los de esta carpeta"),
      auto_ref_row);
  chk_auto_ref->setObjectName(QStringLiteral("chk_auto_ref"));
  chk_auto_ref->setAttribute(Qt::WA_StyledBackground);
  chk_auto_ref->setToolTip(QStringLiteral(
      "Para cada video dañado se prueba cada grabación sana de la carpeta y se elige "
      "la que explica como fotogramas la mayor parte de sus datos. Con varios "
      "videos y sin carpeta de referencia, se elige entre los videos sanos que haya "
      "entre los elegidos."));
  auto_ref_layout->addWidget(chk_auto_ref, 1);
  // Hidden until _update_batch_mode finds several inputs or a folder as reference.
  auto_ref_row->setVisible(false);
  paths_layout->addWidget(auto_ref_row);
  add_path_row(QStringLiteral("Ruta de Salida (Video Reparado):"), "entry_out", entry_out,
               "btn_browse_out", btn_browse_out, &NorvanteRepairApp::_browse_output);
  // Must directly follow the row of the output, whose label is the last one in the list at this
  // moment. _update_batch_mode changes its text later.
  lbl_output = path_labels_.back();
  lbl_output->setObjectName(QStringLiteral("lbl_output"));
  // The folder dialogs, on the browse buttons' menus.
  const auto add_folder_menu = [this](QPushButton* button, const QString& text,
                                      void (NorvanteRepairApp::*action)()) {
    // With this policy a right click, or the menu key, sends the signal connected below in place
    // of a built-in menu.
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(button, &QWidget::customContextMenuRequested, this, [this, button, text, action] {
      // A new menu is made for each request and deletes itself when closed. It has to live on the
      // heap, because popup() returns at once and does not wait for a choice.
      auto* menu = new QMenu(button);
      menu->setObjectName(QStringLiteral("browse_menu"));
      menu->setAttribute(Qt::WA_DeleteOnClose);
      menu->addAction(text, this, action);
      menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    });
  };
  add_folder_menu(btn_browse_corrupt, QStringLiteral("Reparar todos los videos de una carpeta..."),
                  &NorvanteRepairApp::_browse_corrupt_folder);
  btn_browse_corrupt->setToolTip(
      QStringLiteral("Uno o varios videos. Clic derecho: todos los videos de una carpeta."));
  add_folder_menu(btn_browse_ref,
                  QStringLiteral("Elegir automáticamente entre los videos de una carpeta..."),
                  &NorvanteRepairApp::_browse_reference_folder);
  btn_browse_ref->setToolTip(QStringLiteral(
      "Un video sano. Clic derecho: una carpeta de videos sanos, para elegir el que mejor "
      "encaje con cada video dañado."));
  entry_ref->setToolTip(QString::fromUtf8(gui_detail::REFERENCE_FIELD_TOOLTIP));
  // Each of the three fields has a say in the mode: the damaged field and the output decide
  // whether it is a batch, and the reference whether the automatic choice is offered. The slot
  // uses list_batch, which is made later, so no field may be filled before _build_ui has finished.
  for (QLineEdit* entry : {entry_corrupt, entry_ref, entry_out})
    connect(entry, &QLineEdit::textChanged, this, &NorvanteRepairApp::_update_batch_mode);
  keep_natural_height(paths);
  return paths;
}

// The status line and the bar under it. A single repair writes to them through _show_report, a
// batch through _on_batch_report.
QWidget* NorvanteRepairApp::_build_progress(QWidget* central) {
  auto* progress = make_frame(central, "TFrame");
  auto* progress_layout = plain_column(progress);
  lbl_status = new ElidedLabel(QStringLiteral("Estado: Esperando archivos..."), progress);
  set_named_style(lbl_status, "TLabel");
  lbl_status->setObjectName(QStringLiteral("lbl_status"));
  // A long report is elided in its middle at the window's edge; it never widens the window.
  lbl_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  add_with_margins(progress_layout, lbl_status, QMargins(0, 0, 0, 4));
  progress_bar = new QProgressBar(progress);
  progress_bar->setObjectName(QStringLiteral("progress_bar"));
  set_named_style(progress_bar, "Custom.Horizontal.TProgressbar");
  // 0 to 1000 for 0 to 100 %; set_progress does the conversion.
  progress_bar->setRange(0, kProgressSteps);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_layout->addWidget(progress_bar);
  keep_natural_height(progress);
  return progress;
}

// The deep repair option and the two buttons. The option is read when a repair or a diagnosis
// starts, so changing it during a repair does not touch the running job.
QWidget* NorvanteRepairApp::_build_action(QWidget* central) {
  auto* action = make_frame(central, "TFrame");
  auto* action_layout = plain_column(action);
  chk_deep_repair = new QCheckBox(
      QStringLiteral("Reparación profunda (grabaciones interrumpidas: video y audio)"), action);
  chk_deep_repair->setObjectName(QStringLiteral("chk_deep_repair"));
  chk_deep_repair->setAttribute(Qt::WA_StyledBackground);
  chk_deep_repair->setToolTip(
      QStringLiteral("Para grabaciones que se cortaron mientras se grababan (batería agotada, "
                     "cuelgue de la cámara o del celular, tarjeta retirada): recupera cada "
                     "fotograma de video y cada trama de audio que sobrevivió."));
  add_with_margins(action_layout, chk_deep_repair, QMargins(0, 0, 0, 6));
  // With deep repair the reference may stay empty: the field says so while it is.
  connect(chk_deep_repair, &QCheckBox::toggled, this, &NorvanteRepairApp::_update_batch_mode);
  btn_repair =
      make_button(action, QString::fromUtf8(gui_detail::REPAIR_BUTTON_TEXT), "Accent.TButton");
  btn_repair->setObjectName(QStringLiteral("btn_repair"));
  btn_repair->installEventFilter(this);  // Enter presses it
  connect(btn_repair, &QPushButton::clicked, this, &NorvanteRepairApp::_on_repair_button);
  // The repair button takes the width that "Diagnosticar" beside it leaves.
  auto* buttons = make_frame(action, "TFrame");
  QHBoxLayout* buttons_row = plain_row(buttons);
  // btn_repair was made as a child of action; adding it to this layout moves it under buttons. The
  // stretch of 1 lets it take the spare width.
  buttons_row->addWidget(btn_repair, 1);
  buttons_row->addSpacing(kDiagnoseButtonGap);
  btn_diagnose = make_button(buttons, QStringLiteral("Diagnosticar"), "Browse.TButton");
  btn_diagnose->setObjectName(QStringLiteral("btn_diagnose"));
  btn_diagnose->installEventFilter(this);  // Enter presses it
  btn_diagnose->setToolTip(
      QStringLiteral("Muestra qué contiene el video dañado y qué método lo repararía, sin "
                     "escribir nada"));
  connect(btn_diagnose, &QPushButton::clicked, this, &NorvanteRepairApp::_on_diagnose_button);
  buttons_row->addWidget(btn_diagnose);
  action_layout->addWidget(buttons);
  keep_natural_height(action);
  return action;
}

// The lower block: the batch's list above the log. Both have a stretch of 1, so they share the
// height while the list is shown, and the log has all of it while the list is hidden.
QWidget* NorvanteRepairApp::_build_console(QWidget* central) {
  auto* console = make_frame(central, "TFrame");
  auto* console_layout = plain_column(console);
  auto* console_heading = make_label(console, QStringLiteral("Consola de Registro Binario:"));
  console_heading->setObjectName(QStringLiteral("console_heading"));
  add_with_margins(console_layout, console_heading, QMargins(0, 0, 0, 4));
  // The files of a batch with their progress and verdict; shown in batch mode only.
  list_batch = new QTreeWidget(console);
  list_batch->setObjectName(QStringLiteral("list_batch"));
  // The list is flat, so there are no arrows for opening branches in front of the names.
  list_batch->setRootIsDecorated(false);
  list_batch->setUniformRowHeights(true);
  list_batch->setHeaderLabels({QStringLiteral("Video"), QStringLiteral("Progreso"),
                               QStringLiteral("Resultado"), QStringLiteral("Referencia")});
  // Otherwise Qt would stretch the last column too, and the reference would compete with the
  // verdict for the spare width.
  list_batch->header()->setStretchLastSection(false);
  list_batch->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  list_batch->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  list_batch->header()->setSectionResizeMode(2, QHeaderView::Stretch);
  list_batch->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  list_batch->setStyleSheet(gui_detail::scroll_bar_style_sheet());
  list_batch->setVisible(false);
  console_layout->addWidget(list_batch, 1);
  log_text = new QPlainTextEdit(console);
  log_text->setObjectName(QStringLiteral("log_text"));
  log_text->setFrameShape(QFrame::NoFrame);
  // No bars are shown; _append_log moves the hidden vertical one so that the newest line is in
  // view.
  log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Read-only, but its lines can be selected and copied with the mouse and the keyboard; Tab
  // moves on instead of typing a tab, and a file dropped on it goes to the window.
  log_text->setReadOnly(true);
  log_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  log_text->setTabChangesFocus(true);
  log_text->setFocusPolicy(Qt::StrongFocus);
  log_text->setAcceptDrops(false);
  console_layout->addWidget(log_text, 1);
  return console;
}

void NorvanteRepairApp::_align_path_labels() {
  // The path labels are 28 characters of their font wide (the width of "0"). Where a stand-in
  // font makes a text wider than that, all three take the widest text and a small gap, so that
  // none is clipped and the three entry fields stay aligned.
  constexpr int kPathLabelGap = 8;
  // Counted from zero each time and not from the present width, so the labels can shrink again
  // when the output label goes back to its shorter text.
  int path_label_width = 0;
  for (QLabel* label : path_labels_) {
    // Applies the style sheet to the label now. Before it is shown, the label could still report
    // its default font and the measured width would be wrong.
    label->ensurePolished();
    const QFontMetrics metrics(label->font());
    // The widest need wins. With a "0" of 8 pixels the base is 28 * 8 = 224; a text of 230 pixels
    // needs 230 + 8 = 238, and all three labels get 238.
    path_label_width =
        std::max({path_label_width, kPathLabelChars * metrics.horizontalAdvance(QLatin1Char('0')),
                  metrics.horizontalAdvance(label->text()) + kPathLabelGap});
  }
  for (QLabel* label : path_labels_)
    label->setFixedWidth(path_label_width);
}

void NorvanteRepairApp::_set_focus_order() {
  // The batch's controls, hidden for one file, take their places when shown.
  const std::vector<QWidget*> order = {
      entry_corrupt, btn_browse_corrupt, entry_ref,       btn_browse_ref, chk_auto_ref,
      entry_out,     btn_browse_out,     chk_deep_repair, btn_repair,     btn_diagnose,
      list_batch,    log_text,           btn_try_free,    btn_buy};
  // Each call puts one widget behind its neighbour, so the pairs must be set from first to last
  // for the whole chain to hold.
  for (std::size_t i = 1; i < order.size(); ++i)
    setTabOrder(order[i - 1], order[i]);
  // The first thing a user does is to name the damaged file, by typing, pasting or browsing.
  entry_corrupt->setFocus();
}

// Moves the bar to a percentage from 0 to 100. Values outside that range stop at its ends, so an
// overshooting report cannot leave the bar's range.
void NorvanteRepairApp::set_progress(double percent) {
  progress_value_ = percent;
  // A NaN passes through clamp unchanged and has no integer to be rounded to; the bar stays where
  // it is.
  if (!std::isfinite(percent)) return;
  // Tenths of a per cent: 42.37 gives 423.7 steps, rounded to 424.
  const double steps = percent * kProgressSteps / 100.0;
  progress_bar->setValue(
      static_cast<int>(std::lround(std::clamp(steps, 0.0, double{kProgressSteps}))));
}

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_browse_corrupt() {
  // The field may hold several quoted paths; the first one gives the dialog its folder when none
  // was remembered.
  const QStringList current = split_path_list(entry_corrupt->text());
  const QStringList paths = services_->get_open_file_names(
      this, QStringLiteral("Seleccionar Video Corrupto"), video_open_filters(),
      _dialog_folder(current.isEmpty() ? QString() : current.first()));
  // The dialog was cancelled: the fields stay as they are.
  if (paths.isEmpty()) return;
  _remember_folder(paths.first());
  // One file keeps the window in its one-file form with a file as output; several switch it to a
  // batch with a folder as output.
  if (paths.size() == 1) {
    _set_damaged_path(paths.first());
  } else {
    _set_damaged_paths(paths);
  }
}

void NorvanteRepairApp::_browse_corrupt_folder() {
  const QString folder = services_->get_existing_directory(
      this, QStringLiteral("Seleccionar Carpeta de Videos Corruptos"),
      _dialog_folder(entry_corrupt->text().trimmed()));
  if (folder.isEmpty()) return;
  // The folder itself is stored here, and not through _remember_folder, which would store the
  // folder above it.
  QSettings().setValue(QString::fromLatin1(kLastFolderKey), folder);
  // The folder goes into the field as one path. Its videos are looked for when the batch starts,
  // so files added in the meantime count too.
  _set_damaged_paths({folder});
}

void NorvanteRepairApp::_browse_reference_folder() {
  const QString folder = services_->get_existing_directory(
      this, QStringLiteral("Seleccionar Carpeta de Videos de Referencia (Sanos)"),
      _dialog_folder(entry_ref->text().trimmed()));
  if (folder.isEmpty()) return;
  QSettings().setValue(QString::fromLatin1(kLastFolderKey), folder);
  _set_auto_reference_folder(folder);
}

// A folder is of use as reference only together with the automatic choice, so both are set at
// once; without the tick the checks would turn the folder down.
void NorvanteRepairApp::_set_auto_reference_folder(const QString& folder) {
  entry_ref->setText(folder);
  chk_auto_ref->setChecked(true);
}

// Fills the damaged field for a batch and sees to the output field. A single path is written
// without quotes, so the field reads like one typed by hand.
void NorvanteRepairApp::_set_damaged_paths(const QStringList& paths) {
  const QString text = paths.size() == 1 ? paths.first() : join_path_list(paths);
  // setText already runs _update_batch_mode, while the output still holds its old text; the
  // setText below runs it again with the final one.
  entry_corrupt->setText(text);
  const QString output = entry_out->text().trimmed();
  const bool names_a_file = is_repairable_name(output.toStdString());
  // An output folder that the user chose stays. It is replaced when it is empty, when it is the
  // window's own earlier proposal, or when it names a video, left over from repairing one file:
  // /v/clip_reparado.mp4 gives way to /v/reparados, while a typed /salida is kept.
  if (!output.isEmpty() && !names_a_file && output != proposed_output_) return;
  proposed_output_ = propose_batch_output_folder(paths);
  entry_out->setText(proposed_output_);
}

// Decided from the fields each time and not stored. Two or more paths make a batch. One folder
// makes a batch too, unless the output names a video file; then the one-file checks run and report
// the folder.
bool NorvanteRepairApp::batch_mode() const {
  const QStringList paths = split_path_list(entry_corrupt->text());
  if (paths.size() > 1) return true;
  if (paths.size() != 1 || !QFileInfo(paths.first()).isDir()) return false;
  return !is_repairable_name(entry_out->text().trimmed().toStdString());
}

// Brings label, rows and placeholder in line with the fields; runs on each change of a field or of
// the deep repair option, and at a batch's end. The option's box is made after the path rows,
// hence the test for null further down.
void NorvanteRepairApp::_update_batch_mode() {
  const bool batch = batch_mode();
  const QString label = batch ? QStringLiteral("Carpeta de Salida (Videos Reparados):")
                              : QStringLiteral("Ruta de Salida (Video Reparado):");
  // Measuring the labels again is needed only when the text has changed, which spares it on most
  // keystrokes.
  if (lbl_output->text() != label) {
    lbl_output->setText(label);
    _align_path_labels();
  }
  const bool folder_reference = QFileInfo(entry_ref->text().trimmed()).isDir();
  auto_ref_row->setVisible(batch || folder_reference);
  // The list of a running batch stays in view even when the fields are edited meanwhile.
  list_batch->setVisible(batch || batch_running_);
  // One file with deep repair: the reference is optional. (A batch's empty field is filled by
  // the automatic choice among the inputs.)
  entry_ref->setPlaceholderText(chk_deep_repair && chk_deep_repair->isChecked() && !batch
                                    ? QString::fromUtf8(gui_detail::REFERENCE_OPTIONAL_PLACEHOLDER)
                                    : QString());
}

// Fills the damaged field and proposes an output beside it. The proposal is remembered, so that
// the next damaged file can replace it while an output entered by the user is left alone.
void NorvanteRepairApp::_set_damaged_path(const QString& path) {
  entry_corrupt->setText(path);
  const QString output = entry_out->text();
  // An output is the user's own when it differs from the last proposal, or when nothing has been
  // proposed yet. After a.mp4 the field holds a_reparado.mp4; choosing b.mp4 changes it to
  // b_reparado.mp4, unless it was edited in between.
  if (!output.isEmpty() && (proposed_output_.isEmpty() || output != proposed_output_)) return;
  proposed_output_ = propose_writable_output_path(path);
  entry_out->setText(proposed_output_);
}

// Where a file dialog opens: the folder used last, else the one holding the related path, else the
// home folder. The first two must still exist, since a remembered folder may have been on a card
// that is no longer there.
QString NorvanteRepairApp::_dialog_folder(const QString& related) const {
  const QString last = QSettings().value(QString::fromLatin1(kLastFolderKey)).toString();
  if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
  if (!related.isEmpty()) {
    // absolutePath gives the folder above the path, also when the path is itself a folder:
    // /v/sanos opens at /v.
    const QString folder = QFileInfo(related).absolutePath();
    if (QFileInfo(folder).isDir()) return folder;
  }
  return QDir::homePath();
}

// Takes the path of a chosen file and stores its folder. The folder dialogs store their choice
// directly instead.
void NorvanteRepairApp::_remember_folder(const QString& chosen_path) {
  QSettings().setValue(QString::fromLatin1(kLastFolderKey), QFileInfo(chosen_path).absolutePath());
}

void NorvanteRepairApp::open_paths(const QStringList& paths) {
  // Paths from the start of the program: a lone folder is a batch; otherwise the first path is the
  // damaged file and the second the reference. They are made absolute so that the fields do not
  // depend on the folder the program was started in.
  if (paths.isEmpty()) return;
  // A folder: all its videos.
  if (paths.size() == 1 && QFileInfo(paths[0]).isDir()) {
    _set_damaged_paths({QFileInfo(paths[0]).absoluteFilePath()});
    return;
  }
  _set_damaged_path(QFileInfo(paths[0]).absoluteFilePath());
  if (paths.size() > 1) entry_ref->setText(QFileInfo(paths[1]).absoluteFilePath());
}

// Called before the window is shown, so it does not jump. At the first start nothing is stored and
// the constructor's size stays.
void NorvanteRepairApp::restore_geometry() {
  const QByteArray geometry = QSettings().value(QString::fromLatin1(kGeometryKey)).toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
}

// Picks one healthy file. Unlike the damaged field, this one has no effect on the proposed output,
// so the text is simply set.
void NorvanteRepairApp::_browse_reference() {
  const QString path = services_->get_open_file_name(
      this, QStringLiteral("Seleccionar Video de Referencia (Sano)"), video_open_filters(),
      _dialog_folder(entry_ref->text().trimmed()));
  if (path.isEmpty()) return;
  _remember_folder(path);
  entry_ref->setText(path);
}

void NorvanteRepairApp::_browse_output() {
  // A batch writes to a folder, one file to a file name, so the mode decides which dialog opens.
  if (batch_mode()) {
    const QString folder = services_->get_existing_directory(
        this, QStringLiteral("Seleccionar Carpeta para los Videos Reparados"),
        _dialog_folder(entry_out->text().trimmed()));
    if (folder.isEmpty()) return;
    QSettings().setValue(QString::fromLatin1(kLastFolderKey), folder);
    entry_out->setText(folder);
    return;
  }
  // The dialog proposes the name in the field (or the one proposed for the damaged file) in the
  // last folder used.
  QString name = QFileInfo(entry_out->text().trimmed()).fileName();
  // Used when the output field is empty: for a damaged /v/clip.mov the dialog starts with the name
  // clip_reparado.mov.
  const QString damaged = entry_corrupt->text().trimmed();
  if (name.isEmpty() && !damaged.isEmpty())
    name = QFileInfo(propose_output_path(damaged)).fileName();
  const QString folder = _dialog_folder(entry_out->text().trimmed());
  // Without a name the dialog just opens in the folder.
  const QString start = name.isEmpty() ? folder : QDir(folder).filePath(name);
  const QString path =
      services_->get_save_file_name(this, QStringLiteral("Guardar Video Reparado Como"),
                                    video_save_filters(), QStringLiteral(".mp4"), start);
  if (path.isEmpty()) return;
  _remember_folder(path);
  entry_out->setText(path);
}

void NorvanteRepairApp::_open_try_url() {
  services_->open_url(QUrl(QString::fromLatin1(DOWNLOAD_PAGE_URL)));
}

void NorvanteRepairApp::_open_buy_url() {
  services_->open_url(QUrl(QString::fromLatin1(STORE_PAGE_URL)));
}

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::drop_paths(const QStringList& paths, QLineEdit* target) {
  // target is the field the files were dropped on, or null for the rest of the window. The cases
  // below go from the most specific to the plainest, and each returns, so their order decides.
  if (paths.isEmpty()) return;
  // The damaged field goes through _set_damaged_path, so that the proposed output follows; the
  // other two just take the text.
  const auto fill = [this](QLineEdit* entry, const QString& path) {
    if (entry == entry_corrupt) {
      _set_damaged_path(path);
    } else {
      entry->setText(path);
    }
  };
  const bool any_folder = std::any_of(paths.begin(), paths.end(),
                                      [](const QString& path) { return QFileInfo(path).isDir(); });
  // A folder on the reference field: the reference is chosen among its recordings; on the
  // output field: the outputs go there.
  if (target == entry_ref && paths.size() == 1 && any_folder) {
    _set_auto_reference_folder(paths[0]);
    return;
  }
  if (target == entry_out && paths.size() == 1 && any_folder) {
    // The proposal is not updated, so this folder counts as the user's own and a later choice of
    // damaged files leaves it in place.
    entry_out->setText(paths[0]);
    return;
  }
  // Several files on the damaged field, more than two, or a folder: all of them are repaired.
  if ((paths.size() > 1 && target == entry_corrupt) || paths.size() > 2 || any_folder) {
    _set_damaged_paths(paths);
    return;
  }
  // Exactly two files, dropped anywhere but on the damaged field: the first is the damaged one and
  // the second the reference, whichever field was hit.
  if (paths.size() > 1) {
    fill(entry_corrupt, paths[0]);
    fill(entry_ref, paths[1]);
    return;
  }
  // One file on the window itself: it is the reference when that is the one still missing, and the
  // damaged file otherwise. Dropping two files one after the other thus fills both fields.
  if (!target) {
    target =
        !entry_corrupt->text().isEmpty() && entry_ref->text().isEmpty() ? entry_ref : entry_corrupt;
  }
  fill(target, paths[0]);
}

void NorvanteRepairApp::dragEnterEvent(QDragEnterEvent* event) {
  // Qt delivers moves and the drop only to a widget that accepted the drag on entry, so the test
  // for usable paths is made here already.
  if (!dropped_local_paths(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void NorvanteRepairApp::dragMoveEvent(QDragMoveEvent* event) {
  if (!dropped_local_paths(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void NorvanteRepairApp::dropEvent(QDropEvent* event) {
  const QStringList paths = dropped_local_paths(*event->mimeData());
  if (paths.isEmpty()) return;
  // No field is named here; drops on a field are caught by eventFilter before they get this far.
  drop_paths(paths);
  event->acceptProposedAction();
}

// Watches the buttons, for Enter, and the three fields, for dropped files. True means the event is
// used up and the widget does not see it; whatever is not handled goes to the base class.
bool NorvanteRepairApp::eventFilter(QObject* watched, QEvent* event) {
  if (auto* button = qobject_cast<QPushButton*>(watched)) {
    if (is_enter(event) && button->isEnabled()) {
      // Enter starts a repair but never cancels one: cancelling is a click, or Escape and a Yes.
      if (button != btn_repair || !repair_running()) button->click();
      // Used up even when the repair button was not pressed, so that Enter during a repair has no
      // other effect.
      return true;
    }
    return QMainWindow::eventFilter(watched, event);
  }
  auto* entry = qobject_cast<QLineEdit*>(watched);
  if (!entry) return QMainWindow::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // Files are taken whole as paths; other text is left to the field, which inserts it.
      auto* drag = static_cast<QDragMoveEvent*>(event);
      // Both kinds of event fit one cast, because QDragEnterEvent derives from QDragMoveEvent.
      // Without paths the field handles the drag itself.
      if (dropped_local_paths(*drag->mimeData()).isEmpty()) break;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QStringList paths = dropped_local_paths(*drop->mimeData());
      if (paths.isEmpty()) break;
      // The field is passed as target, so a file dropped on the reference field becomes the
      // reference.
      drop_paths(paths, entry);
      drop->acceptProposedAction();
      return true;
    }
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void NorvanteRepairApp::keyPressEvent(QKeyEvent* event) {
  // Escape has a meaning of its own only during a repair; all other keys take the usual way.
  if (event->key() != Qt::Key_Escape || !repair_running()) {
    QMainWindow::keyPressEvent(event);
    return;
  }
  // Once a cancel is under way a second Escape asks nothing.
  if (running_->cancel_requested()) return;
  // The repair goes on while the question is open and may end before it is answered.
  // _end_running_repair then withdraws the question as a No, and the window does not cancel what
  // is already over.
  if (services_->ask_yes_no(this, QStringLiteral("Reparación en curso"),
                            QStringLiteral("¿Cancelar la reparación en curso?")))
    cancel_repair();
}

// Without a repair the window closes at once. During one, it asks, cancels and stays open until
// the worker has handed back, which closes it through _end_running_repair; a timer closes it if
// that takes too long.
void NorvanteRepairApp::closeEvent(QCloseEvent* event) {
  if (!repair_running() || force_close_) {
    // Stored on the way out and read by restore_geometry at the next start.
    QSettings().setValue(QString::fromLatin1(kGeometryKey), saveGeometry());
    event->accept();
    return;
  }
  // Refused before asking, since the window has to stay until the worker has ended, whatever the
  // answer is.
  event->ignore();
  if (close_when_idle_) return;  // already cancelling; the hand-back closes the window
  if (!services_->ask_yes_no(this, QStringLiteral("Reparación en curso"),
                             QStringLiteral("¿Cancelar la reparación en curso y salir?")))
    return;
  // Set before the cancel, so that the hand-back finds it and closes the window without showing a
  // result dialog.
  close_when_idle_ = true;
  cancel_repair();
  // A repair that does not stop in time does not keep the window open.
  QTimer::singleShot(kCloseWaitLimit, this, [this] {
    force_close_ = true;
    close();
  });
}

// ---------------------------------------------------------------------------------------------
void launch_gui(const QStringList& paths) {
  // QApplication keeps references to argc and argv, so they are declared before it and outlive it.
  int argc = 1;
  char program_name[] = "norvante";
  char* argv[] = {program_name, nullptr};
  QApplication app(argc, argv);
  check::silence_decoder_messages();
  // Both names must be set before QSettings is used, as they choose the place where the settings
  // are stored; the window reads its geometry from there below.
  QCoreApplication::setOrganizationName(QStringLiteral("Norvante"));
  QCoreApplication::setApplicationName(QStringLiteral("norvante"));
  QTranslator qt_spanish;
  install_spanish_qt_translation(qt_spanish);  // without it Qt's own texts stay English
  QApplication::setWindowIcon(application_icon());
  // Declared after the application and so destroyed before it, as widgets must be.
  NorvanteRepairApp window;
  // Position and size are restored and the fields filled before show(), so the window appears in
  // its final state.
  window.restore_geometry();
  window.open_paths(paths);
  window.show();
  // Returns when the last window has closed.
  QApplication::exec();
  // The window closed while a repair ran (the wait for it ran out, or the session is ending):
  // the repair is cancelled and, so that its temporary file goes, waited for.
  window.cancel_repair();
  if (!RepairWorker::wait_for_all(kExitWaitLimit)) {
    // It did not stop in time: end the process now, before the window, the application and the
    // static objects are destroyed beneath it.
    std::fflush(nullptr);
    // _Exit runs no destructors and flushes no streams, hence the fflush before it. The worker may
    // still be using objects that a normal return would destroy.
    std::_Exit(EXIT_SUCCESS);
  }
}

// ---------------------------------------------------------------------------------------------
// The repair job as the window sees it: validation, the relay of reports, the hand-backs.

namespace {

// "[HH:MM:SS] message" and a line break, with the local time of the calling thread.
QString log_line(const QString& message) {
  // The time is taken when the message is logged, not when the queued line is shown.
  return QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
         QStringLiteral("] ") + message + QLatin1Char('\n');
}

// Queues a task for the window; a window destroyed before it runs drops it.
void post_to_window(const QPointer<NorvanteRepairApp>& window,
                    std::function<void(NorvanteRepairApp&)> task) {
  // The pointer is copied into the task and tested when the task runs, on the UI thread, so the
  // window cannot be destroyed between the test and the use.
  post_to_ui_thread([window, task = std::move(task)] {
    if (window) task(*window);
  });
}

// A report's words with its figures blanked: "Reparación profunda: # de # MB analizados...".
QString report_kind(const QString& message) {
  // A number with its separators counts as one figure: both "120" and "1,5" become "#". Two
  // reports of the same step then compare as equal although their counts have moved on.
  static const QRegularExpression figures(QStringLiteral(R"(\d+([.,]\d+)*)"));
  QString kind = message;
  kind.replace(figures, QStringLiteral("#"));
  return kind;
}

}  // namespace

namespace gui_detail {
// The texts of the repair button in its three states: ready, running, and cancelled but not yet
// ended. They are UTF-8 and go through fromUtf8, as fromLatin1 would garble the symbols.
const char REPAIR_BUTTON_TEXT[] = "⚡ REPARAR VIDEO";
const char CANCEL_BUTTON_TEXT[] = "⏹ Cancelar";
const char CANCELLING_BUTTON_TEXT[] = "⏹ Cancelando...";
const char REFERENCE_OPTIONAL_PLACEHOLDER[] =
    "Opcional con reparación profunda si el video guarda sus propios ajustes";
const char REFERENCE_FIELD_TOOLTIP[] =
    "Un video sano grabado con la misma cámara y los mismos ajustes. Con la reparación profunda "
    "puede quedar vacío si el video dañado guarda sus propios ajustes: su bloque 'moov' o el "
    "segmento de inicialización de una grabación fragmentada, H.264/H.265 con sus parámetros "
    "delante de cada fotograma clave (avc3, hev1), o imágenes JPEG/ProRes. Un video avc1/hvc1 "
    "que perdió su 'moov' necesita la referencia.";
}  // namespace gui_detail

// Asks about the workers of the whole process and not just this window's, since a worker can
// outlive its window.
bool NorvanteRepairApp::repair_worker_running() {
  return RepairWorker::any_running();
}

bool NorvanteRepairApp::wait_for_repair_workers(std::chrono::milliseconds limit) {
  return RepairWorker::wait_for_all(limit);
}

// Queued and not written directly, so lines appear in the order they were logged, and behind
// window tasks queued earlier.
void NorvanteRepairApp::log_message(const QString& message) {
  post_to_window(this,
                 [line = log_line(message)](NorvanteRepairApp& app) { app._append_log(line); });
}

// Hands a report to _show_report on the UI thread. A negative percentage means the report carries
// none, and the bar stays where it is.
void NorvanteRepairApp::update_progress(const QString& message, double percent) {
  post_to_window(
      this, [message, percent](NorvanteRepairApp& app) { app._show_report(message, percent); });
}

// Shows each report in the status line but logs only some, so that a long step does not flood the
// console. A report is logged when its wording differs from the last one's, figures aside, or when
// the progress has moved on by kConsoleStepPercent since the last logged value.
void NorvanteRepairApp::_show_report(const QString& report, double percent) {
  const QString message = window_figures(report);
  lbl_status->setText(QStringLiteral("Estado: ") + message);
  if (percent >= 0) set_progress(percent);
  const QString kind = report_kind(message);
  // Compared with the previous report, logged or not; last_report_kind_ is then updated for the
  // next one.
  const bool repeats_the_step = kind == last_report_kind_;
  last_report_kind_ = kind;
  // A report without a percentage, or one before any value was logged, is not held back.
  if (repeats_the_step && percent >= 0 && last_logged_percent_ >= 0 &&
      percent < last_logged_percent_ + kConsoleStepPercent)
    return;
  // Only a logged report moves the mark. If the mark moved with each one, many small steps would
  // keep pushing the next line away and nothing would be logged.
  if (percent >= 0) last_logged_percent_ = percent;
  // Posted from inside this task, so the line lands behind every task queued before it.
  log_message(message);
}

void NorvanteRepairApp::_append_log(const QString& text) {
  QTextCharFormat line_format;
  line_format.setForeground(QColor(0xa6, 0xe3, 0xa1));  // #a6e3a1
  // A cursor of its own, so that the text the user has selected in the console stays selected.
  QTextCursor end(log_text->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text, line_format);
  QScrollBar* scroll = log_text->verticalScrollBar();
  // Follows the newest line; the range has already grown with the inserted text.
  scroll->setValue(scroll->maximum());
}

// The start of a repair, from the button or from Enter in a field. It runs the checks that need no
// question first, then asks about replacing a file, and starts the worker last; each step that
// fails returns with nothing started.
void NorvanteRepairApp::start_repair_thread() {
  if (repair_running()) return;  // one repair at a time
  if (batch_mode()) {
    _start_batch();
    return;
  }
  const QString damaged = entry_corrupt->text().trimmed();
  const QString reference = entry_ref->text().trimmed();
  const QString output = entry_out->text().trimmed();
  // A folder as reference, with the automatic choice: the best fit among its recordings.
  const bool choose_reference = chk_auto_ref->isChecked() && QFileInfo(reference).isDir();
  // The first problem found is shown and ends the attempt; an empty text means there is none.
  if (const QString problem = _path_problem(damaged, reference, output, choose_reference);
      !problem.isEmpty()) {
    services_->show_error(this, QStringLiteral("Error de entrada"), problem);
    return;
  }
  // The job is a copy of the fields as they are now, so editing them during the repair does not
  // change it.
  RepairJob job;
  job.corrupt_path = damaged.toStdString();
  job.reference_path = reference.toStdString();
  job.output_path = output.toStdString();
  job.deep_repair = chk_deep_repair->isChecked();
  if (choose_reference) {
    try {
      // Reading the folder can throw; the failure is shown in the same box as a wrong path.
      job.reference_candidates = collect_candidates({job.reference_path});
    } catch (const std::exception& error) {
      services_->show_error(this, QStringLiteral("Error de entrada"),
                            QString::fromStdString(messages::describe_failure_in_spanish(error)));
      return;
    }
    // Nothing to choose from: reported here, where the folder can be named.
    if (job.reference_candidates.empty()) {
      services_->show_error(
          this, QStringLiteral("Error de entrada"),
          QStringLiteral("La carpeta de referencia no contiene videos MP4/MOV:\n\n%1")
              .arg(reference));
      return;
    }
  }
  if (!_confirm_replacing(job)) return;
  _start_worker(job);
}

// Returns the words for the first problem among the damaged file, the reference and the output, or
// an empty string when there is none. reference_is_candidates skips the check of the reference as
// a file, because a folder has been given for the automatic choice.
QString NorvanteRepairApp::_path_problem(const QString& damaged, const QString& reference,
                                         const QString& output,
                                         bool reference_is_candidates) const {
  // An input: missing, a folder, or a file that cannot be read.
  const auto input_problem = [](const QString& path, const QString& empty, const QString& what) {
    if (path.isEmpty()) return empty;
    const QFileInfo info(path);
    if (!info.exists()) return QStringLiteral("No se encontró el %1:\n\n%2").arg(what, path);
    if (info.isDir())
      return QStringLiteral("El %1 indicado es una carpeta, no un archivo:\n\n%2").arg(what, path);
    QFile file(path);
    char first = 0;
    // Reads one byte as well as opening the file, to catch a file that opens but cannot be read.
    // An empty file passes here, since read gives 0 at the end of a file and a negative value only
    // on failure.
    if (!file.open(QIODevice::ReadOnly) || file.read(&first, 1) < 0)
      return QStringLiteral("No se puede leer el %1 (compruebe sus permisos):\n\n%2")
          .arg(what, path);
    return QString();
  };
  QString problem = input_problem(
      damaged, QStringLiteral("Por favor seleccione un archivo de video corrupto válido."),
      QStringLiteral("video corrupto"));
  // Deep repair may do without a reference, from the damaged file's own settings.
  const bool no_reference = reference.isEmpty() && chk_deep_repair->isChecked();
  if (problem.isEmpty() && !reference_is_candidates && !no_reference)
    problem = input_problem(
        reference, QStringLiteral("Por favor seleccione un archivo de video de referencia válido."),
        QStringLiteral("video de referencia"));
  if (!problem.isEmpty()) return problem;
  if (output.isEmpty())
    return QStringLiteral("Por favor especifique la ruta para guardar el video reparado.");
  const QFileInfo out(output);
  // A folder is turned down with a hint to add the name, the likely slip after picking a folder
  // for a single file.
  if (out.isDir())
    return QStringLiteral(
               "La ruta de salida es una carpeta. Indique también el nombre del video "
               "reparado:\n\n%1")
        .arg(output);
  // The engine refuses it too, but only after the question whether to replace it.
  std::error_code error;
  // equivalent compares the files themselves, so a link or another spelling of the same path is
  // recognised too. When the comparison fails, for example because the output does not exist yet,
  // the two count as different.
  if (std::filesystem::equivalent(output.toStdString(), reference.toStdString(), error) && !error)
    return QString::fromStdString(messages::error_text(
        ErrorCode::kOutputIsReference, ErrorFigures::of_path(output.toStdString())));
  const QString folder = out.absolutePath();
  if (!QFileInfo(folder).isDir())
    return QStringLiteral("No existe la carpeta de destino:\n\n%1").arg(folder);
  // Tried here so that a write-protected destination shows before a long repair and not at its
  // end.
  if (!folder_accepts_files(folder))
    return QStringLiteral(
               "No se puede escribir en la carpeta de destino (¿tarjeta protegida contra "
               "escritura o carpeta de solo lectura?):\n\n%1")
        .arg(folder);
  return QString();
}

// True means the repair may go ahead: the output is not there yet, or the user agreed to lose what
// is. It comes after the checks, so nobody is asked about a repair that could not start anyway.
bool NorvanteRepairApp::_confirm_replacing(const RepairJob& job) {
  const QString output = QString::fromStdString(job.output_path);
  if (!QFileInfo::exists(output)) return true;
  std::error_code error;
  // Writing over the damaged file loses the only source for another attempt, so it gets a question
  // of its own with that warning. If the comparison fails, the ordinary question below is asked.
  const bool is_damaged = std::filesystem::equivalent(job.output_path, job.corrupt_path, error);
  if (is_damaged && !error) {
    return services_->ask_yes_no(
        this, QStringLiteral("Reemplazar el video corrupto"),
        QStringLiteral("La ruta de salida es el mismo video corrupto:\n\n%1\n\nSi continúa, el "
                       "original dañado se perderá para siempre y no se podrá intentar ninguna "
                       "otra reparación (tampoco la reparación profunda).\n\n¿Desea reemplazar "
                       "el video corrupto de todos modos?")
            .arg(output));
  }
  return services_->ask_yes_no(this, QStringLiteral("Reemplazar archivo"),
                               QStringLiteral("Ya existe un archivo en la ruta de salida:\n\n%1\n\n"
                                              "¿Desea reemplazarlo?")
                                   .arg(output));
}

// Starts the worker for one checked and confirmed job. The job is kept in last_job_, so that a
// deep repair offered afterwards repeats it with the same paths.
void NorvanteRepairApp::_start_worker(const RepairJob& job) {
  last_job_ = job;
  std::error_code error;
  // When the repair writes over the damaged file, the original is no longer there to repeat from,
  // and _on_repair_success uses this to leave out the offer of a deep repair.
  last_job_replaces_damaged_ =
      std::filesystem::equivalent(job.output_path, job.corrupt_path, error) && !error;
  // From here until the hand-back the button cancels this repair instead of starting one.
  running_ = new RepairWorker(repair_runner, job, this);
  // Connected before start(), so that no report or hand-back can come before someone listens. Of
  // the last three signals, each has its own end of the repair to report.
  connect(running_, &RepairWorker::reported, this, &NorvanteRepairApp::_show_report);
  connect(running_, &RepairWorker::succeeded, this, &NorvanteRepairApp::_on_repair_success);
  connect(running_, &RepairWorker::failed, this, &NorvanteRepairApp::_on_repair_error);
  connect(running_, &RepairWorker::stopped, this, &NorvanteRepairApp::_on_repair_cancelled);
  connect(
      running_, &RepairWorker::reference_chosen, this,
      [this](const QString& reference, const QString& reason) {
        // Nothing is logged when the repair went on without a reference.
        if (!reference.isEmpty())
          log_message(
              QStringLiteral("Referencia elegida: %1 (%2)").arg(reference, window_figures(reason)));
      });
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCEL_BUTTON_TEXT));
  set_progress(0.0);
  // Forgets the previous repair's reports, so the first one of this repair is logged, whatever its
  // wording and percentage.
  last_report_kind_.clear();
  last_logged_percent_ = -1.0;
  running_->start();
}

void NorvanteRepairApp::_on_diagnose_button() {
  // The token doubles as the sign that a diagnosis is running; it is cleared when the diagnosis
  // hands back.
  if (diagnosis_cancel_) return;
  const QString damaged = entry_corrupt->text().trimmed();
  if (damaged.isEmpty()) {
    services_->show_error(this, QStringLiteral("Diagnóstico"),
                          QStringLiteral("Elija primero el video dañado que desea diagnosticar."));
    return;
  }
  // A diagnosis is of one file: several, or a folder, make a batch.
  const QStringList damaged_paths = split_path_list(damaged);
  // The field may hold one path in quotes, so the split path is used and not the raw text.
  if (damaged_paths.size() != 1 || QFileInfo(damaged_paths.first()).isDir()) {
    services_->show_error(
        this, QStringLiteral("Diagnóstico"),
        QStringLiteral("El diagnóstico es de un solo video: elija un solo archivo dañado."));
    return;
  }
  DiagnosisRequest request;
  request.damaged_path = damaged_paths.first().toStdString();
  request.reference_path = entry_ref->text().trimmed().toStdString();
  request.deep_repair = chk_deep_repair->isChecked();
  // Shared with the worker, so that the destructor can cancel a diagnosis that outlives the
  // window.
  diagnosis_cancel_ = std::make_shared<CancelToken>();
  btn_diagnose->setEnabled(false);
  btn_diagnose->setText(QStringLiteral("Diagnosticando..."));
  // Runs on the UI thread in either case. The token and the button are restored before any dialog
  // is opened, so that a new diagnosis can be started whatever the outcome.
  const auto finished = [this](bool ok, const QString& text) {
    diagnosis_cancel_.reset();
    btn_diagnose->setText(QStringLiteral("Diagnosticar"));
    btn_diagnose->setEnabled(true);
    if (!ok) {
      services_->show_error(this, QStringLiteral("Error"), text);
      return;
    }
    (new DiagnosisDialog(text, this))->show();
  };
  // No thread was started, so no hand-back will come; finished is called here to free the button
  // and show the failure.
  if (!start_diagnosis(this, request, diagnosis_cancel_, finished))
    finished(false, QStringLiteral("No se pudo iniciar el diagnóstico."));
}

// The one button starts or cancels, depending on whether a repair runs; its text is changed along
// with that state.
void NorvanteRepairApp::_on_repair_button() {
  if (repair_running()) {
    cancel_repair();
  } else {
    start_repair_thread();
  }
}

void NorvanteRepairApp::cancel_repair() {
  // Does nothing without a worker or after a first cancel, so it can be called from the button,
  // Escape, closing and launch_gui alike. In a batch, running_ is the worker of the current file.
  if (!running_ || running_->cancel_requested()) return;
  running_->cancel();
  // Until the worker has ended the button can do nothing more.
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCELLING_BUTTON_TEXT));
  // _end_running_repair enables it again once the worker has handed back.
  btn_repair->setEnabled(false);
}

// The common end of a repair, whatever its outcome, and of a batch: lets the worker go, frees the
// button, withdraws an open question and carries out a closing that was put off.
void NorvanteRepairApp::_end_running_repair() {
  if (running_) {
    // Disconnected first, so that nothing the old worker may still send reaches the window during
    // a later repair. deleteLater is used because this runs inside a signal of the worker itself,
    // which must not be deleted before that returns. A batch has already done this in
    // _end_batch_file and comes here with a null pointer.
    running_->disconnect(this);
    running_->deleteLater();
    running_ = nullptr;
  }
  btn_repair->setText(QString::fromUtf8(gui_detail::REPAIR_BUTTON_TEXT));
  btn_repair->setEnabled(true);
  // A question about this repair (cancel it? close?) has no more object.
  services_->dismiss_question();
  // Closing was put off until the worker had ended: now it goes ahead, after this hand-back.
  if (close_when_idle_) QTimer::singleShot(0, this, [this] { close(); });
}

void NorvanteRepairApp::_on_repair_success(const RepairReport& report,
                                           const std::optional<RecoveredShare>& share) {
  const bool closing = close_when_idle_;
  _end_running_repair();
  // The last report may have stopped short of 100.
  set_progress(100.0);
  if (closing) return;  // the window is closing: no dialog for a repair that beat its cancel
  // The offer of a deep repair is made only when this repair was not one already and the damaged
  // file is still there. The connection below carries out the request.
  auto* dialog = new ResultDialog(
      report, share, !last_job_.deep_repair && !last_job_replaces_damaged_, services_, this);
  connect(dialog, &ResultDialog::deep_repair_requested, this,
          &NorvanteRepairApp::_repeat_with_deep_repair);
  dialog->show();
}

// Repeats the last job as deep repair, taking the paths from last_job_ and not from the fields,
// which may have been edited since.
void NorvanteRepairApp::_repeat_with_deep_repair() {
  if (repair_running()) return;
  RepairJob job = last_job_;
  job.deep_repair = true;
  // The first repair has left a file at the output, so the question whether to replace it usually
  // comes up here.
  if (!_confirm_replacing(job)) return;
  // Keeps the option in step with the repair that is actually running.
  chk_deep_repair->setChecked(true);
  _start_worker(job);
}

void NorvanteRepairApp::_on_repair_cancelled() {
  const QString cancelled =
      QString::fromStdString(messages::error_text(ErrorCode::kCancelled, ErrorFigures{}));
  // Ends the repair before the texts are set, so the button is ready again when the status says it
  // was cancelled.
  _end_running_repair();
  lbl_status->setText(QStringLiteral("Estado: ") + cancelled);
  set_progress(0.0);
  log_message(cancelled);
}

void NorvanteRepairApp::_on_repair_error(const QString& err_msg) {
  const bool closing = close_when_idle_;
  _end_running_repair();
  lbl_status->setText(QStringLiteral("Estado: Error durante la reparación."));
  // Logged even when the window is closing and the box below is left out.
  log_message(QStringLiteral("ERROR CRÍTICO: ") + err_msg);
  if (closing) return;  // the window is closing: no box
  services_->show_error(this, QStringLiteral("Error de Reparación"),
                        QStringLiteral("No se pudo completar la reparación:\n\n") + err_msg);
}

// ---------------------------------------------------------------------------------------------
// Many files: one repair after another, each on the repair job's worker; a file that fails does
// not stop the others, and cancelling stops the running one and leaves the rest undone.

QString NorvanteRepairApp::_batch_problem(const QStringList& inputs, const QString& reference,
                                          const QString& output) const {
  // The counterpart of _path_problem for several files. Inputs are tested only for being there,
  // since a folder is allowed among them.
  for (const QString& input : inputs)
    if (!QFileInfo::exists(input))
      return QStringLiteral("No se encontró el video corrupto:\n\n%1").arg(input);
  const bool choose = chk_auto_ref->isChecked();
  // Deep repair may do without a reference: each file from its own settings.
  const bool no_reference = reference.isEmpty() && chk_deep_repair->isChecked();
  // Three cases: one reference for all files, which must be an existing file; the automatic
  // choice, where the field may be empty and the healthy videos among the inputs serve; and deep
  // repair without a reference. The last two only need a path that exists, if one is given.
  if (!choose && !no_reference) {
    if (reference.isEmpty())
      return QStringLiteral("Por favor seleccione un archivo de video de referencia válido.");
    const QFileInfo info(reference);
    if (!info.exists())
      return QStringLiteral("No se encontró el video de referencia:\n\n%1").arg(reference);
    if (info.isDir())
      return QStringLiteral(
                 "El video de referencia indicado es una carpeta, no un archivo:\n\n%1\n\nMarque "
                 "la elección automática para elegir entre sus videos.")
          .arg(reference);
  } else if (!reference.isEmpty() && !QFileInfo::exists(reference)) {
    return QStringLiteral("No se encontró la carpeta de referencia:\n\n%1").arg(reference);
  }
  if (output.isEmpty())
    return QStringLiteral("Por favor especifique la carpeta donde guardar los videos reparados.");
  const QFileInfo out(output);
  if (out.exists() && !out.isDir())
    return QStringLiteral("La ruta de salida no es una carpeta:\n\n%1").arg(output);
  // The folder is made where missing, inside a folder that is there.
  QString existing = out.absoluteFilePath();
  // Climbs to the nearest folder that exists, which is the one that must accept the new ones: for
  // /v/a/b with only /v there, it goes from /v/a/b to /v/a to /v.
  while (!QFileInfo(existing).isDir()) {
    const QString parent = QFileInfo(existing).absolutePath();
    // At the root the parent is the root itself, and without this the loop would not end.
    if (parent == existing) break;
    existing = parent;
  }
  if (!folder_accepts_files(existing))
    return QStringLiteral(
               "No se puede escribir en la carpeta de destino (¿tarjeta protegida contra "
               "escritura o carpeta de solo lectura?):\n\n%1")
        .arg(existing);
  return QString();
}

// Checks the fields, plans the batch and sets up its list, then starts the first file. Nothing of
// an earlier batch is touched until all checks have passed, so a refused start leaves its list as
// it was.
void NorvanteRepairApp::_start_batch() {
  const QStringList inputs = split_path_list(entry_corrupt->text());
  const QString reference = entry_ref->text().trimmed();
  const QString output = QFileInfo(entry_out->text().trimmed()).absoluteFilePath();
  // The check gets the field's own text and not the absolute path, so that an empty field is seen
  // as empty.
  if (const QString problem = _batch_problem(inputs, reference, entry_out->text().trimmed());
      !problem.isEmpty()) {
    services_->show_error(this, QStringLiteral("Error de entrada"), problem);
    return;
  }
  std::vector<std::string> damaged;
  for (const QString& input : inputs)
    damaged.push_back(input.toStdString());
  // Holds one path or none; plan_batch sorts it into a given reference or candidates to choose
  // from.
  std::vector<std::string> references;
  if (!reference.isEmpty()) references.push_back(reference.toStdString());
  BatchPlan plan;
  try {
    plan = plan_batch(damaged, references, output.toStdString());
  } catch (const std::exception& error) {
    services_->show_error(this, QStringLiteral("Error de entrada"),
                          QString::fromStdString(messages::describe_failure_in_spanish(error)));
    return;
  }
  if (plan.items.empty()) {
    services_->show_error(this, QStringLiteral("Error de entrada"),
                          QStringLiteral("No hay ningún video MP4/MOV dañado que reparar entre "
                                         "los elegidos."));
    return;
  }
  // No single reference and no candidate: only deep repair can go on, from each file's own
  // settings.
  if (!plan.given && plan.candidates.empty() && !chk_deep_repair->isChecked()) {
    services_->show_error(this, QStringLiteral("Error de entrada"),
                          QStringLiteral("No hay ningún video sano que sirva de referencia: "
                                         "indique un video de referencia o una carpeta de videos "
                                         "sanos."));
    return;
  }
  // Made after all other checks, so a batch that is refused leaves no empty folder behind. A
  // folder that is already there counts as success.
  if (!QDir().mkpath(output)) {
    services_->show_error(
        this, QStringLiteral("Error de entrada"),
        QStringLiteral("No se pudo crear la carpeta de destino:\n\n%1").arg(output));
    return;
  }
  batch_plan_ = std::move(plan);
  batch_output_folder_ = output;
  // Fixed for the whole batch; changing the option while it runs has no effect on the files still
  // waiting.
  batch_deep_ = chk_deep_repair->isChecked();
  // batch_ and the list are emptied and filled together, because _show_batch_row uses one index
  // for both.
  batch_.clear();
  list_batch->clear();
  for (const BatchItem& item : batch_plan_.items) {
    BatchFileResult result;
    result.item = item;
    if (batch_plan_.given) result.reference = QString::fromStdString(*batch_plan_.given);
    batch_.push_back(std::move(result));
    auto* row = new QTreeWidgetItem(list_batch);
    row->setText(0, QFileInfo(QString::fromStdString(item.input)).fileName());
    row->setToolTip(0, QString::fromStdString(item.input));
  }
  for (std::size_t i = 0; i < batch_.size(); ++i)
    _show_batch_row(i, QString());
  // Keeps the list in view and marks the batch as running, also between two files, when there is
  // no worker.
  batch_running_ = true;
  batch_current_ = 0;
  list_batch->setVisible(true);
  for (const std::string& healthy : batch_plan_.healthy_inputs)
    log_message(QStringLiteral("Referencia candidata: %1").arg(QString::fromStdString(healthy)));
  log_message(QStringLiteral("Reparando %1 videos en %2...").arg(batch_.size()).arg(output));
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCEL_BUTTON_TEXT));
  set_progress(0.0);
  _start_next_batch_file();
}

// Writes one file's result to its row: progress, verdict and reference. progress is shown as
// given, and an empty text clears the column.
void NorvanteRepairApp::_show_batch_row(std::size_t index, const QString& progress) {
  QTreeWidgetItem* row = list_batch->topLevelItem(static_cast<int>(index));
  if (!row) return;
  const BatchFileResult& result = batch_[index];
  row->setText(1, progress);
  const QString verdict = batch_verdict(result);
  row->setText(2, verdict);
  row->setToolTip(2, verdict);
  // A file that deep repair took on without a reference.
  const bool without_reference = result.reference.isEmpty() && batch_deep_ &&
                                 result.outcome != BatchFileResult::Outcome::kWaiting &&
                                 result.outcome != BatchFileResult::Outcome::kSkipped;
  // "ninguna" appears only once deep repair has taken the file on without a reference; a file that
  // waits or was skipped shows an empty cell.
  row->setText(
      3, without_reference ? QStringLiteral("ninguna") : QFileInfo(result.reference).fileName());
  // The cell has the bare file name; the full path, and the reason for the choice when there is
  // one, are in the tooltip.
  row->setToolTip(3, result.reference_reason.isEmpty()
                         ? result.reference
                         : result.reference + QStringLiteral(": ") + result.reference_reason);
}

// Goes on from batch_current_, passes over files whose output is in the way, starts one worker and
// returns. The worker's end calls _end_batch_file, which moves on and calls this again, so at most
// one repair runs at a time. When no file is left, the batch is closed.
void NorvanteRepairApp::_start_next_batch_file() {
  using Outcome = BatchFileResult::Outcome;
  for (; batch_current_ < batch_.size(); ++batch_current_) {
    BatchFileResult& result = batch_[batch_current_];
    // Nothing that is there is replaced.
    const OutputConflict conflict = output_conflict(result.item);
    // Tested right before each file and not just when planning, so an output that has appeared
    // since is respected too.
    if (conflict != OutputConflict::kNone) {
      result.outcome = Outcome::kSkipped;
      result.message = conflict == OutputConflict::kOutputIsInput
                           ? QStringLiteral("la salida reemplazaría al video corrupto")
                           : QStringLiteral("ya existe en la carpeta de salida y no se reemplaza");
      _show_batch_row(batch_current_, QString());
      // The path and the verdict are put in by one arg call with two arguments. A "%4" within a
      // file name is then plain text and not taken for the next place to fill.
      log_message(QStringLiteral("(%1/%2) %3: %4")
                      .arg(batch_current_ + 1)
                      .arg(batch_.size())
                      .arg(QString::fromStdString(result.item.input), batch_verdict(result)));
      continue;
    }
    std::error_code error;
    // Made just before the repair that needs it, so skipped files leave no empty folder.
    std::filesystem::create_directories(std::filesystem::path(result.item.output).parent_path(),
                                        error);
    RepairJob job;
    job.corrupt_path = result.item.input;
    job.output_path = result.item.output;
    job.deep_repair = batch_deep_;
    // One given reference serves for all files; otherwise the worker gets the candidates and
    // reports its choice through reference_chosen.
    if (batch_plan_.given) {
      job.reference_path = *batch_plan_.given;
    } else {
      job.reference_candidates = batch_plan_.candidates;
    }
    result.outcome = Outcome::kRunning;
    _show_batch_row(batch_current_, QStringLiteral("0 %"));
    running_ = new RepairWorker(repair_runner, job, this);
    connect(running_, &RepairWorker::reported, this, &NorvanteRepairApp::_on_batch_report);
    connect(running_, &RepairWorker::reference_chosen, this,
            &NorvanteRepairApp::_on_batch_reference);
    connect(running_, &RepairWorker::succeeded, this,
            [this](const RepairReport& report, const std::optional<RecoveredShare>& share) {
              // Stored before _end_batch_file, which builds the verdict from this entry and then
              // moves batch_current_ on to the next file.
              batch_[batch_current_].report = report;
              batch_[batch_current_].share = share;
              _end_batch_file(Outcome::kRepaired, QString());
            });
    connect(running_, &RepairWorker::failed, this,
            [this](const QString& message) { _end_batch_file(Outcome::kFailed, message); });
    connect(running_, &RepairWorker::stopped, this,
            [this] { _end_batch_file(Outcome::kCancelled, QString()); });
    running_->start();
    // Back to the event loop; one of the three signals above takes the batch further.
    return;
  }
  // Reached when the last file has ended or when the remaining ones were all skipped.
  _finish_batch();
}

void NorvanteRepairApp::_on_batch_report(const QString& message, double percent) {
  // Past the end there is no file the report could belong to.
  if (batch_current_ >= batch_.size()) return;
  const QString name =
      QFileInfo(QString::fromStdString(batch_[batch_current_].item.input)).fileName();
  lbl_status->setText(QStringLiteral("Estado: (%1/%2) %3: %4")
                          .arg(batch_current_ + 1)
                          .arg(batch_.size())
                          .arg(name, window_figures(message)));
  // A report without a percentage changes the status line only.
  if (percent < 0) return;
  const double clamped = std::clamp(percent, 0.0, 100.0);
  _show_batch_row(batch_current_, QStringLiteral("%1 %").arg(std::lround(clamped)));
  // The bar covers the whole batch, with the same share for each file: the second of four files at
  // 50 % gives (1 + 0.5) * 100 / 4 = 37.5 %.
  set_progress((static_cast<double>(batch_current_) + clamped / 100.0) * 100.0 /
               static_cast<double>(batch_.size()));
}

// Notes which reference the worker chose for the current file and why. An empty reference with a
// reason is kept too; the log line at the file's end then states that reason.
void NorvanteRepairApp::_on_batch_reference(const QString& reference, const QString& reason) {
  if (batch_current_ >= batch_.size()) return;
  BatchFileResult& result = batch_[batch_current_];
  result.reference = reference;
  result.reference_reason = window_figures(reason);
  // Passes the progress text the row already shows, since the call would otherwise clear it.
  _show_batch_row(batch_current_,
                  list_batch->topLevelItem(static_cast<int>(batch_current_))->text(1));
}

// Ends one file of the batch, whatever its outcome: releases the worker, records and logs the
// result, then starts the next file, or closes the batch when it was cancelled.
void NorvanteRepairApp::_end_batch_file(BatchFileResult::Outcome outcome, const QString& message) {
  using Outcome = BatchFileResult::Outcome;
  // Released here and not through _end_running_repair, which would also reset the button and carry
  // out a pending close between two files.
  if (running_) {
    running_->disconnect(this);
    running_->deleteLater();
    running_ = nullptr;
  }
  BatchFileResult& result = batch_[batch_current_];
  result.outcome = outcome;
  result.message = message;
  // Only a repaired file shows 100 %; for the others the progress is cleared and the verdict says
  // why.
  _show_batch_row(batch_current_,
                  outcome == Outcome::kRepaired ? QStringLiteral("100 %") : QString());
  QString line = QStringLiteral("(%1/%2) %3: %4")
                     .arg(batch_current_ + 1)
                     .arg(batch_.size())
                     .arg(QString::fromStdString(result.item.input), batch_verdict(result));
  if (outcome == Outcome::kRepaired)
    line += QStringLiteral(" -> ") + QString::fromStdString(result.item.output);
  // States the missing reference with its reason where one was given. A cancelled file is left
  // out, as its reference may simply not have been chosen yet.
  if (result.reference.isEmpty() && batch_deep_ && outcome != Outcome::kCancelled)
    line += result.reference_reason.isEmpty()
                ? QStringLiteral("; sin referencia")
                : QStringLiteral("; sin referencia (%1)").arg(result.reference_reason);
  else if (!result.reference_reason.isEmpty())
    line += QStringLiteral("; referencia %1: %2").arg(result.reference, result.reference_reason);
  log_message(line);
  if (outcome == Outcome::kCancelled) {
    // The rest is not started.
    for (std::size_t i = batch_current_ + 1; i < batch_.size(); ++i) {
      batch_[i].outcome = Outcome::kCancelled;
      _show_batch_row(i, QString());
    }
    // Moved past the end, so that _on_batch_report and _on_batch_reference find no current file
    // any more.
    batch_current_ = batch_.size();
    _finish_batch();
    return;
  }
  ++batch_current_;
  // Counts this file as done in full, also when it failed: after the first of four the bar stands
  // at 25 %.
  set_progress(static_cast<double>(batch_current_) * 100.0 / static_cast<double>(batch_.size()));
  _start_next_batch_file();
}

// Closes the batch: puts the window back into its idle state, sums up the outcomes in the status
// line and the log, and opens the list of results unless the window is closing.
void NorvanteRepairApp::_finish_batch() {
  using Outcome = BatchFileResult::Outcome;
  const bool closing = close_when_idle_;
  // Cleared before _update_batch_mode below, which hides the list when the fields no longer
  // describe a batch.
  batch_running_ = false;
  _end_running_repair();
  // One counter for each outcome, indexed by its value; an outcome added to the enum needs a
  // larger array.
  std::size_t counts[6] = {};
  for (const BatchFileResult& result : batch_)
    ++counts[static_cast<int>(result.outcome)];
  QString summary = QStringLiteral(
                        "Lote terminado: %1 de %2 videos reparados, %3 con error, %4 "
                        "omitidos")
                        .arg(counts[static_cast<int>(Outcome::kRepaired)])
                        .arg(batch_.size())
                        .arg(counts[static_cast<int>(Outcome::kFailed)])
                        .arg(counts[static_cast<int>(Outcome::kSkipped)]);
  if (const std::size_t cancelled = counts[static_cast<int>(Outcome::kCancelled)]; cancelled > 0)
    summary += QStringLiteral(", %1 cancelados").arg(cancelled);
  summary += QLatin1Char('.');
  // After a cancel the bar stays where the work stopped; otherwise it is filled, also when the
  // last files were skipped.
  if (counts[static_cast<int>(Outcome::kCancelled)] == 0) set_progress(100.0);
  lbl_status->setText(QStringLiteral("Estado: ") + summary);
  log_message(summary);
  _update_batch_mode();
  if (closing) return;  // the window is closing: no dialog
  auto* dialog = new BatchResultDialog(batch_, batch_output_folder_, services_, this);
  dialog->show();
}

}  // namespace norvante
