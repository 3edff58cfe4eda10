// The result dialog and the promotion links, the help menu and its three information windows.
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QVBoxLayout>

#include "gui/main_window.h"

namespace norvante {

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
    "Celulares).";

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

const char ABOUT_SUBTITLE[] =
    "Versión 1.0 · Motor de reparación en C++ (cajas ISO BMFF y tramas NAL)";

const char ABOUT_TEXT[] =
    "Norvante es una solución integral para la recuperación y reparación avanzada de datos.\n"
    "\n"
    "Autores: Desarrolladores de Norvante · Licencia: MIT · Web: https://www.norvante.com";

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::plain_row;
using gui_detail::set_named_style;

constexpr int kInfoSideMargin = 20;
constexpr int kResultSideMargin = 24;
constexpr int kResultCardTextMargin = 16;
constexpr int kResultWrapWidth = 510;

// A window owned by the main window (in front of it, without a task-bar entry of its own) that
// holds the application's input grab while it is open and is destroyed when closed.
QDialog* make_owned_window(NorvanteRepairApp* owner, const QString& object_name,
                           const QString& title) {
  auto* dialog = new QDialog(owner);
  dialog->setObjectName(object_name);
  dialog->setProperty("toplevel", true);
  dialog->setAttribute(Qt::WA_StyledBackground);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setWindowTitle(title);
  dialog->setSizeGripEnabled(false);
  return dialog;
}

struct InfoWindow {
  const char* object_name;
  QString title;
  QSize size;
  QSize minimum;  // equal to size for a window that cannot be resized
  QString header;
  int header_above;
  int header_below;
  QString subtitle;  // none when empty
  int text_above;
  int text_below;
  int close_above;
  int close_below;
  QString text;
};

void open_info_window(NorvanteRepairApp* owner, const InfoWindow& info) {
  QDialog* window = make_owned_window(owner, QString::fromLatin1(info.object_name), info.title);
  window->resize(info.size);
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
  text_area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Lines break between words; only a word wider than the area is broken inside.
  text_area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text_area->setPlainText(info.text);
  text_area->setReadOnly(true);
  plain_column(frame)->addWidget(text_area);
  add_with_margins(column, frame,
                   QMargins(kInfoSideMargin, info.text_above, kInfoSideMargin, info.text_below), 1);

  auto* close = new QPushButton(QStringLiteral("Cerrar"), window);
  set_named_style(close, "Browse.TButton");
  QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
  add_with_margins(column, close, QMargins(0, info.close_above, 0, info.close_below), 0,
                   Qt::AlignHCenter);

  window->show();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_open_try_url() {
  services_->open_url(QUrl(QString::fromLatin1(DOWNLOAD_PAGE_URL)));
}

void NorvanteRepairApp::_open_buy_url() {
  services_->open_url(QUrl(QString::fromLatin1(STORE_PAGE_URL)));
}

void NorvanteRepairApp::_show_result_dialog() {
  QDialog* dialog = make_owned_window(this, QStringLiteral("result_dialog"),
                                      QStringLiteral("¡Video reparado con éxito! 🚀"));
  dialog->setFixedSize(580, 360);
  QVBoxLayout* column = plain_column(dialog);

  auto* heading = new QLabel(QStringLiteral("¡Video reparado con éxito! 🚀"), dialog);
  heading->setObjectName(QStringLiteral("result_heading"));
  add_with_margins(column, heading, QMargins(kResultSideMargin, 20, kResultSideMargin, 8));

  auto* card = new QFrame(dialog);
  card->setFrameShape(QFrame::NoFrame);
  set_named_style(card, "Card.TFrame");
  QVBoxLayout* card_column = plain_column(card);
  // Wrapped at 510 pixels, or at the card's width where that is narrower, so no line is clipped.
  const auto add_card_text = [&](const QString& object_name, const QString& text, int above,
                                 int below) {
    auto* label = new QLabel(text, card);
    label->setObjectName(object_name);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setMaximumWidth(kResultWrapWidth);
    add_with_margins(card_column, label,
                     QMargins(kResultCardTextMargin, above, kResultCardTextMargin, below));
  };
  add_card_text(QStringLiteral("result_text"),
                QStringLiteral("El proceso de reparación ha finalizado correctamente y tu archivo "
                               "de video se ha generado sin errores."),
                12, 10);
  add_card_text(QStringLiteral("result_promo"),
                QStringLiteral("Si también perdiste fotos, documentos, carpetas o archivos "
                               "formateados en tu computadora o pendrive, podés recuperarlos fácil "
                               "y rápido.\n\nConocé Norvante, nuestra solución integral de "
                               "recuperación de datos."),
                0, 12);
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
  button_row->addStretch(1);
  button_row->addWidget(accept);
  add_with_margins(column, buttons, QMargins(kResultSideMargin, 0, kResultSideMargin, 20));

  connect(call_to_action, &QPushButton::clicked, dialog, [this, dialog] {
    _open_try_url();
    dialog->close();
  });
  connect(accept, &QPushButton::clicked, dialog, &QDialog::close);
  dialog->show();
}

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_build_menu() {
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

void NorvanteRepairApp::_show_about_info() {
  open_info_window(
      this, {"about_window", QStringLiteral("Acerca de Norvante"), QSize(520, 360), QSize(520, 360),
             QStringLiteral("Norvante Video Repair Engine"), 20, 5,
             QString::fromUtf8(ABOUT_SUBTITLE), 5, 5, 10, 15, QString::fromUtf8(ABOUT_TEXT)});
}

}  // namespace norvante
