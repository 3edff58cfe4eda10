#include "cli/command_line.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "check/decoding_check.h"
#include "cli/batch.h"
#include "cli/diagnosis_json.h"
#include "cli/repair_record.h"
#include "io/file_error.h"
#include "io/temp_files.h"
#include "repair/diagnosis.h"
#include "repair/engine.h"
#include "repair/messages.h"
#include "repair/reference_choice.h"

namespace norvante::cli {

namespace {

// A standard output that cannot be written (a pipe whose reader has gone, a full disk) is an
// error like any other: the process ignores SIGPIPE and reports it instead of dying silently.
void flush_standard_output() {
  // An earlier printf may have set the stream's error flag while this fflush succeeds and leaves
  // errno alone; clearing errno keeps a stale code out, and EIO stands in.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  throw FileError(error, "standard output");
}

}  // namespace

// ---- The decoding check after a repair.
namespace {

// Decodes the output's keyframes (or every picture), writes their pictures when asked, and says
// what came back. Throws FileError when a picture cannot be written.
DecodingReport check_output(const std::string& reference, const RepairReport& report,
                            const DecodingCheckOptions& options) {
  progress_printer(
      options.every_picture ? messages::kCheckingEveryPicture : messages::kCheckingKeyframes, -1.0);
  check::CheckRequest request;
  request.output_path = report.output_path;
  request.reference_path = reference;
  request.resume_samples = report.resume_samples;
  request.every_picture = options.every_picture;
  std::size_t written = 0;
  check::PictureSink write_picture;
  if (!options.thumbnails_folder.empty()) {
    const std::filesystem::path folder = options.thumbnails_folder;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw FileError(error.value(), folder.string());
    request.picture_height = check::kFullSize;
    write_picture = [folder, &written](KeyframePicture&& picture) {
      check::write_png(picture, folder / check::picture_file_name(picture.seconds));
      ++written;
    };
  }
  const DecodingReport decoding = check::check_decoding(request, write_picture);
  if (!options.thumbnails_folder.empty())
    progress_printer(messages::pictures_written(written, options.thumbnails_folder), -1.0);
  return decoding;
}

}  // namespace

void progress_printer(const std::string& msg, double pct) {
  if (pct >= 0) {
    std::printf("[%5.1f%%] %s\n", pct, msg.c_str());
  } else {
    std::printf("[LOG] %s\n", msg.c_str());
  }
  flush_standard_output();
}

std::string misuse_of_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.rfind("--cli=", 0) == 0) return "--cli takes no value";
    if (arg.rfind("--deep=", 0) == 0) return "--deep takes no value";
    if (arg.rfind("--verify=", 0) == 0) return "--verify takes no value";
    if (arg.rfind("--batch=", 0) == 0) return "--batch takes no value";
    if (arg.rfind("--overwrite=", 0) == 0) return "--overwrite takes no value";
    const bool path_option = arg == "-c" || arg == "--corrupt" || arg == "-r" ||
                             arg == "--reference" || arg == "-o" || arg == "--output" ||
                             arg == "--json" || arg == "--thumbnails" || arg == "--inspect";
    if (path_option && i + 1 < argc) {
      const std::string next = argv[i + 1];
      if (next.size() > 1 && next[0] == '-') return arg + ": expected one argument";
      ++i;
    }
  }
  return {};
}

namespace {

// A reference that names a folder: the recording among its files that fits the damaged file best,
// with the lines that say which and why, and which were refused. None when none fits.
std::optional<std::string> choose_in_folder(const std::string& damaged, const std::string& folder,
                                            RepairRecord& record) {
  ReferenceChoice choice = choose_reference(damaged, collect_candidates({folder}));
  for (const CandidateFit& fit : choice.candidates)
    if (!fit.fits)
      std::printf("Refused reference: %s: %s\n", fit.path.c_str(), fit.refusal.c_str());
  if (choice.chosen)
    std::printf("Chosen reference: %s: %s\n", choice.chosen->c_str(), choice.reason.c_str());
  flush_standard_output();
  record.candidates = std::move(choice.candidates);
  record.reference_reason = choice.reason;
  return choice.chosen;
}

// A JSON object written whole to a file, or after the other lines on standard output ("-").
void write_json_text(const std::string& json_path, const std::string& line) {
  if (json_path == "-") {
    std::fputs(line.c_str(), stdout);
    flush_standard_output();
    return;
  }
  std::FILE* file = std::fopen(json_path.c_str(), "w");
  if (!file) throw FileError(errno, json_path);
  const bool written = std::fputs(line.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written) throw FileError(errno != 0 ? errno : EIO, json_path);
}

// The single repair's JSON object, to its file or after the other lines on standard output.
void write_json(const std::string& json_path, const RepairRecord& record) {
  if (json_path.empty()) return;
  write_json_text(json_path, json_line(record));
}

}  // namespace

int run_cli(const std::string& damaged, const std::string& reference, const std::string& output,
            bool deep, const std::string& json_path, const DecodingCheckOptions& decoding) {
  if (damaged.empty() || (reference.empty() && !deep) || output.empty()) {
    if (deep)
      std::printf(
          "Error: CLI mode requires --corrupt and --output flags (and --reference unless "
          "the recording holds its own settings).\n");
    else
      std::printf("Error: CLI mode requires --corrupt, --reference, and --output flags.\n");
    return kExitFailure;
  }
  // A signal during the repair removes the output's temporary file before the process ends.
  install_temp_file_cleanup();
  const auto start = std::chrono::steady_clock::now();
  RepairRecord record;
  record.input = damaged;
  record.output = output;
  if (!reference.empty()) record.reference = reference;
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  try {
    std::printf("Starting Norvante CLI Repair Engine...\nCorrupt: %s\nReference: %s\nOutput: %s\n",
                damaged.c_str(),
                reference.empty() ? "none (the damaged file's own settings)" : reference.c_str(),
                output.c_str());
    flush_standard_output();
    std::string chosen = reference;
    // A reference that cannot be looked at (a loop of links, no permission) is no folder: the
    // engine opens it and names the file and the system's reason.
    std::error_code not_a_folder;
    if (std::filesystem::is_directory(reference, not_a_folder)) {
      const auto fit = choose_in_folder(damaged, reference, record);
      record.reference = fit;
      if (fit) {
        chosen = *fit;
      } else if (deep) {
        // Deep repair goes on from the damaged file's own settings, where it holds them.
        std::printf("No reference fits (%s): repairing from the damaged file's own settings.\n",
                    record.reference_reason.c_str());
        flush_standard_output();
        chosen.clear();
      } else {
        throw NoReferenceFits(record.reference_reason);
      }
    }
    MP4RepairEngine engine(damaged, chosen, output, progress_printer);
    engine.deep_repair = deep;
    engine.repair();
    record.report = engine.report();
    record.outcome = RecordOutcome::kRepaired;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: %s\n",
                 messages::describe_failure(error).c_str());
    record.outcome = RecordOutcome::kFailed;
    record.error_message = messages::describe_failure(error);
    record.error_code = error_code_of(error);
    record.elapsed_seconds = elapsed();
    try {
      write_json(json_path, record);
    } catch (const FileError& json_error) {
      std::fprintf(stderr, "Error: %s\n", json_error.what());
    }
    return kExitFailure;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: \n");
    return kExitFailure;
  }
  DecodingReport checked;
  try {
    checked =
        check_output(record.reference ? *record.reference : reference, *record.report, decoding);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: %s\n",
                 messages::describe_failure(error).c_str());
    return kExitFailure;
  }
  if (checked.failed()) {
    const std::string why = messages::output_not_decoding(checked, record.report->output_path);
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: %s\n", why.c_str());
    record.outcome = RecordOutcome::kFailed;
    record.error_message = why;
    record.elapsed_seconds = elapsed();
    try {
      write_json(json_path, record);
    } catch (const FileError&) {
      // The failure above is what the user must read.
    }
    return kExitFailure;
  }
  record.elapsed_seconds = elapsed();
  std::printf("Repair completed successfully!\n");
  try {
    progress_printer(messages::recovery_summary(*record.report), -1.0);
    progress_printer(messages::decoding_summary(checked), -1.0);
    flush_standard_output();
    write_json(json_path, record);
  } catch (const FileError& error) {
    std::fprintf(stderr, "Error during video repair: %s\n", error.what());
    return kExitFailure;
  }
  return kExitSuccess;
}

int run_inspect(const std::string& damaged, const std::string& reference, bool deep,
                const std::string& json_path) {
  try {
    const Diagnosis diagnosis = diagnose(damaged, reference, deep);
    // The JSON object says all that the text says: on standard output it stands alone, so that a
    // script can read it whole.
    if (json_path != "-") {
      std::fputs(messages::diagnosis_text(diagnosis).c_str(), stdout);
      flush_standard_output();
    }
    if (!json_path.empty()) write_json_text(json_path, diagnosis_json(diagnosis));
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during diagnosis: %s\n", messages::describe_failure(error).c_str());
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace norvante::cli
