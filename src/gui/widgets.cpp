/*
 * Draws where the bytes of a damaged file ended up, and draws a label whose text is shortened to
 * fit. strip_columns spreads the byte counts of the map's cells over pixel columns; RecoveryStrip
 * paints each column as stacked shares, while strip_segments reduces each to its largest share and
 * joins equal neighbours. An empty optional stands for unaccounted bytes throughout, and the
 * legend and the painting share one order. Nothing is cached: each paint computes its columns
 * again from the map and the current width.
 */
#include "gui/widgets.h"

#include <QPainter>
#include <QStyle>
#include <algorithm>
#include <cmath>

namespace norvante {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// Computed from the current width at each call, so text() keeps the whole string and a wider label
// shows more of it.
QString ElidedLabel::shown_text() const {
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

// QLabel's own painting is not called, since it would draw the unshortened text; the frame it
// would have drawn therefore has to be drawn here.
void ElidedLabel::paintEvent(QPaintEvent*) {
  // The background is the style sheet's, painted before this; only the frame and the text here.
  QPainter painter(this);
  drawFrame(&painter);
  style()->drawItemText(&painter, contentsRect(),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                        isEnabled(), shown_text(), foregroundRole());
}

// ---------------------------------------------------------------------------------------------
namespace {

// The order of the shares in a column, top to bottom, and of the legend; the last is unaccounted.
constexpr std::array<ByteFate, kByteFateCount> kFateOrder = {ByteFate::kVideo, ByteFate::kSound,
                                                             ByteFate::kKept, ByteFate::kSkipped};

// The enumerator's value is the index into fate_bytes, so a new fate must stay below
// kByteFateCount and needs its place in kFateOrder, fate_colour and fate_name.
double share_of(const StripColumn& column, std::optional<ByteFate> fate) {
  return fate ? column.fate_bytes[static_cast<std::size_t>(*fate)] : column.unaccounted;
}

// Walks the order backwards with >=, so of equal shares the last one visited stays: with 50 bytes
// each of sound, video and unaccounted, sound replaces unaccounted and video then replaces sound.
// A column without bytes gives an empty optional, because a share of zero is not accepted.
std::optional<ByteFate> dominant_fate(const StripColumn& column) {
  std::optional<ByteFate> best;
  double most = column.unaccounted;
  // The fates win ties against unaccounted bytes, and earlier fates against later ones.
  for (auto it = kFateOrder.rbegin(); it != kFateOrder.rend(); ++it) {
    if (share_of(column, *it) >= most && share_of(column, *it) > 0) {
      most = share_of(column, *it);
      best = *it;
    }
  }
  return best;
}

std::vector<std::optional<ByteFate>> legend_order() {
  std::vector<std::optional<ByteFate>> order(kFateOrder.begin(), kFateOrder.end());
  order.push_back(std::nullopt);
  return order;
}

}  // namespace

// Splits each cell among the columns it overlaps. With 1000 bytes and width 4 a column spans 250
// bytes; a cell from 200 to 300 holding 60 video bytes gives columns 0 and 1 half each: 30 video
// and 20 unaccounted. A width of zero or less gives no columns, and an empty map gives columns of
// zeros.
std::vector<StripColumn> strip_columns(const RecoveryMap& map, int width) {
  std::vector<StripColumn> columns(static_cast<std::size_t>(std::max(width, 0)));
  const std::vector<RecoveryMap::Cell>& cells = map.cells();
  const std::uint64_t size = map.file_size();
  if (columns.empty() || size == 0 || cells.empty()) return columns;
  const auto cell_end = [&](std::size_t i) {
    return i + 1 < cells.size() ? map.cell_begin(i + 1) : size;
  };
  const double bytes_per_column = static_cast<double>(size) / width;
  std::size_t first = 0;
  for (int x = 0; x < width; ++x) {
    const double begin = bytes_per_column * x;
    // The last column ends at the exact file size, so floating-point rounding cannot drop the
    // final bytes.
    const double end = x + 1 == width ? static_cast<double>(size) : bytes_per_column * (x + 1);
    // Column starts only grow, so first never moves back; a cell crossing a column's end stays
    // first for the next column.
    while (first < cells.size() && static_cast<double>(cell_end(first)) <= begin)
      ++first;
    StripColumn& column = columns[static_cast<std::size_t>(x)];
    for (std::size_t i = first; i < cells.size() && static_cast<double>(map.cell_begin(i)) < end;
         ++i) {
      const double cell_begin = static_cast<double>(map.cell_begin(i));
      const double cell_size = static_cast<double>(cell_end(i)) - cell_begin;
      if (cell_size <= 0) continue;
      const double overlap = std::min(end, cell_begin + cell_size) - std::max(begin, cell_begin);
      if (overlap <= 0) continue;
      // A cell's bytes are taken as spread evenly over it.
      const double part = overlap / cell_size;
      double counted = 0;
      for (std::size_t f = 0; f < kByteFateCount; ++f) {
        column.fate_bytes[f] += static_cast<double>(cells[i][f]) * part;
        counted += static_cast<double>(cells[i][f]);
      }
      // Counts above the cell's size would make this negative, hence the floor at zero.
      column.unaccounted += std::max(0.0, cell_size - counted) * part;
    }
  }
  return columns;
}

// Segments are half-open and leave no gaps: three video columns followed by two of sound give 0 to
// 3 and 3 to 5.
std::vector<StripSegment> strip_segments(const RecoveryMap& map, int width) {
  std::vector<StripSegment> segments;
  const std::vector<StripColumn> columns = strip_columns(map, width);
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const std::optional<ByteFate> fate = dominant_fate(columns[x]);
    if (!segments.empty() && segments.back().fate == fate) {
      segments.back().end = static_cast<int>(x + 1);
    } else {
      segments.push_back({static_cast<int>(x), static_cast<int>(x + 1), fate});
    }
  }
  return segments;
}

QColor fate_colour(std::optional<ByteFate> fate) {
  if (!fate) return QColor(0x58, 0x5b, 0x70);  // #585b70
  switch (*fate) {
    case ByteFate::kVideo:
      return QColor(0x89, 0xb4, 0xfa);  // #89b4fa, the window's accent
    case ByteFate::kSound:
      return QColor(0xf9, 0xe2, 0xaf);  // #f9e2af
    case ByteFate::kKept:
      return QColor(0xa6, 0xe3, 0xa1);  // #a6e3a1
    case ByteFate::kSkipped:
      return QColor(0xf3, 0x8b, 0xa8);  // #f38ba8
  }
  return {};
}

QString fate_name(std::optional<ByteFate> fate) {
  if (!fate) return QStringLiteral("Sin analizar");
  switch (*fate) {
    case ByteFate::kVideo:
      return QStringLiteral("Video");
    case ByteFate::kSound:
      return QStringLiteral("Sonido");
    case ByteFate::kKept:
      return QStringLiteral("Conservado");
    case ByteFate::kSkipped:
      return QStringLiteral("Omitido");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
RecoveryStrip::RecoveryStrip(RecoveryMap map, QWidget* parent)
    : QWidget(parent), map_(std::move(map)) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setToolTip(
      QStringLiteral("El archivo dañado de su primer a su último byte: dónde terminó cada "
                     "tramo."));
}

std::vector<std::optional<ByteFate>> RecoveryStrip::fates_shown() const {
  // A fate enters the legend when it holds at least one cell's worth of the file, so that it can
  // be seen on the strip.
  std::array<std::uint64_t, kByteFateCount> totals{};
  std::uint64_t counted = 0;
  for (const RecoveryMap::Cell& cell : map_.cells()) {
    for (std::size_t f = 0; f < kByteFateCount; ++f) {
      totals[f] += cell[f];
      counted += cell[f];
    }
  }
  const std::uint64_t size = map_.file_size();
  // For a file with fewer bytes than kCells the division gives 0, which would let fates without a
  // single byte into the legend; the minimum of 1 keeps them out.
  const std::uint64_t visible = std::max<std::uint64_t>(1, size / RecoveryMap::kCells);
  std::vector<std::optional<ByteFate>> shown;
  for (const std::optional<ByteFate>& fate : legend_order()) {
    const std::uint64_t bytes =
        fate ? totals[static_cast<std::size_t>(*fate)] : (size > counted ? size - counted : 0);
    if (bytes >= visible) shown.push_back(fate);
  }
  return shown;
}

QSize RecoveryStrip::sizeHint() const {
  return {RecoveryMap::kCells / 2, kHeight};
}

QSize RecoveryStrip::minimumSizeHint() const {
  return {1, kHeight};
}

void RecoveryStrip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int height = this->height();
  const std::vector<StripColumn> columns = strip_columns(map_, width());
  const std::vector<std::optional<ByteFate>> order = legend_order();
  for (std::size_t x = 0; x < columns.size(); ++x) {
    double total = columns[x].unaccounted;
    for (double bytes : columns[x].fate_bytes)
      total += bytes;
    // Nothing to draw, and the division by total below needs it above zero.
    if (total <= 0) continue;
    // Cumulative rounding, so that the shares of a column always fill it exactly.
    double above = 0;
    int top = 0;
    for (const std::optional<ByteFate>& fate : order) {
      above += share_of(columns[x], fate);
      // With three equal shares and a height of 10 the bottoms fall at 3, 7 and 10; rounding each
      // share alone would give 3 + 3 + 3 and leave a row bare.
      const int bottom = static_cast<int>(std::lround(above / total * height));
      if (bottom > top)
        painter.fillRect(QRect(static_cast<int>(x), top, 1, bottom - top), fate_colour(fate));
      top = std::max(top, bottom);
    }
  }
}

}  // namespace norvante
