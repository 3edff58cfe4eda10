/*
 * Turns a batch plan into repairs run side by side by a small pool of threads. The plan and the
 * output folder are settled on the calling thread first; the workers then take items by a shared
 * atomic index, wait at a memory gate, repair one file into a record, and hand that record to a
 * mutex-guarded writer for its console line and JSON object. The plan is only read once the
 * workers start, so it needs no lock. A standard exception during a repair ends in that file's
 * record, and the exit status comes from the counters after every worker has joined.
 */
#include "cli/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "cli/command_line.h"
#include "cli/repair_record.h"
#include "io/file_error.h"
#include "io/input_file.h"
#include "io/temp_files.h"
#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/messages.h"
#include "repair/reference_choice.h"

namespace norvante::cli {

namespace fs = std::filesystem;

namespace {

// Repairs at once at most, whatever -j asks: each holds a temporary output registered for the
// signal handlers, whose table has room for a few more.
constexpr unsigned kMaxJobs = 8;
// Repairs per disk the inputs lie on when -j is not given: one reads while the other computes.
constexpr unsigned kJobsPerDisk = 2;
// The repairs running at once hold at most this share of the machine's memory, each counted as
// the size of its damaged file (what the frame scan holds of it at most); a file larger than
// that runs alone.
constexpr double kMemoryShare = 0.5;

// Distinct devices (disks) holding the paths.
std::size_t devices_of(const std::vector<BatchItem>& items) {
  std::set<dev_t> devices;
  for (const BatchItem& item : items) {
    struct stat info {};
    if (::stat(item.input.c_str(), &info) == 0) devices.insert(info.st_dev);
  }
  // At least 1 even when no input could be looked at, so the product in default_jobs is never
  // zero.
  return std::max<std::size_t>(1, devices.size());
}

// The smallest of the cores, two per disk, and kMaxJobs. With 12 cores, inputs on one disk give 2
// jobs and inputs on five disks give 10, cut to 8. hardware_concurrency may return 0 when it
// cannot tell, which counts as one core.
unsigned default_jobs(const std::vector<BatchItem>& items) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto by_disks =
      static_cast<unsigned>(std::min<std::size_t>(kMaxJobs, kJobsPerDisk * devices_of(items)));
  return std::min(cores, by_disks);
}

std::uint64_t memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for a value it cannot determine; the budget is then unlimited and only the
  // job count holds repairs back.
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  // Multiplied as doubles, so the product cannot overflow a long: 4194304 pages of 4096 bytes are
  // 16 GiB, a budget of 8 GiB.
  return static_cast<std::uint64_t>(static_cast<double>(pages) * static_cast<double>(page_size) *
                                    kMemoryShare);
}

std::uint64_t size_or_zero(const std::string& path) {
  // The error_code form does not throw for a missing file: the worker calls this outside
  // repair_one's try block, where an exception would end the process.
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// Admits repairs while the memory they are counted for fits the budget; one always runs.
class MemoryGate {
 public:
  explicit MemoryGate(std::uint64_t budget) : budget_(budget) {}
  void enter(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // With a budget of 8 GB and 6 GB held, a 3 GB file waits until enough is given back. A 20 GB
    // file waits until nothing runs, enters alone, and keeps the others out until it leaves, since
    // held_ is then over the budget.
    freed_.wait(lock, [&] { return running_ == 0 || held_ + bytes <= budget_; });
    ++running_;
    held_ += bytes;
  }
  // Must be given the same number as the matching enter, or held_ drifts for the rest of the
  // batch.
  void leave(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      --running_;
      held_ -= bytes;
    }
    // All waiters are woken because each waits for a different size: the room freed may be too
    // small for one and enough for another.
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t budget_;
  std::uint64_t held_ = 0;
  unsigned running_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The console and the JSON lines, written whole by one job at a time.
class BatchOutput {
 public:
  BatchOutput(std::FILE* console, std::FILE* json) : console_(console), json_(json) {}

  // Numbers files in the order they finish, not the plan's. A repaired record must carry its
  // report, which is read here for the method.
  void finished(const RepairRecord& record, std::size_t total) {
    std::lock_guard lock(mutex_);
    ++done_;
    std::string line = "[" + std::to_string(done_) + "/" + std::to_string(total) + "] " +
                       outcome_name(record.outcome) + " " + record.input;
    if (record.outcome == RecordOutcome::kRepaired) {
      line += " -> " + record.output + " (" + method_name(*record.report->method) + ", " +
              messages::format_fixed(record.elapsed_seconds, 2) + " s)";
    } else {
      line += ": " + record.error_message;
    }
    // A given reference has no reason and adds nothing to the line. A no_reference_fits failure is
    // left out below because its reason is already the error message.
    if (record.reference && !record.reference_reason.empty())
      line += "; reference " + *record.reference + ": " + record.reference_reason;
    else if (!record.reference && record.outcome != RecordOutcome::kSkipped &&
             record.error_code != "no_reference_fits")
      line += record.reference_reason.empty()
                  ? "; without a reference"
                  : "; without a reference (" + record.reference_reason + ")";
    std::fprintf(console_, "%s\n", line.c_str());
    std::fflush(console_);
    // Still under the lock, so objects from two jobs cannot mix and their order matches the
    // console lines.
    if (json_) {
      const std::string text = json_line(record);
      std::fputs(text.c_str(), json_);
      std::fflush(json_);
    }
  }
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fprintf(console_, "%s\n", text.c_str());
    std::fflush(console_);
  }

 private:
  std::mutex mutex_;
  std::FILE* console_;
  std::FILE* json_;
  std::size_t done_ = 0;
};

// The reference of one file: the one given, or the best fit among the candidates; none without
// candidates (deep repair then works from the file's own settings).
void settle_reference(RepairRecord& record, const BatchPlan& plan, bool deep) {
  if (plan.given) {
    record.reference = plan.given;
    return;
  }
  // Without deep repair the choice still runs on an empty candidate list, because its reason
  // becomes the error message in repair_one.
  if (plan.candidates.empty() && deep) return;
  ReferenceChoice choice = reference_for(record.input, plan);
  record.candidates = std::move(choice.candidates);
  record.reference_reason = choice.reason;
  record.reference = choice.chosen;
}

void fail(RepairRecord& record, const std::exception& error) {
  record.outcome = RecordOutcome::kFailed;
  record.error_message = messages::describe_failure(error);
  record.error_code = error_code_of(error);
}

// Checks for conflicts before choosing a reference, so a skipped file costs no comparison with
// candidates.
RepairRecord repair_one(const BatchItem& item, const BatchOptions& options, const BatchPlan& plan) {
  const auto start = std::chrono::steady_clock::now();
  RepairRecord record;
  record.input = item.input;
  record.output = item.output;
  try {
    const OutputConflict conflict = output_conflict(item);
    if (conflict == OutputConflict::kOutputIsInput) {
      record.outcome = RecordOutcome::kSkipped;
      record.error_code = "output_is_input";
      record.error_message = "the output would replace its input";
      return record;
    }
    // overwrite lifts this conflict only; an output that is its own input is skipped regardless.
    if (conflict == OutputConflict::kOutputExists && !options.overwrite) {
      record.outcome = RecordOutcome::kSkipped;
      record.error_code = "output_exists";
      record.error_message = item.output + " exists (--overwrite replaces it)";
      return record;
    }
    settle_reference(record, plan, options.deep);
    // Without a reference that fits, deep repair goes on from the file's own settings and fails
    // with the reference-needed verdict where it holds none.
    if (!record.reference && !options.deep) {
      record.outcome = RecordOutcome::kFailed;
      record.error_code = "no_reference_fits";
      record.error_message = record.reference_reason;
      record.reference_reason.clear();
      return record;
    }
    fs::create_directories(fs::path(item.output).parent_path());
    // An empty reference path stands for none; only deep repair gets here without one.
    MP4RepairEngine engine(item.input, record.reference.value_or(""), item.output);
    engine.progress_callback = [](const std::string&, double) {};
    engine.deep_repair = options.deep;
    engine.repair();
    record.report = engine.report();
    // Set last, once the report is stored, so a repaired outcome always comes with a report.
    record.outcome = RecordOutcome::kRepaired;
  } catch (const std::exception& error) {
    fail(record, error);
  }
  record.elapsed_seconds = seconds_since(start);
  return record;
}

}  // namespace

int run_batch(const BatchOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // With JSON on standard output, the readable lines move to standard error so that the stream
  // holds JSON alone.
  std::FILE* console = options.json_path == "-" ? stderr : stdout;
  BatchPlan plan;
  std::FILE* json = nullptr;
  try {
    if (options.output_folder.empty() || options.damaged.empty()) {
      std::fprintf(stderr,
                   "Error: --batch needs damaged files or folders (-c, or after the options) and "
                   "an output folder (-o FOLDER).\n");
      return kExitUsage;
    }
    plan = plan_batch(options.damaged, options.references, options.output_folder);
    for (const std::string& healthy : plan.healthy_inputs)
      std::fprintf(console, "Reference candidate: %s\n", healthy.c_str());
    if (plan.items.empty()) {
      std::fprintf(stderr, "Error: no damaged MP4/MOV file to repair.\n");
      return kExitFailure;
    }
    fs::create_directories(options.output_folder);
    if (!options.json_path.empty() && options.json_path != "-") {
      // Opened before the first repair, so a path that cannot be written ends the batch before any
      // work is done.
      json = std::fopen(options.json_path.c_str(), "w");
      if (!json) throw FileError(errno, options.json_path);
    } else if (options.json_path == "-") {
      json = stdout;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Error: %s\n", messages::describe_failure(error).c_str());
    return kExitFailure;
  }

  // A signal removes every job's temporary output before the process ends; finished outputs
  // stay.
  install_temp_file_cleanup();
  const std::vector<BatchItem>& items = plan.items;
  // The plan is not empty here, so the upper bound is at least 1, as clamp requires. A -j of 20
  // with 5 files gives 5 jobs.
  const unsigned jobs = std::clamp<unsigned>(options.jobs ? options.jobs : default_jobs(items), 1,
                                             std::min<unsigned>(kMaxJobs, items.size()));
  std::fprintf(console, "Repairing %zu files into %s, %u at a time...\n", items.size(),
               options.output_folder.c_str(), jobs);
  std::fflush(console);

  BatchOutput output(console, json);
  MemoryGate gate(memory_budget());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> repaired{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> skipped{0};
  auto work = [&] {
    // The atomic increment hands each index to one worker; a worker ends when it draws one past
    // the last item.
    for (std::size_t i = next++; i < items.size(); i = next++) {
      // Read once and used for both enter and leave, so a file whose size changes meanwhile cannot
      // upset the gate's sum.
      const std::uint64_t held = size_or_zero(items[i].input);
      gate.enter(held);
      const RepairRecord record = repair_one(items[i], options, plan);
      gate.leave(held);
      switch (record.outcome) {
        case RecordOutcome::kRepaired:
          ++repaired;
          break;
        case RecordOutcome::kFailed:
          ++failed;
          break;
        case RecordOutcome::kSkipped:
          ++skipped;
          break;
      }
      output.finished(record, items.size());
    }
  };
  std::vector<std::thread> workers;
  for (unsigned j = 1; j < jobs; ++j)
    workers.emplace_back(work);
  // The calling thread works too, so one job starts no extra thread.
  work();
  for (std::thread& worker : workers)
    worker.join();
  // Closed only after the joins, as workers write to it until then; standard output was not opened
  // here and stays open.
  if (json && json != stdout) std::fclose(json);

  output.line("Batch finished: " + std::to_string(repaired) + " repaired, " +
              std::to_string(failed) + " failed, " + std::to_string(skipped) + " skipped, of " +
              std::to_string(items.size()) + " files in " +
              messages::format_fixed(seconds_since(start), 2) + " s.");
  // Skipped files do not count as failures: 4 repaired and 1 failed give kExitSomeFailed, 0
  // repaired and 1 failed kExitFailure.
  if (failed == 0) return kExitSuccess;
  return repaired > 0 ? kExitSomeFailed : kExitFailure;
}

}  // namespace norvante::cli
