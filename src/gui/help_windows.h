// The help menu's three information windows (instructions, formats, About) and their texts.
//
// Thread-safety: widgets of the UI thread.
#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

namespace norvante {

// The texts of the three information windows.
extern const char INSTRUCTIONS_TEXT[];
extern const char EXTENSIONS_TEXT[];
extern const char ABOUT_SUBTITLE[];
extern const char ABOUT_TEXT[];

// What tells the three windows apart; margins are above and below, in pixels.
struct InfoWindowSpec {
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

// A window owned by owner, in front of it, holding the application's input grab while open and
// destroyed when closed: a header, an optional subtitle, the read-only text and "Cerrar".
class InfoWindow : public QDialog {
  Q_OBJECT

 public:
  InfoWindow(const InfoWindowSpec& info, QWidget* owner);
};

}  // namespace norvante
