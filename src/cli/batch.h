// Many damaged files in one run: files and folders (searched through for the kinds of file the
// program repairs), one output folder with each output named after its input, the reference given
// or chosen for each file among candidates, several repairs at a time, one console line per file
// and a closing summary, and optionally one JSON object per file.
//
// Each file is one MP4RepairEngine::repair(), exactly as the single-file form runs it; a file that
// fails does not stop the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvante::cli {

// Exit statuses of a batch beyond those of the single-file form: every file repaired is
// kExitSuccess, none kExitFailure, some but not all this.
inline constexpr int kExitSomeFailed = 3;

// The kinds of file a batch takes from a folder (compared without regard to case).
inline constexpr const char* kRepairableExtensions[] = {".mp4", ".mov", ".m4v", ".3gp"};

struct BatchOptions {
  std::vector<std::string> damaged;     // files and folders
  std::vector<std::string> references;  // a file, or folders and files to choose from; empty:
                                        // the healthy recordings among the inputs
  std::string output_folder;
  bool overwrite = false;
  bool deep = false;
  unsigned jobs = 0;      // 0: chosen from the cores and the disks the inputs lie on
  std::string json_path;  // empty: no JSON; "-": standard output (the lines go to standard error)
};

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

// Repairs every file; returns the exit status.
int run_batch(const BatchOptions& options);

}  // namespace norvante::cli
