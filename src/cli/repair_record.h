// What one repair of a batch (or the single-file form) did, gathered for the console lines and
// written as one JSON object per file for scripts (--json).
#pragma once

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "repair/reference_choice.h"
#include "repair/report.h"

namespace norvante::cli {

enum class RecordOutcome { kRepaired, kFailed, kSkipped };

struct RepairRecord {
  std::string input;
  std::string output;
  std::optional<std::string> reference;  // the reference used or chosen
  std::string reference_reason;          // given, or why it was chosen
  std::vector<CandidateFit> candidates;  // when it was chosen among several
  RecordOutcome outcome = RecordOutcome::kFailed;
  std::string error_code;              // a catalogue code name, "file_error", or empty
  std::string error_message;           // the words shown to the user, or empty
  std::optional<RepairReport> report;  // of a repair that wrote its output
  double elapsed_seconds = 0.0;
};

// No candidate reference fits the damaged file; the message says why.
class NoReferenceFits : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure's code for scripts: a catalogue code name (errors.h), "file_error",
// "no_reference_fits", or "other".
std::string error_code_of(const std::exception& error);

// The method's name for scripts: "header_restoration", "deep_repair", "reference_guided",
// "frame_scan".
const char* method_name(MethodId method);
const char* outcome_name(RecordOutcome outcome);

// The record as one line of JSON (no line break inside, one at the end).
std::string json_line(const RepairRecord& record);

}  // namespace norvante::cli
