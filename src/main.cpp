// Entry point: one repair on the command line, or the desktop window.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "mp4_repair.h"

#ifdef NORVANTE_HAVE_GUI
#include "gui.h"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The command line's progress callback: the percentage right-aligned in five characters with one
// decimal, or [LOG] for a message without a percentage.
void progress_printer(const std::string& msg, double pct) {
  if (pct >= 0) {
    std::printf("[%5.1f%%] %s\n", pct, msg.c_str());
  } else {
    std::printf("[LOG] %s\n", msg.c_str());
  }
  std::fflush(stdout);
}

// What the option parser lets through but users of such parsers know as errors: a path option
// followed by another option ("-c --cli") has no value, and the --cli and --deep switches take
// none.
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

int run_cli(const std::string& corrupt, const std::string& reference, const std::string& output,
            bool deep) {
  if (corrupt.empty() || reference.empty() || output.empty()) {
    std::printf("Error: CLI mode requires --corrupt, --reference, and --output flags.\n");
    return kExitFailure;
  }
  std::printf("Starting Norvante CLI Repair Engine...\nCorrupt: %s\nReference: %s\nOutput: %s\n",
              corrupt.c_str(), reference.c_str(), output.c_str());
  std::fflush(stdout);
  try {
    norvante::MP4RepairEngine engine(corrupt, reference, output, progress_printer);
    engine.deep_repair = deep;
    engine.repair();
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: %s\n", error.what());
    return kExitFailure;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error during video repair: \n");
    return kExitFailure;
  }
  std::printf("Repair completed successfully!\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit must end a write with an error message, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);

  CLI::App app{"Norvante - MP4/MOV video repair tool", "norvante"};
  std::string corrupt;
  std::string reference;
  std::string output;
  bool cli = false;
  bool deep = false;
  app.add_option("-c,--corrupt", corrupt, "Path to corrupted MP4/MOV video file")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-r,--reference", reference, "Path to healthy reference MP4/MOV video file")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-o,--output", output, "Path for repaired output MP4/MOV video file")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--cli", cli, "Force command-line mode instead of launching GUI")
      ->disable_flag_override();
  app.add_flag("--deep", deep,
               "Codec-aware reconstruction for recordings cut off mid-write (video and audio)")
      ->disable_flag_override();
  app.set_version_flag("--version", std::string("norvante ") + NORVANTE_VERSION,
                       "Print the version and exit");

  try {
    if (const std::string misuse = misuse_of_options(argc, argv); !misuse.empty())
      throw CLI::ArgumentMismatch(misuse);
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << app.help() << "\nError: " << error.what() << "\n";
    return kExitUsage;
  }

  const bool all_paths = !corrupt.empty() && !reference.empty() && !output.empty();
  if (cli || all_paths) return run_cli(corrupt, reference, output, deep);

#ifdef NORVANTE_HAVE_GUI
  norvante::launch_gui();
  return 0;
#else
  std::fprintf(stderr,
               "This build of norvante has no desktop window. Repair on the command line with:\n"
               "  norvante --cli -c DAMAGED -r REFERENCE -o OUTPUT\n");
  return kExitFailure;
#endif
}
