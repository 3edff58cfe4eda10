// The diagnosis of a damaged file from the window: run on a worker thread, and shown in a dialog
// whose monospace text can be selected and copied whole with "Copiar", to paste into a bug report.
//
// Thread-safety: the dialog is a widget of the UI thread; start_diagnosis may be called from it
// and calls done there.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "repair/cancel.h"

class QPlainTextEdit;

namespace norvante {

// What the diagnosis looks at: the damaged file, the reference (may be empty) and whether deep
// repair is on.
struct DiagnosisRequest {
  std::string damaged_path;
  std::string reference_path;
  bool deep_repair = false;
};

// Runs the diagnosis on a worker thread. done runs on the UI thread with the diagnosis's text, or
// with ok false and the failure's words, unless owner has been destroyed by then; cancel, set by
// the owner when it goes, stops the work early. False when no thread could be started.
bool start_diagnosis(QObject* owner, const DiagnosisRequest& request,
                     std::shared_ptr<const CancelToken> cancel,
                     std::function<void(bool ok, const QString& text)> done);

class DiagnosisDialog : public QDialog {
  Q_OBJECT

 public:
  // A window owned by owner, destroyed when closed, showing text.
  DiagnosisDialog(const QString& text, QWidget* owner);
  QString text() const;

 private:
  QPlainTextEdit* text_area_ = nullptr;
};

}  // namespace norvante
