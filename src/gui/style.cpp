// The window's look: the faces that stand in for Segoe UI and Consolas, the named styles, and the
// one style sheet of the window and the windows it owns.
#include "gui/style.h"

#include <QBoxLayout>
#include <QDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "gui/main_window.h"

namespace norvante {

namespace gui_detail {

// Segoe UI and Consolas where installed, else faces of the Debian font packages. The emoji of the
// texts fall through to the colour emoji face because the text faces before it lack them.
const char UI_FONT_FAMILIES[] = R"("Segoe UI", "Open Sans", "Noto Color Emoji")";
const char MONO_FONT_FAMILIES[] = R"("Consolas", "DejaVu Sans Mono", "Noto Color Emoji")";

void set_named_style(QWidget* widget, const char* style) {
  widget->setProperty("namedStyle", QString::fromLatin1(style));
  // A plain widget or frame paints a style sheet background only with this attribute.
  widget->setAttribute(Qt::WA_StyledBackground);
}

void add_with_margins(QBoxLayout* layout, QWidget* widget, QMargins margins, int stretch,
                      Qt::Alignment alignment) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(margins.left(), 0, margins.right(), 0);
  row->setSpacing(0);
  row->addWidget(widget, 0, alignment);
  if (margins.top() > 0) layout->addSpacing(margins.top());
  layout->addLayout(row, stretch);
  if (margins.bottom() > 0) layout->addSpacing(margins.bottom());
}

QVBoxLayout* plain_column(QWidget* widget) {
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return column;
}

QHBoxLayout* plain_row(QWidget* widget) {
  auto* row = new QHBoxLayout(widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  return row;
}

void setup_owned_window(QDialog* dialog, const QString& object_name, const QString& title) {
  dialog->setObjectName(object_name);
  dialog->setProperty("toplevel", true);
  dialog->setAttribute(Qt::WA_StyledBackground);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setWindowTitle(title);
  dialog->setSizeGripEnabled(false);
}

}  // namespace gui_detail

namespace {

constexpr int kProgressBarThickness = 18;
// The frame of the control that holds the keyboard focus: 12:1 against the window's background,
// 10:1 against the cards'.
constexpr char kFocusColour[] = "#f9e2af";

QString font_css(const char* families, int points, bool bold = false) {
  return QStringLiteral("font-family: %1; font-size: %2pt; font-weight: %3;")
      .arg(QString::fromLatin1(families))
      .arg(points)
      .arg(bold ? QStringLiteral("bold") : QStringLiteral("normal"));
}

QString ui_font(int points, bool bold = false) {
  return font_css(gui_detail::UI_FONT_FAMILIES, points, bold);
}

// One style sheet for the window and the windows it owns. Named styles are matched by the
// namedStyle property; widgets that set their own font or colours over a style are matched by
// object name. Nothing matches the message boxes and file dialogs, which keep the platform's look.
}  // namespace

namespace gui_detail {

QString build_style_sheet(const NorvanteRepairApp& app) {
  const QString bg = app.bg_color;
  const QString card = app.card_bg;
  const QString accent = app.accent_color;
  const QString text = app.text_color;
  const QString subtext = app.subtext_color;
  QString css;
  const auto rule = [&css](const QString& selector, const QString& body) {
    css += selector + QStringLiteral(" { ") + body + QStringLiteral(" }\n");
  };

  // The named styles.
  rule(R"(*[namedStyle="TFrame"])", "background-color: " + bg + ";");
  rule(R"(*[namedStyle="Card.TFrame"])", "background-color: " + card + "; border: none;");
  rule(R"(QLabel[namedStyle="TLabel"])",
       "background-color: " + bg + "; color: " + text + "; " + ui_font(10));
  rule(R"(QLabel[namedStyle="Header.TLabel"])",
       "background-color: " + bg + "; color: " + accent + "; " + ui_font(16, true));
  rule(R"(QLabel[namedStyle="Subheader.TLabel"])",
       "background-color: " + bg + "; color: " + subtext + "; " + ui_font(9));
  rule(R"(QLabel[namedStyle="CardBold.TLabel"])",
       "background-color: " + card + "; color: " + accent + "; " + ui_font(10, true));
  // Buttons carry a border in their own colour, which turns to the focus colour on focus; border
  // and padding together keep the padding of the named style.
  const QString focus = QString::fromLatin1(kFocusColour);
  rule(R"(QPushButton[namedStyle="Accent.TButton"])",
       ui_font(10, true) + " background-color: " + app.btn_bg +
           "; color: #11111b; border: 2px solid " + app.btn_bg + "; padding: 4px;");
  rule(R"(QPushButton[namedStyle="Accent.TButton"]:hover)",
       "background-color: " + app.btn_hover + "; border-color: " + app.btn_hover + ";");
  // A disabled button keeps this colour under the pointer too: Qt gives a disabled widget no
  // hover state, and the rule stands after :hover all the same. Its text turns light, since the
  // dark text of the enabled button would stand at about 2:1 against this grey.
  rule(R"(QPushButton[namedStyle="Accent.TButton"]:disabled)",
       "background-color: #45475a; border-color: #45475a; color: " + text + ";");
  rule(R"(QPushButton[namedStyle="Browse.TButton"])",
       ui_font(9) + " background-color: #45475a; color: " + text +
           "; border: 2px solid #45475a; padding: 3px;");
  rule(R"(QPushButton[namedStyle="Browse.TButton"]:hover)",
       "background-color: #585b70; border-color: #585b70;");
  rule(R"(QPushButton:focus)", "border-color: " + focus + ";");
  rule(R"(QLineEdit[namedStyle="TEntry"])", "background-color: #181825; color: " + text +
                                                "; border: 1px solid #45475a; padding: 5px; " +
                                                ui_font(9));
  rule(R"(QLineEdit[namedStyle="TEntry"]:focus)", "border: 2px solid " + focus + "; padding: 4px;");
  rule(
      R"(QProgressBar[namedStyle="Custom.Horizontal.TProgressbar"])",
      QStringLiteral("background-color: #181825; border: none; min-height: %1px; max-height: %1px;")
          .arg(kProgressBarThickness));
  rule(R"(QProgressBar[namedStyle="Custom.Horizontal.TProgressbar"]::chunk)",
       "background-color: " + accent + ";");

  // Window backgrounds.
  rule(R"(*[toplevel="true"])", "background-color: " + bg + ";");

  // Widgets with their own font or colours.
  rule("QLabel#promo_title",
       "background-color: " + card + "; color: " + accent + "; " + ui_font(10, true));
  rule("QLabel#promo_text",
       "background-color: " + card + "; color: " + subtext + "; " + ui_font(8));
  rule("QLabel#lbl_status", ui_font(10));
  rule("QLabel#console_heading", ui_font(10, true));
  rule("QCheckBox#chk_deep_repair", "background-color: " + bg + "; color: " + text +
                                        "; border: 2px solid " + bg + "; " + ui_font(9));
  rule("QCheckBox#chk_deep_repair:focus", "border-color: " + focus + ";");
  rule("QCheckBox#chk_deep_repair::indicator",
       "width: 12px; height: 12px; background-color: #181825; border: 1px solid #585b70;");
  rule("QCheckBox#chk_deep_repair::indicator:checked", "background-color: " + accent +
                                                           "; border: 1px solid " + accent +
                                                           "; image: url(:/norvante/check.svg);");
  // The automatic choice of the reference sits on the card of the path rows.
  rule("QCheckBox#chk_auto_ref", "background-color: " + card + "; color: " + text +
                                     "; border: 2px solid " + card + "; " + ui_font(9));
  rule("QCheckBox#chk_auto_ref:focus", "border-color: " + focus + ";");
  rule("QCheckBox#chk_auto_ref::indicator",
       "width: 12px; height: 12px; background-color: #181825; border: 1px solid #585b70;");
  rule("QCheckBox#chk_auto_ref::indicator:checked", "background-color: " + accent +
                                                        "; border: 1px solid " + accent +
                                                        "; image: url(:/norvante/check.svg);");
  // The files of a batch, in the window and in its summary.
  const QString file_lists = QStringLiteral("QTreeWidget#list_batch, QTreeWidget#batch_rows");
  rule(file_lists, "background-color: #181825; alternate-background-color: #1e1e2e; color: " +
                       text + "; border: 1px solid #45475a; " + ui_font(9));
  rule("QTreeWidget#list_batch", "margin-bottom: 6px;");
  rule("QTreeWidget#list_batch:focus, QTreeWidget#batch_rows:focus",
       "border: 2px solid " + focus + ";");
  rule("QTreeWidget#list_batch::item:selected, QTreeWidget#batch_rows::item:selected",
       "background-color: " + accent + "; color: #11111b;");
  rule("QTreeWidget#list_batch QHeaderView::section, QTreeWidget#batch_rows QHeaderView::section",
       "background-color: " + card + "; color: " + accent + "; border: none; padding: 3px 6px; " +
           ui_font(9, true));
  rule("QLabel#batch_row_detail",
       "background-color: " + card + "; color: " + subtext + "; " + ui_font(9));
  rule("QLabel#batch_counts",
       "background-color: " + card + "; color: " + text + "; " + ui_font(10, true));
  // The style sheet colour is the insertion cursor's; the lines carry their own text colour.
  rule("QPlainTextEdit#log_text",
       "background-color: #11111b; color: #cdd6f4; "
       "border: 5px solid #11111b; " +
           font_css(gui_detail::MONO_FONT_FAMILIES, 9));
  rule("QPlainTextEdit#log_text:focus", "border: 2px solid " + focus + "; padding: 3px;");
  // The diagnosis's text, in the console's face and colours.
  rule("QPlainTextEdit#diagnosis_text",
       "background-color: #11111b; color: #a6e3a1; border: 5px solid #11111b; " +
           font_css(gui_detail::MONO_FONT_FAMILIES, 9));
  rule("QPlainTextEdit#diagnosis_text:focus", "border: 2px solid " + focus + "; padding: 3px;");

  // The menu bar and its menu.
  rule("QMenuBar#menu_bar",
       "background-color: #252538; color: " + text + "; border: none; " + ui_font(9));
  rule("QMenuBar#menu_bar::item", "background: transparent; padding: 4px 10px;");
  rule("QMenuBar#menu_bar::item:selected, QMenuBar#menu_bar::item:pressed",
       "background-color: " + accent + "; color: #11111b;");
  rule("QMenu#help_menu",
       "background-color: #252538; color: " + text + "; border: none; " + ui_font(9));
  rule("QMenu#help_menu::item", "background: transparent; padding: 6px 24px 6px 14px;");
  rule("QMenu#help_menu::item:selected", "background-color: " + accent + "; color: #11111b;");
  rule("QMenu#help_menu::separator", "height: 1px; background: #45475a; margin: 4px 8px;");

  // The result dialog.
  rule("QLabel#result_heading",
       "background-color: " + bg + "; color: #a6e3a1; " + ui_font(15, true));
  rule("QLabel#result_heading_partial",
       "background-color: " + bg + "; color: " + focus + "; " + ui_font(15, true));
  rule("QLabel#result_share",
       "background-color: " + card + "; color: " + text + "; " + ui_font(10, true));
  rule("QLabel#result_text", "background-color: " + card + "; color: " + text + "; " + ui_font(10));
  rule("QLabel#result_promo",
       "background-color: " + card + "; color: " + subtext + "; " + ui_font(9));
  rule("QLabel#result_saved",
       "background-color: " + card + "; color: " + accent + "; " + ui_font(9, true));
  rule("QLabel#result_file", "background-color: " + card + "; color: " + text + "; " + ui_font(9));
  rule("QLabel#result_legend_text",
       "background-color: " + card + "; color: " + subtext + "; " + ui_font(8));
  rule("QLabel#result_counts",
       "background-color: " + card + "; color: " + text + "; " + ui_font(9));
  rule("QLabel#result_decoding",
       "background-color: " + card + "; color: " + text + "; " + ui_font(9));
  rule("QLabel#result_deep_hint",
       "background-color: " + card + "; color: " + accent + "; " + ui_font(9));
  // The decoding check's pictures: each a flat button with its time under it.
  rule("QScrollArea#result_thumbnails", "background-color: " + card + "; border: none;");
  rule("QToolButton#result_thumbnail", "background-color: " + card + "; color: " + subtext +
                                           "; border: 1px solid " + card + "; padding: 2px; " +
                                           ui_font(8));
  rule("QToolButton#result_thumbnail:hover", "border: 1px solid " + accent + ";");

  // The text areas of the information windows.
  rule("QPlainTextEdit#info_text",
       "background-color: #181825; color: " + text + "; border: 5px solid #181825; " + ui_font(10));
  rule("QPlainTextEdit#info_text:focus", "border: 2px solid " + focus + "; padding: 3px;");
  return css;
}

QString scroll_bar_style_sheet() {
  return QStringLiteral(
      "QScrollBar:vertical { background: #181825; width: 10px; margin: 0; border: none; }\n"
      "QScrollBar::handle:vertical { background: #585b70; min-height: 24px; border-radius: 4px; }\n"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical "
      "{ height: 0; border: none; background: none; }\n"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n");
}

}  // namespace gui_detail

}  // namespace norvante
