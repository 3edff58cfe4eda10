// The result dialog: its texts, the saved file, the picture of the recovery with its legend and
// counts, and its buttons.
#include "gui/result_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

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

constexpr int kResultSideMargin = 24;
constexpr int kResultCardTextMargin = 16;
constexpr int kResultWrapWidth = 510;
constexpr int kResultWidth = 580;
constexpr int kResultHeight = 360;
constexpr int kResultButtonGap = 8;

}  // namespace

ResultDialog::ResultDialog(const RepairReport& report, std::shared_ptr<DesktopServices> services,
                           QWidget* owner)
    : QDialog(owner), report_(report), services_(std::move(services)) {
  QDialog* dialog = this;
  gui_detail::setup_owned_window(dialog, QStringLiteral("result_dialog"),
                                 QStringLiteral("¡Video reparado con éxito! 🚀"));
  QVBoxLayout* column = plain_column(dialog);

  auto* heading = new QLabel(QStringLiteral("¡Video reparado con éxito! 🚀"), dialog);
  heading->setObjectName(QStringLiteral("result_heading"));
  add_with_margins(column, heading, QMargins(kResultSideMargin, 20, kResultSideMargin, 8));

  auto* card = new QFrame(dialog);
  card->setFrameShape(QFrame::NoFrame);
  set_named_style(card, "Card.TFrame");
  QVBoxLayout* card_column = plain_column(card);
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
  add_card_text(QStringLiteral("result_text"),
                QStringLiteral("El proceso de reparación ha finalizado correctamente y tu archivo "
                               "de video se ha generado sin errores."),
                12, 10);
  if (!report.output_path.empty()) _add_saved_file_row(card, card_column);
  if (report.map.file_size() > 0) {
    auto* strip = new RecoveryStrip(report.map, card);
    strip->setObjectName(QStringLiteral("recovery_strip"));
    add_card_widget(strip, 0, 6);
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
  if (open_folder) {
    QWidget::setTabOrder(accept, open_folder);
    QWidget::setTabOrder(open_folder, call_to_action);
  } else {
    QWidget::setTabOrder(accept, call_to_action);
  }
  accept->setFocus();

  // The spoken-for 580 by 360, taller where the picture of the recovery needs room; fixed.
  dialog->ensurePolished();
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
  for (const std::optional<ByteFate>& fate : strip.fates_shown()) {
    auto* chip = new QFrame(legend);
    chip->setFixedSize(kChipSize, kChipSize);
    chip->setAttribute(Qt::WA_StyledBackground);
    chip->setStyleSheet(
        QStringLiteral("background-color: %1; border: none;").arg(fate_colour(fate).name()));
    auto* name = new QLabel(fate_name(fate), legend);
    name->setObjectName(QStringLiteral("result_legend_text"));
    if (row->count() > 0) row->addSpacing(kEntryGap);
    row->addWidget(chip, 0, Qt::AlignVCenter);
    row->addSpacing(kChipGap);
    row->addWidget(name);
  }
  row->addStretch(1);
  return legend;
}

bool ResultDialog::_deep_repair_could_do_more(const RepairReport& report) {
  // The methods after deep repair ran while it was off: deep repair, when on, runs before them
  // and is listed among the declined methods when it found nothing.
  const bool rebuilt_without_it =
      report.method == MethodId::kReferenceGuided || report.method == MethodId::kFrameScan;
  return rebuilt_without_it && std::find(report.declined.begin(), report.declined.end(),
                                         MethodId::kDeepRepair) == report.declined.end();
}

}  // namespace norvante
