// Many damaged files in one run: files and folders (searched through for the kinds of file the
// program repairs), one output folder with each output named after its input, the reference given
// or chosen for each file among candidates, several repairs at a time, one console line per file
// and a closing summary, and optionally one JSON object per file.
//
// Each file is one MP4RepairEngine::repair(), exactly as the single-file form runs it; a file that
// fails does not stop the others. The plan (which files, their outputs, their references) is the
// engine's, shared with the window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repair/batch_plan.h"

namespace norvante::cli {

// Exit statuses of a batch beyond those of the single-file form: every file repaired is
// kExitSuccess, none kExitFailure, some but not all this.
inline constexpr int kExitSomeFailed = 3;

struct BatchOptions {
  std::vector<std::string> damaged;     // files and folders
  std::vector<std::string> references;  // a file, or folders and files to choose from; empty:
                                        // the healthy recordings among the inputs. With deep
                                        // repair, a file that no reference fits (or without
                                        // candidates) is repaired from its own settings.
  std::string output_folder;
  bool overwrite = false;
  bool deep = false;
  unsigned jobs = 0;      // 0: chosen from the cores and the disks the inputs lie on
  std::string json_path;  // empty: no JSON; "-": standard output (the lines go to standard error)
};

// Repairs every file; returns the exit status.
int run_batch(const BatchOptions& options);

}  // namespace norvante::cli
