// Two widgets of the window: a label that shows a long text elided in the middle, and the strip
// that pictures a repaired file from its first to its last byte by where each stretch went.
//
// Thread-safety: widgets of the UI thread; strip_columns and strip_segments are plain functions.
#pragma once

#include <QLabel>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "repair/report.h"

namespace norvante {

// A one-line label whose text, when wider than the label, is shown with its middle left out
// ("/home/ana/…/clip_reparado.mp4"). text() stays the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
  // The text as it is drawn at the label's present width.
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One column of the strip: the bytes of the damaged file it covers, by fate, and those that no
// method accounted for (headers, a trailing index, whatever lay outside the media data).
struct StripColumn {
  std::array<double, kByteFateCount> fate_bytes{};
  double unaccounted = 0.0;
};
// The strip of width columns over the whole damaged file; each column covers an equal share of
// it, taken from the map's cells in proportion where a column covers part of a cell.
std::vector<StripColumn> strip_columns(const RecoveryMap& map, int width);

// A run of columns [begin, end) whose bytes mostly went to fate (none: mostly unaccounted).
struct StripSegment {
  int begin = 0;
  int end = 0;
  std::optional<ByteFate> fate;
  bool operator==(const StripSegment&) const = default;
};
std::vector<StripSegment> strip_segments(const RecoveryMap& map, int width);

// The colour of each fate on the strip and in its legend, and of the unaccounted bytes.
QColor fate_colour(std::optional<ByteFate> fate);
// The legend's word for each fate ("Video", "Sonido"...).
QString fate_name(std::optional<ByteFate> fate);

// The strip: each column stacks its shares from top to bottom in the order video, sound, kept,
// skipped, unaccounted, so a stretch of interleaved video and sound shows both.
class RecoveryStrip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 22;

  explicit RecoveryStrip(RecoveryMap map, QWidget* parent = nullptr);
  const RecoveryMap& map() const { return map_; }
  // The fates present on the map, in the legend's order; none stands for unaccounted bytes.
  std::vector<std::optional<ByteFate>> fates_shown() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RecoveryMap map_;
};

}  // namespace norvante
