// The result dialog of a successful repair: where the file went, the picture of what was
// recovered with its counts, and the promotion of the maker's data-recovery product.
//
// Thread-safety: a widget of the UI thread.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "repair/batch_plan.h"

#include "repair/recovered_share.h"
#include "repair/report.h"

class QVBoxLayout;
class QTreeWidget;

namespace norvante {

class DesktopServices;
class RecoveryStrip;

class ResultDialog : public QDialog {
  Q_OBJECT

 public:
  // A window owned by owner, in front of it, holding the application's input grab while open and
  // destroyed when closed. The report of a real repair adds the saved file, the picture and the
  // counts; an empty one shows the texts alone. share, where measured, opens the card with what
  // came back against what the damaged file holds. deep_repair_offered: the repair ran without
  // deep repair and the damaged file is still there, so a partial result offers to run it.
  ResultDialog(const RepairReport& report, const std::optional<RecoveredShare>& share,
               bool deep_repair_offered, std::shared_ptr<DesktopServices> services, QWidget* owner);

  // Whole: nothing was skipped or cut, and the file was kept whole with its own index or the share
  // measured (if any) is whole.
  static bool is_whole(const RepairReport& report, const std::optional<RecoveredShare>& share);

 signals:
  // "Probar reparación profunda" was pressed; the dialog has closed.
  void deep_repair_requested();

 private:
  void _add_saved_file_row(QWidget* card, QVBoxLayout* card_column);
  static QWidget* _make_strip_legend(QWidget* card, const RecoveryStrip& strip);
  // The pictures of the decoding check, each with its time; a click opens the output there.
  QWidget* _make_thumbnail_strip(QWidget* card, const DecodingReport& decoding);
  // A rebuilt file that deep repair, which was off, might have recovered more of.
  static bool _deep_repair_could_do_more(const RepairReport& report);

  RepairReport report_;
  std::shared_ptr<DesktopServices> services_;
};

// One file of a batch as the window ran it.
struct BatchFileResult {
  enum class Outcome { kWaiting, kRunning, kRepaired, kFailed, kSkipped, kCancelled };
  BatchItem item;
  Outcome outcome = Outcome::kWaiting;
  QString message;           // the failure, or why the file was skipped
  QString reference;         // the reference used, once known
  QString reference_reason;  // why it was chosen, when it was chosen among candidates
  RepairReport report;       // of a repaired file
  std::optional<RecoveredShare> share;
};

// The words of a file's outcome in the list and the summary ("Reparado", "Error: ...").
QString batch_verdict(const BatchFileResult& result);

// The summary of a batch: the counts of each outcome and one row per file; a row opens that
// file's result (the result dialog of a repaired file, the message of the others).
class BatchResultDialog : public QDialog {
  Q_OBJECT

 public:
  BatchResultDialog(std::vector<BatchFileResult> results, const QString& output_folder,
                    std::shared_ptr<DesktopServices> services, QWidget* owner);
  // Opens the result of the file at index of the rows.
  void open_row(int index);

 private:
  std::vector<BatchFileResult> results_;
  std::shared_ptr<DesktopServices> services_;
  QTreeWidget* rows_ = nullptr;
};

}  // namespace norvante
