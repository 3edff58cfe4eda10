// The plan of a repair of many damaged files, shared by the command line and the window: the
// files of the inputs (folders searched through for the kinds of file the program repairs), the
// output of each in one output folder named after its input, the candidate references, and the
// reference of each file, given or chosen among the candidates.
//
// Thread-safety: plain functions and value types; reference_for may run for several files at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repair/cancel.h"
#include "repair/reference_choice.h"

namespace norvante {

// The kinds of file a batch takes from a folder (compared without regard to case).
inline constexpr const char* kRepairableExtensions[] = {".mp4", ".mov", ".m4v", ".3gp"};

// Whether a file of this name is of a kind the program repairs.
bool is_repairable_name(const std::string& path);

// One damaged file of a batch and where its output goes.
struct BatchItem {
  std::string input;
  std::string output;
};

// The files of the inputs in order: a file as given, a folder's repairable files in name order,
// its subfolders' too (their outputs in subfolders of the same names). Files given twice are
// taken once, and files inside the output folder not at all. Throws FileError for an input that
// does not exist.
std::vector<BatchItem> collect_batch(const std::vector<std::string>& inputs,
                                     const std::string& output_folder);

// The candidate references of a file list: folders searched as for collect_batch.
std::vector<std::string> collect_candidates(const std::vector<std::string>& inputs);

// What stands in the way of writing an item's output.
enum class OutputConflict { kNone, kOutputIsInput, kOutputExists };
OutputConflict output_conflict(const BatchItem& item);

struct BatchPlan {
  std::vector<BatchItem> items;             // the damaged files to repair
  std::optional<std::string> given;         // the one reference of every file, when given
  std::vector<std::string> candidates;      // else the references to choose among
  std::vector<std::string> healthy_inputs;  // inputs taken as candidates, not repaired
};

// The plan of a batch. references: a file (the reference of every file), or folders and files to
// choose among; empty: the healthy recordings among the inputs are the candidates of the others.
// A file that is also the reference or a candidate is not repaired. Throws FileError for an input
// or a reference that does not exist.
BatchPlan plan_batch(const std::vector<std::string>& damaged,
                     const std::vector<std::string>& references, const std::string& output_folder);

// The reference of one damaged file under a plan: the given one (its choice has no candidates and
// an empty reason), or the best fit among the candidates. Throws as choose_reference does.
ReferenceChoice reference_for(const std::string& damaged, const BatchPlan& plan,
                              const CancelToken* cancel = nullptr);

}  // namespace norvante
