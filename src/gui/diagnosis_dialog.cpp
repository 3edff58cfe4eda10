/*
 * Runs a diagnosis away from the UI thread and shows its text in a window. start_diagnosis does
 * the work in a worker thread, turns the result or the failure into text there, and posts that
 * text back to the UI thread, where done receives it if the owner still exists. The dialog is
 * independent of that path: it gets finished text, shows it read-only, and the copy button reads
 * it back from the text area.
 */
#include "gui/diagnosis_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "gui/repair_job.h"
#include "gui/style.h"
#include "repair/diagnosis.h"
#include "repair/messages.h"

namespace norvante {

namespace {

using gui_detail::add_with_margins;
using gui_detail::plain_column;
using gui_detail::plain_row;
using gui_detail::set_named_style;

constexpr int kSideMargin = 20;
constexpr int kDialogWidth = 820;
constexpr int kDialogHeight = 560;
constexpr int kButtonGap = 8;

}  // namespace

bool start_diagnosis(QObject* owner, const DiagnosisRequest& request,
                     std::shared_ptr<const CancelToken> cancel,
                     std::function<void(bool ok, const QString& text)> done) {
  // The guard turns null when owner is destroyed. It is tested inside the posted task, on the
  // thread where the window's widgets live and die, so owner cannot vanish between the test and
  // the call of done.
  QPointer<QObject> guard(owner);
  return start_worker_thread(
      [guard, request, cancel = std::move(cancel), done = std::move(done)]() {
        bool ok = true;
        std::string text;
        try {
          // The token is passed as a raw pointer; the lambda's shared_ptr keeps it alive until
          // diagnose returns, even when the owner has let go of its own.
          text = messages::diagnosis_text(diagnose(request.damaged_path, request.reference_path,
                                                   request.deep_repair, cancel.get()));
        } catch (const std::exception& error) {
          ok = false;
          text = messages::describe_failure_in_spanish(error);
        }
        // Captured by value: the worker's locals may be gone by the time the UI thread runs the
        // task.
        post_to_ui_thread([guard, done, ok, text = QString::fromStdString(text)] {
          if (guard) done(ok, text);
        });
      });
}

DiagnosisDialog::DiagnosisDialog(const QString& text, QWidget* owner) : QDialog(owner) {
  gui_detail::setup_owned_window(this, QStringLiteral("diagnosis_dialog"),
                                 QStringLiteral("Diagnóstico del video dañado"));
  resize(kDialogWidth, kDialogHeight);
  QVBoxLayout* column = plain_column(this);

  auto* heading = new QLabel(QStringLiteral("Diagnóstico del video dañado"), this);
  set_named_style(heading, "Header.TLabel");
  add_with_margins(column, heading, QMargins(kSideMargin, 16, kSideMargin, 2));
  auto* subtitle = new QLabel(
      QStringLiteral("No se reparó ni se escribió nada. Puede copiar este texto en un informe de "
                     "error: no dice nada del contenido del video."),
      this);
  set_named_style(subtitle, "Subheader.TLabel");
  subtitle->setWordWrap(true);
  add_with_margins(column, subtitle, QMargins(kSideMargin, 0, kSideMargin, 10));

  text_area_ = new QPlainTextEdit(this);
  text_area_->setObjectName(QStringLiteral("diagnosis_text"));
  text_area_->setFrameShape(QFrame::NoFrame);
  text_area_->setReadOnly(true);
  // Set after setReadOnly, which chooses interaction flags of its own; these keep selection by
  // mouse and by keyboard.
  text_area_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_area_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_area_->setStyleSheet(gui_detail::scroll_bar_style_sheet());
  text_area_->setPlainText(text);
  // The stretch of 1 gives the text area the height that the heading and the buttons leave.
  add_with_margins(column, text_area_, QMargins(kSideMargin, 0, kSideMargin, 10), 1);

  auto* buttons = new QWidget(this);
  set_named_style(buttons, "TFrame");
  QHBoxLayout* row = plain_row(buttons);
  row->addStretch(1);
  auto* copy = new QPushButton(QStringLiteral("Copiar"), buttons);
  copy->setObjectName(QStringLiteral("btn_copy_diagnosis"));
  set_named_style(copy, "Accent.TButton");
  connect(copy, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(text_area_->toPlainText()); });
  row->addWidget(copy);
  row->addSpacing(kButtonGap);
  auto* close = new QPushButton(QStringLiteral("Cerrar"), buttons);
  close->setObjectName(QStringLiteral("btn_close_diagnosis"));
  set_named_style(close, "Browse.TButton");
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  row->addWidget(close);
  add_with_margins(column, buttons, QMargins(kSideMargin, 0, kSideMargin, 16));
  copy->setFocus();
}

QString DiagnosisDialog::text() const {
  return text_area_->toPlainText();
}

}  // namespace norvante
