// The result dialog: its texts, the saved file, the picture of the recovery with its legend and
// counts, and its buttons.
#include "gui/result_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringList>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "gui/main_window.h"
#include "gui/style.h"
#include "gui/widgets.h"
#include "repair/messages.h"

namespace norvante {

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::plain_row;
using gui_detail::set_named_style;

// With these margins the fixed width of 580 leaves 532 for the card (less 24 on each side) and 500
// for its text (less 16 on each side). The two side margins and the button gap also serve the
// batch dialog further down.
constexpr int kResultSideMargin = 24;
constexpr int kResultCardTextMargin = 16;
constexpr int kResultWrapWidth = 510;
constexpr int kResultWidth = 580;
constexpr int kResultHeight = 360;
constexpr int kResultButtonGap = 8;

// Seconds with two decimals and a decimal comma.
QString seconds_text(double seconds) {
  // QString::number writes a point whatever the system's language and groups no digits, so
  // swapping that one character is enough: 75.5 becomes "75,50".
  return QString::number(seconds, 'f', 2).replace(QLatin1Char('.'), QLatin1Char(','));
}

// A time as a player shows it: "1:02:03" or "02:03".
QString clock_text(double seconds) {
  // Rounded down, with a negative time taken as 0. 3723.9 gives 3723 whole seconds: 1 hour, 3723 /
  // 60 % 60 = 2 minutes and 3 seconds, so "1:02:03". Below one hour the hours are left out
  // altogether.
  const auto total = static_cast<long long>(std::floor(std::max(0.0, seconds)));
  const long long hours = total / 3600;
  const QString minutes_seconds = QStringLiteral("%1:%2")
                                      .arg(total / 60 % 60, 2, 10, QLatin1Char('0'))
                                      .arg(total % 60, 2, 10, QLatin1Char('0'));
  return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutes_seconds) : minutes_seconds;
}

// A file kept whole with its own index: what came back is what the damaged file holds, whatever
// the reference's bit rate suggests.
bool kept_whole(const RepairReport& report) {
  // The method alone does not settle it: trimmed tables or skipped bytes mean that something was
  // left behind even though the file's own index was used.
  return report.method == MethodId::kHeaderRestoration && !report.tables_trimmed &&
         report.skipped_bytes == 0;
}

// The first lines of the card: the video and each sound track that came back, the video against
// the duration the damaged file's size suggests unless the file was kept whole.
QStringList share_lines(const RecoveredShare& share, bool whole_file) {
  QStringList lines;
  QString video = QStringLiteral("Video recuperado: %1 s").arg(seconds_text(share.video_seconds()));
  if (whole_file) {
    // The estimate drawn from the file's size is left out here, since a percentage below 100
    // beside a complete file would read as a loss.
    video += QStringLiteral(", el archivo completo");
  } else if (const std::optional<double> part = share.video_share()) {
    // The share is capped at 1 because the suggested duration is only an estimate: a share of 1.3
    // reads "100 %", one of 0.254 reads "25 %". Reading suggested_seconds here relies on
    // video_share() holding a value only when there is a suggested duration.
    video += QStringLiteral(" de los %1 s que sugiere el tamaño del archivo dañado (%2 %)")
                 .arg(seconds_text(*share.suggested_seconds))
                 .arg(std::lround(std::min(*part, 1.0) * 100.0));
  }
  lines << video + QLatin1Char('.');
  const std::vector<double> sound = share.sound_seconds();
  // True once one track has some sound. An empty list gives false, so the branch that reads
  // sound.front() is reached only with exactly one track present.
  const bool any_sound =
      std::any_of(sound.begin(), sound.end(), [](double seconds) { return seconds > 0.0; });
  if (!any_sound) {
    lines << QStringLiteral("Sonido: sin sonido.");
  } else if (sound.size() == 1) {
    lines << QStringLiteral("Sonido recuperado: %1 s.").arg(seconds_text(sound.front()));
  } else {
    // A silent track among several is still listed, with "0,00 s", so that the numbers shown match
    // the tracks' positions, counted from 1.
    for (std::size_t i = 0; i < sound.size(); ++i)
      lines << QStringLiteral("Sonido recuperado (pista %1): %2 s.")
                   .arg(i + 1)
                   .arg(seconds_text(sound[i]));
  }
  return lines;
}

}  // namespace

bool ResultDialog::is_whole(const RepairReport& report,
                            const std::optional<RecoveredShare>& share) {
  // The order of the tests matters. Known losses decide first, and no favourable share can
  // outweigh them; only then may a file kept whole pass whatever its share says.
  if (report.skipped_bytes > 0 || report.tables_trimmed) return false;
  // Sound found beside the pictures but left out (its settings could not be shown without a
  // reference): the recording did not come back whole.
  if (!report.sound_left_out.empty()) return false;
  // Trimmed tables and skipped bytes are already ruled out at this point, so what this call still
  // decides is whether the method was the header restoration.
  if (kept_whole(report)) return true;
  // Without a measured share nothing speaks against the result, so it counts as whole. A share can
  // be missing because the file's size or the output could not be read.
  return !share || share->whole();
}

ResultDialog::ResultDialog(const RepairReport& report, const std::optional<RecoveredShare>& share,
                           bool deep_repair_offered, std::shared_ptr<DesktopServices> services,
                           QWidget* owner)
    : QDialog(owner), report_(report), services_(std::move(services)) {
  QDialog* dialog = this;
  // Judged once and used for the title, the heading, the text and the deep repair hint, so that
  // these cannot contradict one another. The batch summary applies the same test to its rows.
  const bool whole = is_whole(report, share);
  const QString title = whole ? QStringLiteral("¡Video reparado con éxito! 🚀")
                              : QStringLiteral("Video reparado solo en parte");
  gui_detail::setup_owned_window(dialog, QStringLiteral("result_dialog"), title);
  QVBoxLayout* column = plain_column(dialog);

  auto* heading = new QLabel(title, dialog);
  heading->setObjectName(whole ? QStringLiteral("result_heading")
                               : QStringLiteral("result_heading_partial"));
  add_with_margins(column, heading, QMargins(kResultSideMargin, 20, kResultSideMargin, 8));

  auto* card = new QFrame(dialog);
  card->setFrameShape(QFrame::NoFrame);
  set_named_style(card, "Card.TFrame");
  QVBoxLayout* card_column = plain_column(card);
  // This helper and the next capture local variables by reference, so they may be used only while
  // the constructor runs. A slot connected below must capture what it needs by value instead. The
  // card's rows appear in the order in which they are added.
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
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setMaximumWidth(kResultWrapWidth);
    add_card_widget(label, above, below);
    return label;
  };
  // What came back against what the damaged file holds comes first, so that a partial result is
  // never taken for a whole one.
  if (share)
    add_card_text(QStringLiteral("result_share"),
                  share_lines(*share, kept_whole(report)).join(QLatin1Char('\n')), 12, 6);
  add_card_text(QStringLiteral("result_text"),
                whole ? QStringLiteral("El proceso de reparación ha finalizado correctamente y tu "
                                       "archivo de video se ha generado sin errores.")
                      : QStringLiteral("El proceso de reparación ha finalizado, pero el video "
                                       "reparado no contiene todo lo que guarda el archivo "
                                       "dañado."),
                share ? 0 : 12, 10);
  // A report without an output path gets no saved file row, no thumbnails and no folder button:
  // each of them would have no file to point to.
  if (!report.output_path.empty()) _add_saved_file_row(card, card_column);
  // A map of size 0 has no bytes to draw. The strip has to exist before its legend, which asks it
  // for the fates it shows. The counts keep a gap of 4 below them when the decoding line follows,
  // and 10 when they end the group.
  if (report.map.file_size() > 0) {
    auto* strip = new RecoveryStrip(report.map, card);
    strip->setObjectName(QStringLiteral("recovery_strip"));
    add_card_widget(strip, 0, 6);
    add_card_widget(_make_strip_legend(card, *strip), 0, 6);
    add_card_text(QStringLiteral("result_counts"),
                  window_figures(QString::fromStdString(messages::recovery_summary(report))), 0,
                  report.decoding ? 4 : 10);
  }
  if (report.decoding) {
    add_card_text(
        QStringLiteral("result_decoding"),
        window_figures(QString::fromStdString(messages::decoding_summary(*report.decoding))), 0,
        10);
  }
  if (report.decoding && !report.decoding->pictures.empty() && !report.output_path.empty())
    add_card_widget(_make_thumbnail_strip(card, *report.decoding), 0, 10);
  // A whole result needs no hint.
  if (!whole && _deep_repair_could_do_more(report)) {
    add_card_text(QStringLiteral("result_deep_hint"),
                  QStringLiteral("¿La grabación se cortó mientras se grababa? Repárela otra vez "
                                 "con 'Reparación profunda' marcada para recuperar más video y "
                                 "el audio."),
                  0, 10);
  }
  QPushButton* deep_repair = nullptr;
  // The button has the hint's conditions and one more: the caller must offer the repeat. A dialog
  // opened from a batch row can therefore show the hint without the button.
  if (deep_repair_offered && !whole && _deep_repair_could_do_more(report)) {
    deep_repair = new QPushButton(QStringLiteral("Probar reparación profunda"), card);
    deep_repair->setObjectName(QStringLiteral("btn_result_deep"));
    set_named_style(deep_repair, "Accent.TButton");
    add_with_margins(card_column, deep_repair,
                     QMargins(kResultCardTextMargin, 0, kResultCardTextMargin, 10), 0,
                     Qt::AlignLeft);
    // The dialog closes before it asks for the new repair, so the old result is off the screen
    // when that repair starts. Emitting after close() is still valid, because Qt deletes a widget
    // closed this way later, from the event loop, if at all.
    connect(deep_repair, &QPushButton::clicked, dialog, [this] {
      close();
      emit deep_repair_requested();
    });
  }
  add_card_text(QStringLiteral("result_promo"),
                QStringLiteral("Si también perdiste fotos, documentos, carpetas o archivos "
                               "formateados en tu computadora o pendrive, podés recuperarlos fácil "
                               "y rápido.\n\nConocé Norvante, nuestra solución integral de "
                               "recuperación de datos."),
                0, 12);
  // The stretch takes the height left over when the content needs less than the minimum, which
  // keeps the texts together at the top of the card.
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
  QPushButton* open_folder = nullptr;
  if (!report.output_path.empty()) {
    open_folder = new QPushButton(QStringLiteral("📂 Abrir carpeta"), buttons);
    open_folder->setObjectName(QStringLiteral("btn_result_open_folder"));
    set_named_style(open_folder, "Browse.TButton");
    button_row->addWidget(open_folder);
    button_row->addSpacing(kResultButtonGap);
    // Made absolute now and captured by value: the click comes after the constructor has returned,
    // and a relative output path would otherwise depend on the working directory at that moment.
    const QString folder =
        QFileInfo(QString::fromStdString(report.output_path)).absoluteDir().absolutePath();
    connect(open_folder, &QPushButton::clicked, dialog,
            [this, folder] { services_->open_url(QUrl::fromLocalFile(folder)); });
  }
  button_row->addWidget(accept);
  add_with_margins(column, buttons, QMargins(kResultSideMargin, 0, kResultSideMargin, 20));

  connect(call_to_action, &QPushButton::clicked, dialog, [this, dialog] {
    services_->open_url(QUrl(QString::fromLatin1(DOWNLOAD_PAGE_URL)));
    dialog->close();
  });
  connect(accept, &QPushButton::clicked, dialog, &QDialog::close);

  // Enter and Space act on "Aceptar", which holds the focus; the call to action comes last.
  accept->setDefault(true);
  // Buttons that were not made are left out, so the chain has no gaps: with all four it runs
  // accept, folder, deep repair, call to action; with neither optional button it goes from accept
  // straight to the call to action.
  std::vector<QWidget*> order = {accept};
  if (open_folder) order.push_back(open_folder);
  if (deep_repair) order.push_back(deep_repair);
  order.push_back(call_to_action);
  // setTabOrder places the second widget right after the first, so the pairs must be linked from
  // the front for the whole list to come out in order.
  for (std::size_t i = 1; i < order.size(); ++i)
    QWidget::setTabOrder(order[i - 1], order[i]);
  accept->setFocus();

  // The spoken-for 580 by 360, taller where the picture of the recovery needs room; fixed.
  dialog->ensurePolished();
  // Measured last, once every row is in the layout and the style is applied, because the wrapped
  // texts grow in height as the width shrinks. Content that needs 452 pixels gives 452, while
  // content that needs 300 stays at 360.
  const int height = std::max(kResultHeight, column->totalHeightForWidth(kResultWidth));
  dialog->setFixedSize(kResultWidth, height);
}

void ResultDialog::_add_saved_file_row(QWidget* card, QVBoxLayout* card_column) {
  const RepairReport& report = report_;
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
  file->setToolTip(path);
  // With its width ignored, a long path cannot widen the row. The label gets the space left beside
  // "Guardado en:" through its stretch of 1, and the tool tip holds the full path.
  file->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row_layout->addWidget(saved);
  row_layout->addSpacing(6);
  row_layout->addWidget(file, 1);
  add_with_margins(card_column, row, QMargins(kResultCardTextMargin, 0, kResultCardTextMargin, 10));
}

QWidget* ResultDialog::_make_strip_legend(QWidget* card, const RecoveryStrip& strip) {
  constexpr int kChipSize = 10;
  constexpr int kChipGap = 5;
  constexpr int kEntryGap = 14;
  auto* legend = new QFrame(card);
  legend->setObjectName(QStringLiteral("result_legend"));
  legend->setFrameShape(QFrame::NoFrame);
  set_named_style(legend, "Card.TFrame");
  auto* row = plain_row(legend);
  // The entries come from the strip itself, so the legend explains just the colours in use. A fate
  // can be empty; colour and name are both looked up from that same optional value, which keeps
  // the two in step.
  for (const std::optional<ByteFate>& fate : strip.fates_shown()) {
    auto* chip = new QFrame(legend);
    chip->setFixedSize(kChipSize, kChipSize);
    chip->setAttribute(Qt::WA_StyledBackground);
    chip->setStyleSheet(
        QStringLiteral("background-color: %1; border: none;").arg(fate_colour(fate).name()));
    auto* name = new QLabel(fate_name(fate), legend);
    name->setObjectName(QStringLiteral("result_legend_text"));
    // The gap goes before an entry and is skipped for the first one, so the legend starts flush
    // with the other rows of the card.
    if (row->count() > 0) row->addSpacing(kEntryGap);
    row->addWidget(chip, 0, Qt::AlignVCenter);
    row->addSpacing(kChipGap);
    row->addWidget(name);
  }
  row->addStretch(1);
  return legend;
}

QWidget* ResultDialog::_make_thumbnail_strip(QWidget* card, const DecodingReport& decoding) {
  constexpr int kThumbnailGap = 6;
  auto* area = new QScrollArea(card);
  area->setObjectName(QStringLiteral("result_thumbnails"));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setMaximumWidth(kResultWrapWidth);
  auto* strip = new QFrame(area);
  strip->setFrameShape(QFrame::NoFrame);
  set_named_style(strip, "Card.TFrame");
  auto* row = plain_row(strip);
  row->setSpacing(kThumbnailGap);
  const QString output = QString::fromStdString(report_.output_path);
  // Stays 0 when every picture is skipped by the size check; the area is then only as tall as its
  // scroll bar.
  int tallest = 0;
  for (const KeyframePicture& picture : decoding.pictures) {
    // QImage reads the buffer in place and trusts the sizes it is given, so a buffer of another
    // length must not reach it. A picture of 128 by 72 needs 128 * 3 * 72 = 27648 bytes. The signs
    // are tested first, since a negative size would turn huge in the cast, and the cast keeps the
    // product out of int.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() !=
            static_cast<std::size_t>(picture.width) * 3 * static_cast<std::size_t>(picture.height))
      continue;
    // The line length is given because QImage otherwise expects lines padded to 4 bytes: at a
    // width of 125 a line here has 375 bytes, not 376.
    const QImage image(picture.rgb.data(), picture.width, picture.height, picture.width * 3,
                       QImage::Format_RGB888);
    auto* button = new QToolButton(strip);
    button->setObjectName(QStringLiteral("result_thumbnail"));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // The copy gives the icon pixels of its own, so the button does not depend on the report's
    // buffer, which the image only borrows.
    button->setIcon(QIcon(QPixmap::fromImage(image.copy())));
    button->setIconSize(QSize(picture.width, picture.height));
    button->setText(clock_text(picture.seconds));
    button->setToolTip(
        QStringLiteral("Abrir el video reparado en %1").arg(clock_text(picture.seconds)));
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    // The unrounded time is what the player gets; the label shows whole seconds only. It is
    // captured by value because the click comes long after the loop has ended.
    const double seconds = picture.seconds;
    connect(button, &QToolButton::clicked, this,
            [this, output, seconds] { services_->open_video_at(output, seconds); });
    row->addWidget(button);
    tallest = std::max(tallest, button->sizeHint().height());
  }
  row->addStretch(1);
  area->setWidget(strip);
  // Room for the scroll bar is set aside from the start, so that it does not cover the time labels
  // when the pictures are wider than the area.
  area->setFixedHeight(tallest + area->horizontalScrollBar()->sizeHint().height());
  return area;
}

bool ResultDialog::_deep_repair_could_do_more(const RepairReport& report) {
  // The methods after deep repair ran while it was off: deep repair, when on, runs before them
  // and is listed among the declined methods when it found nothing.
  const bool rebuilt_without_it =
      report.method == MethodId::kReferenceGuided || report.method == MethodId::kFrameScan;
  // A report that lists deep repair as declined has already tried it, so repeating it would bring
  // nothing new. Results of other methods, or without a method, give false as well.
  return rebuilt_without_it && std::find(report.declined.begin(), report.declined.end(),
                                         MethodId::kDeepRepair) == report.declined.end();
}

// ---------------------------------------------------------------------------------------------
// The summary of a batch.

namespace {

constexpr int kBatchResultWidth = 720;
constexpr int kBatchResultHeight = 460;

QString file_name_of(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).fileName();
}

}  // namespace

QString batch_verdict(const BatchFileResult& result) {
  using Outcome = BatchFileResult::Outcome;
  // The switch has no default, so a compiler can point out an outcome added later without a text;
  // the empty string after it covers only values outside the enumeration.
  switch (result.outcome) {
    case Outcome::kWaiting:
      return QStringLiteral("En espera");
    case Outcome::kRunning:
      return QStringLiteral("Reparando...");
    case Outcome::kRepaired:
      // The same test titles the file's own dialog, so a row and the dialog it opens agree on
      // whether the video came back whole.
      return ResultDialog::is_whole(result.report, result.share)
                 ? QStringLiteral("Reparado")
                 : QStringLiteral("Reparado solo en parte");
    case Outcome::kFailed:
      return QStringLiteral("Error: ") + result.message;
    case Outcome::kSkipped:
      return QStringLiteral("Omitido: ") + result.message;
    case Outcome::kCancelled:
      return QStringLiteral("Cancelado");
  }
  return QString();
}

BatchResultDialog::BatchResultDialog(std::vector<BatchFileResult> results,
                                     const QString& output_folder,
                                     std::shared_ptr<DesktopServices> services, QWidget* owner)
    : QDialog(owner), results_(std::move(results)), services_(std::move(services)) {
  using Outcome = BatchFileResult::Outcome;
  std::size_t repaired = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::size_t cancelled = 0;
  for (const BatchFileResult& result : results_) {
    // Each comparison adds 0 or 1. Files recovered only in part count as repaired here, so "3 de
    // 3" can stand under a title that does not claim success. A file still waiting or running
    // would show only in the total.
    repaired += result.outcome == Outcome::kRepaired;
    failed += result.outcome == Outcome::kFailed;
    skipped += result.outcome == Outcome::kSkipped;
    cancelled += result.outcome == Outcome::kCancelled;
  }
  const bool all_repaired =
      std::all_of(results_.begin(), results_.end(), [](const BatchFileResult& result) {
        return result.outcome == Outcome::kRepaired &&
               ResultDialog::is_whole(result.report, result.share);
      });
  const QString title = all_repaired ? QStringLiteral("¡Videos reparados con éxito! 🚀")
                                     : QStringLiteral("Reparación de varios videos finalizada");
  gui_detail::setup_owned_window(this, QStringLiteral("batch_result_dialog"), title);
  setFixedSize(kBatchResultWidth, kBatchResultHeight);
  QVBoxLayout* column = plain_column(this);

  auto* heading = new QLabel(title, this);
  heading->setObjectName(all_repaired ? QStringLiteral("result_heading")
                                      : QStringLiteral("result_heading_partial"));
  add_with_margins(column, heading, QMargins(kResultSideMargin, 20, kResultSideMargin, 8));

  auto* card = new QFrame(this);
  card->setFrameShape(QFrame::NoFrame);
  set_named_style(card, "Card.TFrame");
  QVBoxLayout* card_column = plain_column(card);
  QString counts = QStringLiteral("%1 de %2 videos reparados, %3 con error, %4 omitidos")
                       .arg(repaired)
                       .arg(results_.size())
                       .arg(failed)
                       .arg(skipped);
  // Mentioned only when there are any. Five files with three repaired, one failed and one
  // cancelled read "3 de 5 videos reparados, 1 con error, 0 omitidos, 1 cancelados."
  if (cancelled > 0) counts += QStringLiteral(", %1 cancelados").arg(cancelled);
  auto* counts_label = new QLabel(counts + QLatin1Char('.'), card);
  counts_label->setObjectName(QStringLiteral("batch_counts"));
  counts_label->setWordWrap(true);
  add_with_margins(card_column, counts_label,
                   QMargins(kResultCardTextMargin, 12, kResultCardTextMargin, 8));

  rows_ = new QTreeWidget(card);
  rows_->setObjectName(QStringLiteral("batch_rows"));
  rows_->setRootIsDecorated(false);
  rows_->setStyleSheet(gui_detail::scroll_bar_style_sheet());
  rows_->setUniformRowHeights(true);
  rows_->setHeaderLabels(
      {QStringLiteral("Video"), QStringLiteral("Resultado"), QStringLiteral("Referencia")});
  // Rows are added in the order of results_, and a row's index is later used directly as an index
  // into it. Sorting or filtering the list would make open_row and the detail text speak of the
  // wrong file.
  for (const BatchFileResult& result : results_) {
    auto* row = new QTreeWidgetItem(rows_);
    row->setText(0, file_name_of(result.item.input));
    row->setToolTip(0, QString::fromStdString(result.item.input));
    row->setText(1, batch_verdict(result));
    row->setToolTip(1, batch_verdict(result));
    row->setText(2, QFileInfo(result.reference).fileName());
    row->setToolTip(2, result.reference_reason.isEmpty()
                           ? result.reference
                           : result.reference + QStringLiteral(": ") + result.reference_reason);
  }
  rows_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  // The verdict takes the width the other two columns leave. An error text can be longer than
  // that, which is why the row repeats it as a tool tip.
  rows_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  rows_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  // The first row is chosen before currentItemChanged is connected, so the detail text is filled
  // once by hand further down.
  if (!results_.empty()) rows_->setCurrentItem(rows_->topLevelItem(0));
  connect(rows_, &QTreeWidget::itemActivated, this,
          [this](QTreeWidgetItem* item) { open_row(rows_->indexOfTopLevelItem(item)); });
  add_with_margins(card_column, rows_, QMargins(kResultCardTextMargin, 0, kResultCardTextMargin, 8),
                   1);
  // The row chosen: its paths, and why its reference was chosen.
  auto* detail = new QLabel(card);
  detail->setObjectName(QStringLiteral("batch_row_detail"));
  detail->setWordWrap(true);
  detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  add_with_margins(card_column, detail,
                   QMargins(kResultCardTextMargin, 0, kResultCardTextMargin, 12));
  const auto show_detail = [this, detail](QTreeWidgetItem* item) {
    // No current row, as in an empty list, becomes -1 and clears the text instead of indexing
    // results_.
    const int index = item ? rows_->indexOfTopLevelItem(item) : -1;
    if (index < 0) {
      detail->clear();
      return;
    }
    const BatchFileResult& result = results_[static_cast<std::size_t>(index)];
    QStringList lines;
    lines << QStringLiteral("Salida: ") + QString::fromStdString(result.item.output);
    // A file repaired without a reference gets the output line alone; the reason appears in
    // brackets only where one was recorded.
    if (!result.reference.isEmpty()) {
      QString reference = QStringLiteral("Referencia: ") + result.reference;
      if (!result.reference_reason.isEmpty())
        reference += QStringLiteral(" (") + result.reference_reason + QLatin1Char(')');
      lines << reference;
    }
    detail->setText(lines.join(QLatin1Char('\n')));
  };
  connect(rows_, &QTreeWidget::currentItemChanged, this,
          [show_detail](QTreeWidgetItem* current) { show_detail(current); });
  show_detail(rows_->currentItem());
  add_with_margins(column, card, QMargins(kResultSideMargin, 0, kResultSideMargin, 15), 1);

  auto* buttons = new QFrame(this);
  buttons->setFrameShape(QFrame::NoFrame);
  set_named_style(buttons, "TFrame");
  auto* button_row = plain_row(buttons);
  auto* open = new QPushButton(QStringLiteral("Ver resultado del video"), buttons);
  open->setObjectName(QStringLiteral("btn_batch_open_row"));
  set_named_style(open, "Accent.TButton");
  connect(open, &QPushButton::clicked, this, [this] {
    if (QTreeWidgetItem* item = rows_->currentItem()) open_row(rows_->indexOfTopLevelItem(item));
  });
  button_row->addWidget(open);
  button_row->addStretch(1);
  auto* open_folder = new QPushButton(QStringLiteral("📂 Abrir carpeta"), buttons);
  open_folder->setObjectName(QStringLiteral("btn_batch_open_folder"));
  set_named_style(open_folder, "Browse.TButton");
  // output_folder is a reference parameter, so the lambda keeps its own copy for clicks that come
  // after the constructor has returned.
  connect(open_folder, &QPushButton::clicked, this,
          [this, output_folder] { services_->open_url(QUrl::fromLocalFile(output_folder)); });
  button_row->addWidget(open_folder);
  button_row->addSpacing(kResultButtonGap);
  auto* accept = new QPushButton(QStringLiteral("Aceptar"), buttons);
  accept->setObjectName(QStringLiteral("btn_batch_accept"));
  set_named_style(accept, "Browse.TButton");
  connect(accept, &QPushButton::clicked, this, &QDialog::close);
  button_row->addWidget(accept);
  add_with_margins(column, buttons, QMargins(kResultSideMargin, 0, kResultSideMargin, 20));
}

void BatchResultDialog::open_row(int index) {
  // The sign is tested before the cast, which would turn -1, the answer for an item not found in
  // the list, into a huge index.
  if (index < 0 || static_cast<std::size_t>(index) >= results_.size()) return;
  const BatchFileResult& result = results_[static_cast<std::size_t>(index)];
  if (result.outcome == BatchFileResult::Outcome::kRepaired) {
    // Deep repair is not offered from here: the batch's own settings ran every file.
    auto* dialog = new ResultDialog(result.report, result.share, false, services_, this);
    dialog->show();
    return;
  }
  // Outcomes without a repaired video have no result to show, so the row's verdict is given in
  // full under the file's name, for instance "Omitido: " with its reason.
  services_->show_error(this, file_name_of(result.item.input), batch_verdict(result));
}

}  // namespace norvante
