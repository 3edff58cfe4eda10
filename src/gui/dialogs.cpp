// The result dialog and the promotion links, the help menu and its three information windows.
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/main_window.h"
#include "gui/widgets.h"
#include "repair/messages.h"

namespace norvante {

// Builds the help menu, the information windows it opens, and the dialog shown after a successful
// repair. A menu entry calls one of the _show_ methods, which fills an InfoWindow and passes it to
// open_info_window together with one of the texts below. The result dialog is put together from a
// RepairReport, whose contents decide whether the saved-file row, the recovery strip and the
// deep-repair hint appear. Both kinds of window start in make_owned_window, so they are modal and
// delete themselves on closing, and no pointer to one may be used after that. Web pages and
// folders are opened through services_.
const char INSTRUCTIONS_TEXT[] =
    "PASO 1: SELECCIONAR ARCHIVO CORRUPTO\n"
    "• Haga clic en 'Examinar...' en la casilla 'Video Corrupto' y seleccione el archivo de video "
    "o audio dañado (.mp4, .mov, .m4a, etc.).\n"
    "\n"
    "PASO 2: SELECCIONAR ARCHIVO DE REFERENCIA SANO\n"
    "• Haga clic en 'Examinar...' en la casilla 'Video de Referencia (Sano)' y seleccione un "
    "archivo sano grabado recientemente con la misma cámara, celular o software.\n"
    "• El archivo sano proporciona la estructura y la plantilla para reconstruir el índice .\n"
    "\n"
    "PASO 3: RUTA DE DESTINO\n"
    "• Especifique dónde desea guardar el archivo reparado. Por defecto la aplicación sugerirá el "
    "sufijo '_reparado'.\n"
    "\n"
    "PASO 4: INICIAR LA REPARACIÓN\n"
    "• Presione el botón '⚡ REPARAR VIDEO'. El proceso se ejecuta en un hilo secundario para "
    "mantener la interfaz fluida.\n"
    "\n"
    "PASO 5: RESULTADO FINAL\n"
    "• Siga los mensajes de avance en la consola binaria. Al finalizar (100%), el video estará "
    "listo para reproducirse en cualquier reproductor (VLC, Reproductor de Windows, QuickTime, "
    "Celulares).\n"
    "\n"
    "REPARACIÓN PROFUNDA: GRABACIONES INTERRUMPIDAS\n"
    "• Si la grabación se cortó mientras se grababa (batería agotada, cámara o celular que se "
    "colgó, tarjeta retirada), marque 'Reparación profunda' antes de presionar '⚡ REPARAR VIDEO'. "
    "El programa recorre los datos dañados y recupera cada fotograma de video y cada trama de "
    "audio que sobrevivió; sin ella, un video así puede quedar reducido a unos pocos segundos sin "
    "sonido.";

// The compiler joins the adjacent literals, so a line of the window ends where \n is written and
// not where a literal ends. Bullets and accents lie outside ASCII, which is why the text is
// decoded with fromUtf8.
const char EXTENSIONS_TEXT[] =
    "FORMATOS Y EXTENSIONES SOPORTADAS\n"
    "\n"
    "1. ARCHIVOS DE VIDEO:\n"
    "  • .mp4  - MPEG-4 Part 14 (Celulares Android/iPhone, Drones DJI, GoPro, OBS Studio, Cámaras "
    "DSLR/Mirrorless).\n"
    "  • .mov  - Apple QuickTime Movie (iPhone, iPad, Mac, Cámaras Canon/Sony/Nikon, Final Cut "
    "Pro).\n"
    "  • .m4v  - MPEG-4 Video File (Apple Video / iTunes).\n"
    "  • .3gp / .3g2 - Multimedia Móvil y Cámaras de Seguridad.\n"
    "\n"
    "2. ARCHIVOS DE AUDIO INDEPENDIENTES Y DENTRO DE VIDEO:\n"
    "  • .m4a  - Audio MPEG-4 (Notas de Voz de iPhone, Grabadoras de Celular Android, iTunes).\n"
    "  • AAC (mp4a) - Estándar mundial para audio comprimido en celulares y cámaras.\n"
    "  • PCM / LPCM (raw, sowt, in24, twos) - Audio lineal sin compresión en cámaras "
    "profesionales.\n"
    "  • MP3 - Pistas de audio empaquetadas en contenedores MP4.\n"
    "  • ALAC - Apple Lossless Audio Codec en producciones de audio.\n"
    "\n"
    "3. CÓDECS DE VIDEO COMPATIBLES:\n"
    "  • H.264 / AVC (Cajas avc1, avc3) - El estándar más difundido a nivel mundial.\n"
    "  • H.265 / HEVC (Cajas hvc1, hev1) - Grabaciones en 4K/8K, iPhone HDR, Drones y Cámaras de "
    "Acción.\n"
    "\n";

// Goes into the wrapped label under the About header, not into the scrolling text. It holds
// non-ASCII characters, so it too needs fromUtf8.
const char ABOUT_SUBTITLE[] =
    "Versión 1.0 · Motor de reparación en C++ (cajas ISO BMFF y tramas NAL)";

// The address stands on a line of its own: a line break inside it would follow a slash.
const char ABOUT_TEXT[] =
    "Norvante es una solución integral para la recuperación y reparación avanzada de datos.\n"
    "\n"
    "Autores: Desarrolladores de Norvante · Licencia: el código propio es MIT; el programa "
    "compilado enlaza libfaad2 (GPL-2.0) y se distribuye en conjunto bajo GPL-2.0.\n"
    "Web: https://www.norvante.com";

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::plain_row;
using gui_detail::set_named_style;

// Shared by header, subtitle and text frame, which keeps their left and right edges in line. The
// close button is centred and does not use it.
constexpr int kInfoSideMargin = 20;
// With 24 pixels on each side, a 580 pixel dialog leaves at most 532 for the card.
constexpr int kResultSideMargin = 24;
// Taken off the card on both sides: 532 - 2 * 16 leaves at most 500 pixels for a text, a little
// under kResultWrapWidth.
constexpr int kResultCardTextMargin = 16;
// An upper limit for the card's labels and its saved-file row, set as their maximum width.
constexpr int kResultWrapWidth = 510;
constexpr int kResultWidth = 580;
// A minimum for the computed height, not the final height: content that needs more makes the
// dialog taller.
constexpr int kResultHeight = 360;
constexpr int kResultButtonGap = 8;

// A window owned by the main window (in front of it, without a task-bar entry of its own) that
// holds the application's input grab while it is open and is destroyed when closed.
QDialog* make_owned_window(NorvanteRepairApp* owner, const QString& object_name,
                           const QString& title) {
  // The main window is the parent, so Qt destroys a dialog that is still open together with it.
  auto* dialog = new QDialog(owner);
  dialog->setObjectName(object_name);
  dialog->setProperty("toplevel", true);
  dialog->setAttribute(Qt::WA_StyledBackground);
  // Closing frees the dialog, so a caller may use the returned pointer while building and showing
  // it, but must not store it for later.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Set before show(), because Qt applies a change of modality when the window is next shown. The
  // caller is not held up: input to the other windows is blocked while the event loop keeps
  // running.
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setWindowTitle(title);
  dialog->setSizeGripEnabled(false);
  return dialog;
}

// Everything in which the information windows differ. The _show_ methods fill it by position, so
// inserting or moving a field silently shifts the numbers after it. In the instructions, for
// example, 15, 5, QString(), 10, 10, 0, 15 mean header margins 15 and 5, no subtitle, text margins
// 10 and 10, button margins 0 and 15.
struct InfoWindow {
  // Converted with fromLatin1, so it has to stay plain ASCII.
  const char* object_name;
  QString title;
  QSize size;
  QSize minimum;  // equal to size for a window that cannot be resized
  QString header;
  // This pair and the two further down are pixels of margin above and below the header, the text
  // and the close button.
  int header_above;
  int header_below;
  QString subtitle;  // none when empty
  int text_above;
  int text_below;
  int close_above;
  int close_below;
  QString text;
};

// Fills one column from top to bottom: header, optional subtitle, text, close button. Nothing is
// returned, since the window belongs to its parent and frees itself when closed.
void open_info_window(NorvanteRepairApp* owner, const InfoWindow& info) {
  QDialog* window = make_owned_window(owner, QString::fromLatin1(info.object_name), info.title);
  window->resize(info.size);
  // Equal sizes lock the window: About passes 520 by 360 twice and cannot be resized, while the
  // instructions open at 640 by 520 and can shrink to 580 by 440.
  if (info.minimum == info.size) {
    window->setFixedSize(info.size);
  } else {
    window->setMinimumSize(info.minimum);
  }
  QVBoxLayout* column = plain_column(window);

  auto* header = new QLabel(info.header, window);
  set_named_style(header, "Header.TLabel");
  add_with_margins(
      column, header,
      QMargins(kInfoSideMargin, info.header_above, kInfoSideMargin, info.header_below));
  // Without a subtitle no label is created at all, so its 15 pixels of lower margin do not leave a
  // hole above the text.
  if (!info.subtitle.isEmpty()) {
    auto* subtitle = new QLabel(info.subtitle, window);
    set_named_style(subtitle, "Subheader.TLabel");
    subtitle->setWordWrap(true);  // the window cannot grow to fit a longer line
    add_with_margins(column, subtitle, QMargins(kInfoSideMargin, 0, kInfoSideMargin, 15));
  }

  auto* frame = new QFrame(window);
  frame->setFrameShape(QFrame::NoFrame);
  set_named_style(frame, "TFrame");
  auto* text_area = new QPlainTextEdit(frame);
  text_area->setObjectName(QStringLiteral("info_text"));
  text_area->setFrameShape(QFrame::NoFrame);
  // A text longer than the window can show scrolls; lines wrap, so never sideways.
  text_area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // A style sheet set on a widget covers that widget and its children, here the text area and its
  // scroll bars.
  text_area->setStyleSheet(gui_detail::scroll_bar_style_sheet());
  text_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Lines break between words; only a word wider than the area is broken inside.
  text_area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Set as plain text, so characters such as < or & in a text appear as written and are not taken
  // for markup.
  text_area->setPlainText(info.text);
  text_area->setReadOnly(true);
  plain_column(frame)->addWidget(text_area);
  // The stretch of 1 hands all spare height to the text when the window is enlarged; header and
  // button have none.
  add_with_margins(column, frame,
                   QMargins(kInfoSideMargin, info.text_above, kInfoSideMargin, info.text_below), 1);

  auto* close = new QPushButton(QStringLiteral("Cerrar"), window);
  set_named_style(close, "Browse.TButton");
  // Closing also destroys the window, through the delete-on-close attribute set in
  // make_owned_window.
  QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
  add_with_margins(column, close, QMargins(0, info.close_above, 0, info.close_below), 0,
                   Qt::AlignHCenter);

  // Returns at once. Tasks for the main window, such as the progress of a running repair, are
  // still handled while this window is open.
  window->show();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_open_try_url() {
  // The address is read as Latin-1, so the constant must stay ASCII.
  services_->open_url(QUrl(QString::fromLatin1(DOWNLOAD_PAGE_URL)));
}

// Takes the same route as _open_try_url, with the store page instead of the download page.
void NorvanteRepairApp::_open_buy_url() {
  services_->open_url(QUrl(QString::fromLatin1(STORE_PAGE_URL)));
}

// Adds the heading, the card and the button row in that order, then sets tab order and focus, and
// measures last. New content has to go in before the measuring step, or the fixed height will not
// allow for it.
void NorvanteRepairApp::_show_result_dialog(const RepairReport& report) {
  QDialog* dialog = make_owned_window(this, QStringLiteral("result_dialog"),
                                      QStringLiteral("¡Video reparado con éxito! 🚀"));
  QVBoxLayout* column = plain_column(dialog);

  auto* heading = new QLabel(QStringLiteral("¡Video reparado con éxito! 🚀"), dialog);
  heading->setObjectName(QStringLiteral("result_heading"));
  add_with_margins(column, heading, QMargins(kResultSideMargin, 20, kResultSideMargin, 8));

  auto* card = new QFrame(dialog);
  card->setFrameShape(QFrame::NoFrame);
  set_named_style(card, "Card.TFrame");
  QVBoxLayout* card_column = plain_column(card);
  // Captures by reference, which works because the lambda is called during this function and is
  // not stored or connected to a signal.
  const auto add_card_widget = [&](QWidget* widget, int above, int below) {
    add_with_margins(card_column, widget,
                     QMargins(kResultCardTextMargin, above, kResultCardTextMargin, below));
  };
  // Wrapped at 510 pixels, or at the card's width where that is narrower, so no line is clipped.
  const auto add_card_text = [&](const QString& object_name, const QString& text, int above,
                                 int below) {
    auto* label = new QLabel(text, card);
    label->setObjectName(object_name);
    label->setWordWrap(true);
    // Keeps a text at the top of its label if the layout gives the label more height than the text
    // fills.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setMaximumWidth(kResultWrapWidth);
    add_card_widget(label, above, below);
    return label;
  };
  add_card_text(QStringLiteral("result_text"),
                QStringLiteral("El proceso de reparación ha finalizado correctamente y tu archivo "
                               "de video se ha generado sin errores."),
                12, 10);
  // An empty output path leaves out this row and, further down, the folder button; the two tests
  // must stay the same.
  if (!report.output_path.empty()) _add_saved_file_row(card, card_column, report);
  // For a map of zero bytes there is nothing to draw in proportion, so strip, legend and counts
  // are left out together.
  if (report.map.file_size() > 0) {
    auto* strip = new RecoveryStrip(report.map, card);
    strip->setObjectName(QStringLiteral("recovery_strip"));
    add_card_widget(strip, 0, 6);
    // The legend asks the strip which fates it shows, so the strip has to be built first.
    add_card_widget(_make_strip_legend(card, *strip), 0, 6);
    add_card_text(QStringLiteral("result_counts"),
                  QString::fromStdString(messages::recovery_summary(report)), 0, 10);
  }
  if (_deep_repair_could_do_more(report)) {
    add_card_text(QStringLiteral("result_deep_hint"),
                  QStringLiteral("¿La grabación se cortó mientras se grababa? Repárela otra vez "
                                 "con 'Reparación profunda' marcada para recuperar más video y "
                                 "el audio."),
                  0, 10);
  }
  add_card_text(QStringLiteral("result_promo"),
                QStringLiteral("Si también perdiste fotos, documentos, carpetas o archivos "
                               "formateados en tu computadora o pendrive, podés recuperarlos fácil "
                               "y rápido.\n\nConocé Norvante, nuestra solución integral de "
                               "recuperación de datos."),
                0, 12);
  // Takes up the height left over when the dialog stands at its 360 pixel minimum, so the texts
  // stay together at the top.
  card_column->addStretch(1);
  add_with_margins(column, card, QMargins(kResultSideMargin, 0, kResultSideMargin, 15), 1);

  auto* buttons = new QFrame(dialog);
  buttons->setFrameShape(QFrame::NoFrame);
  set_named_style(buttons, "TFrame");
  auto* button_row = plain_row(buttons);
  auto* call_to_action = new QPushButton(QStringLiteral("🚀 Descargar / Comprar Norvante"), buttons);
  call_to_action->setObjectName(QStringLiteral("btn_result_download"));
  set_named_style(call_to_action, "Accent.TButton");
  auto* accept = new QPushButton(QStringLiteral("Aceptar"), buttons);
  accept->setObjectName(QStringLiteral("btn_result_accept"));
  set_named_style(accept, "Browse.TButton");
  button_row->addWidget(call_to_action);
  // Separates the groups: the download button stays on the left, the folder button and "Aceptar"
  // move to the right edge.
  button_row->addStretch(1);
  // Stays null when there is no output path, which the tab order below tests.
  QPushButton* open_folder = nullptr;
  if (!report.output_path.empty()) {
    open_folder = new QPushButton(QStringLiteral("📂 Abrir carpeta"), buttons);
    open_folder->setObjectName(QStringLiteral("btn_result_open_folder"));
    set_named_style(open_folder, "Browse.TButton");
    button_row->addWidget(open_folder);
    button_row->addSpacing(kResultButtonGap);
    // Worked out now and copied into the lambda, because the click comes after this function has
    // returned and report is just a reference. "/v/clip_reparado.mp4" gives "/v".
    const QString folder =
        QFileInfo(QString::fromStdString(report.output_path)).absoluteDir().absolutePath();
    connect(open_folder, &QPushButton::clicked, dialog,
            [this, folder] { services_->open_url(QUrl::fromLocalFile(folder)); });
  }
  button_row->addWidget(accept);
  add_with_margins(column, buttons, QMargins(kResultSideMargin, 0, kResultSideMargin, 20));

  // The dialog is the context object, so the connection ends with it. This button closes the
  // dialog after opening the page, whereas the folder button leaves it open.
  connect(call_to_action, &QPushButton::clicked, dialog, [this, dialog] {
    _open_try_url();
    dialog->close();
  });
  connect(accept, &QPushButton::clicked, dialog, &QDialog::close);

  // Enter and Space act on "Aceptar", which holds the focus; the call to action comes last.
  accept->setDefault(true);
  // Each call links two neighbours, giving accept, folder, download. Without the folder button the
  // chain goes straight from accept to download.
  if (open_folder) {
    QWidget::setTabOrder(accept, open_folder);
    QWidget::setTabOrder(open_folder, call_to_action);
  } else {
    QWidget::setTabOrder(accept, call_to_action);
  }
  accept->setFocus();

  // The spoken-for 580 by 360, taller where the picture of the recovery needs room; fixed.
  dialog->ensurePolished();
  // The labels wrap, so the height depends on the width: content needing 420 pixels at a width of
  // 580 gives 420, content needing 300 gives 360. The polish comes first because style-sheet fonts
  // and padding change the measurement.
  const int height = std::max(kResultHeight, column->totalHeightForWidth(kResultWidth));
  dialog->setFixedSize(kResultWidth, height);
  dialog->show();
}

// Puts the caption and the path side by side: the caption keeps its natural width and the path
// takes the rest.
void NorvanteRepairApp::_add_saved_file_row(QWidget* card, QVBoxLayout* card_column,
                                            const RepairReport& report) {
  // A relative path is resolved against the current folder, and the separators become the
  // platform's: on Windows "C:/v/a.mp4" is shown as "C:\v\a.mp4".
  const QString path = QDir::toNativeSeparators(
      QFileInfo(QString::fromStdString(report.output_path)).absoluteFilePath());
  auto* row = new QFrame(card);
  row->setFrameShape(QFrame::NoFrame);
  set_named_style(row, "Card.TFrame");
  row->setMaximumWidth(kResultWrapWidth);
  auto* row_layout = plain_row(row);
  auto* saved = new QLabel(QStringLiteral("Guardado en:"), row);
  saved->setObjectName(QStringLiteral("result_saved"));
  auto* file = new ElidedLabel(path, row);
  file->setObjectName(QStringLiteral("result_file"));
  // The label may shorten a long path, so the tooltip carries it in full.
  file->setToolTip(path);
  // Ignored drops the width hint of the text, so a long path cannot widen the row.
  file->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row_layout->addWidget(saved);
  row_layout->addSpacing(6);
  row_layout->addWidget(file, 1);
  add_with_margins(card_column, row, QMargins(kResultCardTextMargin, 0, kResultCardTextMargin, 10));
}

// Adds a coloured chip and a name for each fate the strip reports, in the strip's order. An entry
// may be an empty optional and is passed on as it is, so fate_colour and fate_name both have to
// accept that case.
QWidget* NorvanteRepairApp::_make_strip_legend(QWidget* card, const RecoveryStrip& strip) {
  constexpr int kChipSize = 10;
  constexpr int kChipGap = 5;
  constexpr int kEntryGap = 14;
  auto* legend = new QFrame(card);
  legend->setObjectName(QStringLiteral("result_legend"));
  legend->setFrameShape(QFrame::NoFrame);
  set_named_style(legend, "Card.TFrame");
  auto* row = plain_row(legend);
  for (const std::optional<ByteFate>& fate : strip.fates_shown()) {
    auto* chip = new QFrame(legend);
    chip->setFixedSize(kChipSize, kChipSize);
    chip->setAttribute(Qt::WA_StyledBackground);
    // name() writes the colour as "#rrggbb", a form that style sheets understand.
    chip->setStyleSheet(
        QStringLiteral("background-color: %1; border: none;").arg(fate_colour(fate).name()));
    auto* name = new QLabel(fate_name(fate), legend);
    name->setObjectName(QStringLiteral("result_legend_text"));
    // The gap goes in front of each entry except the first, so three entries get two gaps of 14
    // pixels and the legend starts flush left.
    if (row->count() > 0) row->addSpacing(kEntryGap);
    row->addWidget(chip, 0, Qt::AlignVCenter);
    row->addSpacing(kChipGap);
    row->addWidget(name);
  }
  row->addStretch(1);
  return legend;
}

bool NorvanteRepairApp::_deep_repair_could_do_more(const RepairReport& report) {
  // The methods after deep repair ran while it was off: deep repair, when on, runs before them
  // and is listed among the declined methods when it found nothing.
  const bool rebuilt_without_it =
      report.method == MethodId::kReferenceGuided || report.method == MethodId::kFrameScan;
  // kFrameScan with an empty declined list gives true; kFrameScan with kDeepRepair in the list
  // gives false, since deep repair has already been tried. A method other than the two above gives
  // false whatever the list holds.
  return rebuilt_without_it && std::find(report.declined.begin(), report.declined.end(),
                                         MethodId::kDeepRepair) == report.declined.end();
}

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_build_menu() {
  // menuBar() creates the bar on its first call, and the main window owns it.
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("menu_bar"));
  bar->setNativeMenuBar(false);  // keeps the window's colours on desktops with a global menu
  QMenu* help = bar->addMenu(QStringLiteral("Ayuda"));
  help->setObjectName(QStringLiteral("help_menu"));
  help->setTearOffEnabled(false);
  help->addAction(QStringLiteral("📖 Instrucciones de Uso"), this,
                  &NorvanteRepairApp::_show_instructions);
  help->addAction(QStringLiteral("📹 Formatos y Extensiones Soportadas"), this,
                  &NorvanteRepairApp::_show_extensions_info);
  help->addSeparator();
  help->addAction(QStringLiteral("ℹ️ Acerca de Norvante"), this,
                  &NorvanteRepairApp::_show_about_info);
}

void NorvanteRepairApp::_show_instructions() {
  open_info_window(
      this, {"instructions_window", QStringLiteral("Instrucciones de Uso - Norvante"),
             QSize(640, 520), QSize(580, 440), QStringLiteral("📖 Instrucciones de Uso"), 15, 5,
             QString(), 10, 10, 0, 15, QString::fromUtf8(INSTRUCTIONS_TEXT)});
}

void NorvanteRepairApp::_show_extensions_info() {
  open_info_window(
      this,
      {"extensions_window", QStringLiteral("Formatos y Extensiones Soportadas - Norvante"),
       QSize(680, 560), QSize(600, 480), QStringLiteral("📹 Formatos y Extensiones Soportadas"), 15,
       5, QString(), 10, 10, 0, 15, QString::fromUtf8(EXTENSIONS_TEXT)});
}

// The one window here with a subtitle. Passing the same size twice fixes its dimensions, which is
// why a long subtitle has to wrap.
void NorvanteRepairApp::_show_about_info() {
  open_info_window(
      this, {"about_window", QStringLiteral("Acerca de Norvante"), QSize(520, 360), QSize(520, 360),
             QStringLiteral("Norvante Video Repair Engine"), 20, 5,
             QString::fromUtf8(ABOUT_SUBTITLE), 5, 5, 10, 15, QString::fromUtf8(ABOUT_TEXT)});
}

}  // namespace norvante
