// The window's look and layout helpers: named styles matched by the window's one style sheet,
// margins around widgets, and the frame of the windows the main window owns.
#pragma once

#include <QMargins>
#include <QString>
#include <Qt>

class QBoxLayout;
class QDialog;
class QHBoxLayout;
class QVBoxLayout;
class QWidget;

namespace norvante {

class NorvanteRepairApp;

namespace gui_detail {
// Gives a widget one of the window's named styles ("TLabel", "Card.TFrame", "Accent.TButton"...),
// which the window's style sheet matches by the widget's "namedStyle" property.
void set_named_style(QWidget* widget, const char* style);
// The texts of the repair button.
extern const char REPAIR_BUTTON_TEXT[];
extern const char CANCEL_BUTTON_TEXT[];
extern const char CANCELLING_BUTTON_TEXT[];
// The reference field's placeholder while deep repair lets it stay empty, and its tooltip.
extern const char REFERENCE_OPTIONAL_PLACEHOLDER[];
extern const char REFERENCE_FIELD_TOOLTIP[];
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
// Makes dialog a window owned by its parent (in front of it, without a task-bar entry of its own)
// that holds the application's input grab while it is open and is destroyed when closed.
void setup_owned_window(QDialog* dialog, const QString& object_name, const QString& title);
// The dark scroll bar of a text area, for the area's own style sheet (a rule of the window's
// style sheet does not reach the scroll bars inside a text area).
QString scroll_bar_style_sheet();
}  // namespace gui_detail

}  // namespace norvante
