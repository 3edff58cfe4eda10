/*
 * Turns the inputs of a batch into a plan and later answers which reference each damaged file
 * gets. plan_batch first lets collect_batch expand folders into input and output pairs, then
 * settles the reference side: one given file, a candidate list, or the healthy inputs themselves.
 * Last it removes from the items whatever serves as a reference. reference_for only reads the
 * finished plan, so the plan must be complete before it is called.
 */
#include "repair/batch_plan.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "io/file_error.h"
#include "io/input_file.h"

namespace norvante {

namespace fs = std::filesystem;

namespace {

// The repairable files under folder, in name order, as paths relative to it.
std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) throw FileError(error.value(), folder.string());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) throw FileError(error.value(), folder.string());
    std::error_code type_error;
    // An entry whose type cannot be read counts as not regular and is skipped without ending the
    // search. The path is kept relative so that the output can mirror the subfolders.
    if (it->is_regular_file(type_error) && is_repairable_name(it->path().string()))
      found.push_back(it->path().lexically_relative(folder));
  }
  // Directory iteration has no specified order; sorting makes the plan repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

bool is_folder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

void require_exists(const std::string& path) {
  std::error_code error;
  // A missing file leaves the error code clear, so ENOENT stands in for it; other failures keep
  // their own code.
  if (!fs::exists(path, error)) throw FileError(error ? error.value() : ENOENT, path);
}

}  // namespace

bool is_repairable_name(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  // The extension keeps its dot, so "CLIP.MP4" is compared as ".mp4". The unsigned char parameter
  // matters: tolower is undefined for negative values.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kRepairableExtensions), std::end(kRepairableExtensions),
                     [&](const char* known) { return extension == known; });
}

std::vector<BatchItem> collect_batch(const std::vector<std::string>& inputs,
                                     const std::string& output_folder) {
  std::vector<BatchItem> items;
  std::set<std::string> seen;
  const fs::path out = output_folder;
  std::error_code out_error;
  // The closing slash keeps sibling folders apart: "/v/out/" matches "/v/out/a.mp4" but not
  // "/v/out2/a.mp4".
  const std::string out_prefix = fs::weakly_canonical(out, out_error).string() + "/";
  auto add = [&](const fs::path& input, const fs::path& relative_output) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(input, error);
    const std::string key = (error ? input : canonical).string();
    // Outputs of an earlier run in an output folder inside an input folder are not inputs.
    if (!out_error && key.rfind(out_prefix, 0) == 0) return;
    // Two spellings or links that resolve to one path share a key; the first one met keeps its
    // place and its output.
    if (!seen.insert(key).second) return;
    items.push_back({input.string(), (out / relative_output).string()});
  };
  for (const std::string& input : inputs) {
    require_exists(input);
    if (is_folder(input)) {
      for (const fs::path& relative : files_under(input))
        add(fs::path(input) / relative, relative);
    } else {
      // A file named directly is taken whatever its extension, unlike files found in a folder.
      add(input, fs::path(input).filename());
    }
  }
  return items;
}

std::vector<std::string> collect_candidates(const std::vector<std::string>& inputs) {
  std::vector<std::string> candidates;
  for (const std::string& input : inputs) {
    require_exists(input);
    if (is_folder(input)) {
      for (const fs::path& relative : files_under(input))
        candidates.push_back((fs::path(input) / relative).string());
    } else {
      candidates.push_back(input);
    }
  }
  return candidates;
}

OutputConflict output_conflict(const BatchItem& item) {
  if (!path_exists(item.output)) return OutputConflict::kNone;
  return same_file(item.output, item.input) ? OutputConflict::kOutputIsInput
                                            : OutputConflict::kOutputExists;
}

BatchPlan plan_batch(const std::vector<std::string>& damaged,
                     const std::vector<std::string>& references, const std::string& output_folder) {
  BatchPlan plan;
  plan.items = collect_batch(damaged, output_folder);
  // Only a lone file becomes the given reference; a single folder, or two files, become
  // candidates.
  if (references.size() == 1 && !is_folder(references[0])) {
    plan.given = references[0];
  } else if (!references.empty()) {
    plan.candidates = collect_candidates(references);
  } else {
    // The healthy recordings among the inputs are the references of the others.
    std::vector<BatchItem> to_repair;
    for (BatchItem& item : plan.items) {
      if (looks_healthy(item.input)) {
        plan.candidates.push_back(item.input);
        plan.healthy_inputs.push_back(item.input);
      } else {
        // Moving empties the entry left in plan.items, so the whole list is replaced after the
        // loop.
        to_repair.push_back(std::move(item));
      }
    }
    plan.items = std::move(to_repair);
  }
  // The reference is not repaired, whether given or a candidate.
  if (plan.given) {
    std::erase_if(plan.items,
                  [&](const BatchItem& item) { return same_file(item.input, *plan.given); });
  }
  if (!plan.candidates.empty()) {
    const std::set<std::string> candidates(plan.candidates.begin(), plan.candidates.end());
    // Paths are matched as text, which works for folders because both collectors join the folder
    // and the relative path alike.
    std::erase_if(plan.items,
                  [&](const BatchItem& item) { return candidates.count(item.input) > 0; });
  }
  return plan;
}

ReferenceChoice reference_for(const std::string& damaged, const BatchPlan& plan,
                              const CancelToken* cancel) {
  // A given reference skips the comparison of candidates, so cancel is not consulted here.
  if (plan.given) {
    ReferenceChoice choice;
    choice.chosen = plan.given;
    return choice;
  }
  return choose_reference(damaged, plan.candidates, cancel);
}

}  // namespace norvante
