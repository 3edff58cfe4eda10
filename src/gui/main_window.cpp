// The main window: palette, named styles, layout, the three file dialogs, the keyboard's way
// through it, dropped files, closing during a repair, and launch_gui.
#include "gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "gui/result_dialog.h"
#include "gui/style.h"
#include "gui/widgets.h"
#include "repair/errors.h"
#include "repair/messages.h"

// Registers the resources of the static library (the icon, the tick); Qt's macro must be used
// outside any namespace.
static void init_norvante_resources() {
  Q_INIT_RESOURCE(norvante);
}

namespace norvante {

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::plain_row;
using gui_detail::set_named_style;

constexpr int kWindowWidth = 840;
constexpr int kWindowHeight = 740;
constexpr int kMinWindowWidth = 800;
constexpr int kMinWindowHeight = 680;
constexpr int kBlockSideMargin = 24;
constexpr int kCardRowSideMargin = 16;
constexpr int kPathLabelChars = 28;
// The bar holds integers: tenths of a per cent keep the reported value's movement visible.
constexpr int kProgressSteps = 1000;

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
  block->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QStringList video_open_filters() {
  // "*" and not "*.*": on this platform "*.*" would hide the files without an extension.
  return {QStringLiteral("Archivos MP4/MOV (*.mp4 *.mov *.3gp)"),
          QStringLiteral("Todos los archivos (*)")};
}

QStringList video_save_filters() {
  return {QStringLiteral("Video MP4 (*.mp4)"), QStringLiteral("Video MOV (*.mov)"),
          QStringLiteral("Todos los archivos (*)")};
}

class QtDesktopServices final : public DesktopServices {
 public:
  void show_error(QWidget* parent, const QString& title, const QString& text) override {
    QMessageBox::critical(parent, title, text);
  }

  QString get_open_file_name(QWidget* parent, const QString& title,
                             const QStringList& filters) override {
    return QFileDialog::getOpenFileName(parent, title, QString(),
                                        filters.join(QStringLiteral(";;")));
  }

  QString get_save_file_name(QWidget* parent, const QString& title, const QStringList& filters,
                             const QString& default_suffix) override {
    QFileDialog dialog(parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    QString suffix = default_suffix;
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);  // Qt wants it without the dot
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
  }

  void open_url(const QUrl& url) override { QDesktopServices::openUrl(url); }

  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
    // No is the default, so that a stray Enter keeps the repair running.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  }
};

// How long launch_gui waits for a repair still running when the window has closed.
constexpr std::chrono::milliseconds kExitWaitLimit{5000};

bool is_enter(const QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
QString propose_output_path(const QString& corrupt_path) {
  const qsizetype separator = std::max(corrupt_path.lastIndexOf(QLatin1Char('/')),
                                       corrupt_path.lastIndexOf(QLatin1Char('\\')));
  const qsizetype name_start = separator + 1;
  const qsizetype dot = corrupt_path.lastIndexOf(QLatin1Char('.'));
  bool has_extension = false;
  if (dot > name_start) {
    // Dots leading the name do not start an extension: something else must stand before the dot.
    for (qsizetype i = name_start; i < dot && !has_extension; ++i)
      has_extension = corrupt_path[i] != QLatin1Char('.');
  }
  if (!has_extension) return corrupt_path + QStringLiteral("_reparado.mp4");
  return corrupt_path.left(dot) + QStringLiteral("_reparado") + corrupt_path.mid(dot);
}

std::shared_ptr<DesktopServices> qt_desktop_services() {
  return std::make_shared<QtDesktopServices>();
}

bool install_spanish_qt_translation(QTranslator& translator) {
  if (!translator.load(QLocale(QLocale::Spanish), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  return QCoreApplication::installTranslator(&translator);
}

QIcon application_icon() {
  init_norvante_resources();
  return QIcon(QStringLiteral(":/norvante/norvante.svg"));
}

QStringList dropped_local_paths(const QMimeData& data) {
  QList<QUrl> urls = data.urls();
  if (urls.isEmpty() && data.hasText()) {
    // Some file managers give the addresses as plain text, one per line, with their blanks and
    // accents as they are or percent-encoded.
    for (const QString& line : data.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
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

  bg_color = QStringLiteral("#1e1e2e");
  card_bg = QStringLiteral("#252538");
  accent_color = QStringLiteral("#89b4fa");
  btn_bg = QStringLiteral("#a6e3a1");
  btn_hover = QStringLiteral("#94e2d5");
  text_color = QStringLiteral("#cdd6f4");
  subtext_color = QStringLiteral("#a6adc8");

  setProperty("toplevel", true);
  setAttribute(Qt::WA_StyledBackground);
  setWindowIcon(application_icon());
  setAcceptDrops(true);
  _setup_styles();
  _build_menu();
  _build_ui();
  _set_focus_order();
}

NorvanteRepairApp::~NorvanteRepairApp() {
  // A worker still running finds no window when it hands back; it is asked to stop.
  if (running_) running_->cancel();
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
  _align_path_labels();

  log_message(QStringLiteral("Sistema de Reparación de Video Norvante cargado correctamente."));
}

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

QWidget* NorvanteRepairApp::_build_path_rows(QWidget* central) {
  auto* paths = make_frame(central, "Card.TFrame");
  auto* paths_layout = new QVBoxLayout(paths);
  constexpr int kPathsInnerPadding = 10;
  paths_layout->setContentsMargins(0, kPathsInnerPadding, 0, kPathsInnerPadding);
  paths_layout->setSpacing(0);
  const auto add_path_row = [&](const QString& label_text, const char* entry_name,
                                QLineEdit*& entry, const char* browse_name, QPushButton*& browse,
                                void (NorvanteRepairApp::*action)()) {
    auto* row = make_frame(paths, "Card.TFrame");
    auto* row_layout = plain_row(row);
    auto* label = make_label(row, label_text, "CardBold.TLabel");
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    path_labels_.push_back(label);
    entry = new QLineEdit(row);
    entry->setObjectName(QString::fromLatin1(entry_name));
    set_named_style(entry, "TEntry");
    entry->installEventFilter(this);  // dropped files
    connect(entry, &QLineEdit::returnPressed, this, [this] {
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
  add_path_row(QStringLiteral("Ruta de Salida (Video Reparado):"), "entry_out", entry_out,
               "btn_browse_out", btn_browse_out, &NorvanteRepairApp::_browse_output);
  keep_natural_height(paths);
  return paths;
}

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
  progress_bar->setRange(0, kProgressSteps);
  progress_bar->setValue(0);
  progress_bar->setTextVisible(false);
  progress_layout->addWidget(progress_bar);
  keep_natural_height(progress);
  return progress;
}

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
  btn_repair =
      make_button(action, QString::fromUtf8(gui_detail::REPAIR_BUTTON_TEXT), "Accent.TButton");
  btn_repair->setObjectName(QStringLiteral("btn_repair"));
  btn_repair->installEventFilter(this);  // Enter presses it
  action_layout->addWidget(btn_repair);
  connect(btn_repair, &QPushButton::clicked, this, &NorvanteRepairApp::_on_repair_button);
  keep_natural_height(action);
  return action;
}

QWidget* NorvanteRepairApp::_build_console(QWidget* central) {
  auto* console = make_frame(central, "TFrame");
  auto* console_layout = plain_column(console);
  auto* console_heading = make_label(console, QStringLiteral("Consola de Registro Binario:"));
  console_heading->setObjectName(QStringLiteral("console_heading"));
  add_with_margins(console_layout, console_heading, QMargins(0, 0, 0, 4));
  log_text = new QPlainTextEdit(console);
  log_text->setObjectName(QStringLiteral("log_text"));
  log_text->setFrameShape(QFrame::NoFrame);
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
  int path_label_width = 0;
  for (QLabel* label : path_labels_) {
    label->ensurePolished();
    const QFontMetrics metrics(label->font());
    path_label_width =
        std::max({path_label_width, kPathLabelChars * metrics.horizontalAdvance(QLatin1Char('0')),
                  metrics.horizontalAdvance(label->text()) + kPathLabelGap});
  }
  for (QLabel* label : path_labels_)
    label->setFixedWidth(path_label_width);
}

void NorvanteRepairApp::_set_focus_order() {
  const std::vector<QWidget*> order = {
      entry_corrupt,   btn_browse_corrupt, entry_ref, btn_browse_ref, entry_out, btn_browse_out,
      chk_deep_repair, btn_repair,         log_text,  btn_try_free,   btn_buy};
  for (std::size_t i = 1; i < order.size(); ++i)
    setTabOrder(order[i - 1], order[i]);
  entry_corrupt->setFocus();
}

void NorvanteRepairApp::set_progress(double percent) {
  progress_value_ = percent;
  if (!std::isfinite(percent)) return;
  const double steps = percent * kProgressSteps / 100.0;
  progress_bar->setValue(
      static_cast<int>(std::lround(std::clamp(steps, 0.0, double{kProgressSteps}))));
}

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_browse_corrupt() {
  const QString path = services_->get_open_file_name(
      this, QStringLiteral("Seleccionar Video Corrupto"), video_open_filters());
  if (path.isEmpty()) return;
  entry_corrupt->setText(path);
  if (entry_out->text().isEmpty()) entry_out->setText(propose_output_path(path));
}

void NorvanteRepairApp::_browse_reference() {
  const QString path = services_->get_open_file_name(
      this, QStringLiteral("Seleccionar Video de Referencia (Sano)"), video_open_filters());
  if (path.isEmpty()) return;
  entry_ref->setText(path);
}

void NorvanteRepairApp::_browse_output() {
  const QString path =
      services_->get_save_file_name(this, QStringLiteral("Guardar Video Reparado Como"),
                                    video_save_filters(), QStringLiteral(".mp4"));
  if (path.isEmpty()) return;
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
  if (paths.isEmpty()) return;
  const auto fill = [this](QLineEdit* entry, const QString& path) {
    entry->setText(path);
    if (entry == entry_corrupt && entry_out->text().isEmpty())
      entry_out->setText(propose_output_path(path));
  };
  if (paths.size() > 1) {
    fill(entry_corrupt, paths[0]);
    fill(entry_ref, paths[1]);
    return;
  }
  if (!target) {
    target =
        !entry_corrupt->text().isEmpty() && entry_ref->text().isEmpty() ? entry_ref : entry_corrupt;
  }
  fill(target, paths[0]);
}

void NorvanteRepairApp::dragEnterEvent(QDragEnterEvent* event) {
  if (!dropped_local_paths(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void NorvanteRepairApp::dragMoveEvent(QDragMoveEvent* event) {
  if (!dropped_local_paths(*event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void NorvanteRepairApp::dropEvent(QDropEvent* event) {
  const QStringList paths = dropped_local_paths(*event->mimeData());
  if (paths.isEmpty()) return;
  drop_paths(paths);
  event->acceptProposedAction();
}

bool NorvanteRepairApp::eventFilter(QObject* watched, QEvent* event) {
  if (auto* button = qobject_cast<QPushButton*>(watched)) {
    if (is_enter(event) && button->isEnabled()) {
      button->click();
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
      if (dropped_local_paths(*drag->mimeData()).isEmpty()) break;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QStringList paths = dropped_local_paths(*drop->mimeData());
      if (paths.isEmpty()) break;
      drop_paths(paths, entry);
      drop->acceptProposedAction();
      return true;
    }
    default:
      break;
  }
  return QMainWindow::eventFilter(watched, event);
}

void NorvanteRepairApp::closeEvent(QCloseEvent* event) {
  if (!repair_running() || force_close_) {
    event->accept();
    return;
  }
  event->ignore();
  if (close_when_idle_) return;  // already cancelling; the hand-back closes the window
  if (!services_->ask_yes_no(this, QStringLiteral("Reparación en curso"),
                             QStringLiteral("¿Cancelar la reparación en curso y salir?")))
    return;
  close_when_idle_ = true;
  cancel_repair();
  // A repair that does not stop in time does not keep the window open.
  QTimer::singleShot(kCloseWaitLimit, this, [this] {
    force_close_ = true;
    close();
  });
}

// ---------------------------------------------------------------------------------------------
void launch_gui() {
  int argc = 1;
  char program_name[] = "norvante";
  char* argv[] = {program_name, nullptr};
  QApplication app(argc, argv);
  QTranslator qt_spanish;
  install_spanish_qt_translation(qt_spanish);  // without it Qt's own texts stay English
  QApplication::setWindowIcon(application_icon());
  NorvanteRepairApp window;
  window.show();
  QApplication::exec();
  // The window closed while a repair ran (the wait for it ran out, or the session is ending):
  // the repair is cancelled and, so that its temporary file goes, waited for.
  window.cancel_repair();
  if (!RepairWorker::wait_for_all(kExitWaitLimit)) {
    // It did not stop in time: end the process now, before the window, the application and the
    // static objects are destroyed beneath it.
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  }
}

// ---------------------------------------------------------------------------------------------
// The repair job as the window sees it: validation, the relay of reports, the hand-backs.

namespace {

// "[HH:MM:SS] message" and a line break, with the local time of the calling thread.
QString log_line(const QString& message) {
  return QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
         QStringLiteral("] ") + message + QLatin1Char('\n');
}

// Queues a task for the window; a window destroyed before it runs drops it.
void post_to_window(const QPointer<NorvanteRepairApp>& window,
                    std::function<void(NorvanteRepairApp&)> task) {
  post_to_ui_thread([window, task = std::move(task)] {
    if (window) task(*window);
  });
}

// A report's words with its figures blanked: "Reparación profunda: # de # MB analizados...".
QString report_kind(const QString& message) {
  static const QRegularExpression figures(QStringLiteral(R"(\d+([.,]\d+)*)"));
  QString kind = message;
  kind.replace(figures, QStringLiteral("#"));
  return kind;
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

bool NorvanteRepairApp::repair_worker_running() {
  return RepairWorker::any_running();
}

bool NorvanteRepairApp::wait_for_repair_workers(std::chrono::milliseconds limit) {
  return RepairWorker::wait_for_all(limit);
}

void NorvanteRepairApp::log_message(const QString& message) {
  post_to_window(this,
                 [line = log_line(message)](NorvanteRepairApp& app) { app._append_log(line); });
}

void NorvanteRepairApp::update_progress(const QString& message, double percent) {
  post_to_window(
      this, [message, percent](NorvanteRepairApp& app) { app._show_report(message, percent); });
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
  _start_worker(RepairJob{corrupt.toStdString(), reference.toStdString(), output.toStdString(),
                          chk_deep_repair->isChecked()});
}

void NorvanteRepairApp::_start_worker(const RepairJob& job) {
  // From here until the hand-back the button cancels this repair instead of starting one.
  running_ = new RepairWorker(repair_runner, job, this);
  connect(running_, &RepairWorker::reported, this, &NorvanteRepairApp::_show_report);
  connect(running_, &RepairWorker::succeeded, this, &NorvanteRepairApp::_on_repair_success);
  connect(running_, &RepairWorker::failed, this, &NorvanteRepairApp::_on_repair_error);
  connect(running_, &RepairWorker::stopped, this, &NorvanteRepairApp::_on_repair_cancelled);
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCEL_BUTTON_TEXT));
  set_progress(0.0);
  last_report_kind_.clear();
  last_logged_percent_ = -1.0;
  running_->start();
}

void NorvanteRepairApp::_on_repair_button() {
  if (repair_running()) {
    cancel_repair();
  } else {
    start_repair_thread();
  }
}

void NorvanteRepairApp::cancel_repair() {
  if (!running_ || running_->cancel_requested()) return;
  running_->cancel();
  // Until the worker has ended the button can do nothing more.
  btn_repair->setText(QString::fromUtf8(gui_detail::CANCELLING_BUTTON_TEXT));
  btn_repair->setEnabled(false);
}

void NorvanteRepairApp::_end_running_repair() {
  if (running_) {
    running_->disconnect(this);
    running_->deleteLater();
    running_ = nullptr;
  }
  btn_repair->setText(QString::fromUtf8(gui_detail::REPAIR_BUTTON_TEXT));
  btn_repair->setEnabled(true);
  // Closing was put off until the worker had ended: now it goes ahead, after this hand-back.
  if (close_when_idle_) QTimer::singleShot(0, this, [this] { close(); });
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

void NorvanteRepairApp::_show_result_dialog(const RepairReport& report) {
  auto* dialog = new ResultDialog(report, services_, this);
  dialog->show();
}

}  // namespace norvante
