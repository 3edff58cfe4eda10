// The help menu's information windows and their texts.
#include "gui/help_windows.h"

#include <QAction>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QVBoxLayout>

#include "gui/main_window.h"
#include "gui/style.h"

namespace norvante {

// UTF-8 text, decoded with fromUtf8 where the window is opened. The header's extern declaration
// gives this const array external linkage; a const array without one would be private to its
// source file. Adjacent literals are joined with nothing between them, so each piece must carry
// its own blank or line break at the seam.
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
    "sonido."
    "\n"
    "\n"
    "REPARACIÓN SIN REFERENCIA\n"
    "• Con 'Reparación profunda' marcada, la casilla 'Video de Referencia (Sano)' puede quedar "
    "vacía cuando el video dañado guarda sus propios ajustes: su bloque 'moov' o el segmento de "
    "inicialización de una grabación fragmentada con sus descripciones legibles (aunque sus tablas "
    "se hayan perdido), video H.264/H.265 que repite sus parámetros delante de cada fotograma "
    "clave (avc3, hev1: muchas cámaras y grabadores de emisión), o imágenes JPEG y ProRes, que se "
    "describen a sí mismas. El sonido AAC se reconoce por su propia sintaxis y su frecuencia se "
    "mide contra el tiempo del video; un sonido cuyos ajustes no se pueden determinar se deja "
    "fuera y el resumen lo indica.\n"
    "• Hace falta una referencia grabada con la misma cámara y los mismos ajustes cuando los "
    "ajustes del video estaban solo en la cabecera perdida (avc1, hvc1, lo habitual en celulares): "
    "sin ellos sus datos no se pueden decodificar. 'Diagnosticar' indica de antemano cuál es el "
    "caso.";

// The indents and bullets are plain characters, because the window shows plain text. A wrapped
// line therefore continues at the left edge and not under its bullet.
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

// Shown as the subtitle label of the About window, which wraps it; the instructions and formats
// windows pass an empty subtitle and get no such label.
const char ABOUT_SUBTITLE[] =
    "Versión 1.0 · Motor de reparación en C++ (cajas ISO BMFF y tramas NAL)";

// The address stands on a line of its own: a line break inside it would follow a slash.
const char ABOUT_TEXT[] =
    "Norvante es una solución integral para la recuperación y reparación avanzada de datos.\n"
    "\n"
    "Autores: Desarrolladores de Norvante · Licencia: el código propio es MIT; el programa "
    "compilado enlaza libfaad2 (GPL-2.0-or-later) y se distribuye en conjunto bajo "
    "GPL-2.0-or-later.\n"
    "Web: https://www.norvante.com";

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::set_named_style;

// Left and right margin, in pixels, shared by the header, the subtitle and the text, so that their
// edges line up.
constexpr int kInfoSideMargin = 20;

// The window is shown without blocking: show() returns at once, and the object lives on the heap
// with owner as its parent. No pointer is kept, since nothing here needs it after opening.
void show_info_window(QWidget* owner, const InfoWindowSpec& info) {
  (new InfoWindow(info, owner))->show();
}

}  // namespace

// Builds the window from top to bottom out of the spec: header, optional subtitle, text area,
// close button. The blocks share one column layout, and the text area takes the height the others
// leave.
InfoWindow::InfoWindow(const InfoWindowSpec& info, QWidget* owner) : QDialog(owner) {
  QDialog* window = this;
  gui_detail::setup_owned_window(window, QString::fromLatin1(info.object_name), info.title);
  window->resize(info.size);
  // Equal sizes mean a window that cannot be resized. The About window passes 520 x 360 twice and
  // is fixed; the instructions pass 640 x 520 with a minimum of 580 x 440 and can be made larger,
  // or smaller down to that minimum.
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
  // An empty subtitle adds no label at all, so it leaves no gap of 15 pixels between the header
  // and the text.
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
  text_area->setStyleSheet(gui_detail::scroll_bar_style_sheet());
  text_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text_area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Lines break between words; only a word wider than the area is broken inside.
  text_area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text_area->setPlainText(info.text);
  text_area->setReadOnly(true);
  // The frame gets a column of its own, so the text area fills it and the spec's margins lie
  // outside the frame.
  plain_column(frame)->addWidget(text_area);
  add_with_margins(column, frame,
                   QMargins(kInfoSideMargin, info.text_above, kInfoSideMargin, info.text_below), 1);

  auto* close = new QPushButton(QStringLiteral("Cerrar"), window);
  set_named_style(close, "Browse.TButton");
  // close() goes through the dialog's normal closing path, the same one as the title bar's button.
  QObject::connect(close, &QPushButton::clicked, window, &QDialog::close);
  add_with_margins(column, close, QMargins(0, info.close_above, 0, info.close_below), 0,
                   Qt::AlignHCenter);
}

// ---------------------------------------------------------------------------------------------
void NorvanteRepairApp::_build_menu() {
  // menuBar() creates the bar on its first call and the main window owns it, so there is nothing
  // to delete here.
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("menu_bar"));
  bar->setNativeMenuBar(false);  // keeps the window's colours on desktops with a global menu
  // Alt+A opens it; the ampersand marks the letter and is not shown.
  QMenu* help = bar->addMenu(QStringLiteral("&Ayuda"));
  help->setObjectName(QStringLiteral("help_menu"));
  help->setTearOffEnabled(false);
  // addAction connects the entry to the method given and returns the action, which is needed below
  // for the shortcut.
  QAction* instructions = help->addAction(QStringLiteral("📖 Instrucciones de Uso"), this,
                                          &NorvanteRepairApp::_show_instructions);
  // F1 opens the instructions from anywhere in the window.
  instructions->setShortcut(QKeySequence::HelpContents);
  // With this context the shortcut answers while any widget of this window has the focus, but not
  // while another window is active.
  instructions->setShortcutContext(Qt::WindowShortcut);
  // The action belongs to the window as well as to the menu, which ties the shortcut to the window
  // itself and not just to a menu that is closed most of the time.
  addAction(instructions);
  help->addAction(QStringLiteral("📹 Formatos y Extensiones Soportadas"), this,
                  &NorvanteRepairApp::_show_extensions_info);
  help->addSeparator();
  help->addAction(QStringLiteral("ℹ️ Acerca de Norvante"), this,
                  &NorvanteRepairApp::_show_about_info);
}

void NorvanteRepairApp::_show_instructions() {
  // The spec is filled by position, in the order of InfoWindowSpec's fields. After the header come
  // its margins above and below (15, 5), the empty subtitle, the text's margins (10, 10), the
  // button's margins (0, 15) and the text. A field added in the middle of the struct shifts what
  // follows it here and in the two calls below.
  show_info_window(
      this, {"instructions_window", QStringLiteral("Instrucciones de Uso - Norvante"),
             QSize(640, 520), QSize(580, 440), QStringLiteral("📖 Instrucciones de Uso"), 15, 5,
             QString(), 10, 10, 0, 15, QString::fromUtf8(INSTRUCTIONS_TEXT)});
}

void NorvanteRepairApp::_show_extensions_info() {
  // Same layout as the instructions, with a larger window (680 x 560, at least 600 x 480); the
  // text still scrolls where it does not fit.
  show_info_window(
      this,
      {"extensions_window", QStringLiteral("Formatos y Extensiones Soportadas - Norvante"),
       QSize(680, 560), QSize(600, 480), QStringLiteral("📹 Formatos y Extensiones Soportadas"), 15,
       5, QString(), 10, 10, 0, 15, QString::fromUtf8(EXTENSIONS_TEXT)});
}

void NorvanteRepairApp::_show_about_info() {
  // The one window with a subtitle and with both sizes equal. Its height therefore cannot follow
  // the text, and a longer text scrolls.
  show_info_window(
      this, {"about_window", QStringLiteral("Acerca de Norvante"), QSize(520, 360), QSize(520, 360),
             QStringLiteral("Norvante Video Repair Engine"), 20, 5,
             QString::fromUtf8(ABOUT_SUBTITLE), 5, 5, 10, 15, QString::fromUtf8(ABOUT_TEXT)});
}

}  // namespace norvante
