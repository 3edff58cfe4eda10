#include "cli/command_line.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "io/file_error.h"
#include "io/temp_files.h"
#include "repair/engine.h"
#include "repair/messages.h"

namespace norvante::cli {

namespace {

// A standard output that cannot be written (a pipe whose reader has gone, a full disk) is an
// error like any other: the process ignores SIGPIPE and reports it instead of dying silently.
void flush_standard_output() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  const int error = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  throw FileError(error, "standard output");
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
    const bool path_option = arg == "-c" || arg == "--corrupt" || arg == "-r" ||
                             arg == "--reference" || arg == "-o" || arg == "--output";
    if (path_option && i + 1 < argc) {
      const std::string next = argv[i + 1];
      if (next.size() > 1 && next[0] == '-') return arg + ": expected one argument";
      ++i;
    }
  }
  return {};
}

int run_cli(const std::string& damaged, const std::string& reference, const std::string& output,
            bool deep) {
  if (damaged.empty() || reference.empty() || output.empty()) {
    std::printf("Error: CLI mode requires --corrupt, --reference, and --output flags.\n");
    return kExitFailure;
  }
  // A signal during the repair removes the output's temporary file before the process ends.
  install_temp_file_cleanup();
  RepairReport report;
  try {
    std::printf("Starting Norvante CLI Repair Engine...\nCorrupt: %s\nReference: %s\nOutput: %s\n",
                damaged.c_str(), reference.c_str(), output.c_str());
    flush_standard_output();
    MP4RepairEngine engine(damaged, reference, output, progress_printer);
    engine.deep_repair = deep;
    engine.repair();
    report = engine.report();
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: %s\n",
                 messages::describe_failure(error).c_str());
    return kExitFailure;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: \n");
    return kExitFailure;
  }
  std::printf("Repair completed successfully!\n");
  try {
    progress_printer(messages::recovery_summary(report), -1.0);
    flush_standard_output();
  } catch (const FileError& error) {
    std::fprintf(stderr, "Error during video repair: %s\n", error.what());
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace norvante::cli
