// Entry point: one repair on the command line, or the desktop window.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/command_line.h"

namespace {

#ifdef NORVANTE_HAVE_GUI
// Replaces this process by the window's program, which opens with files (none: an empty window):
// beside this program in the build, in libexec/norvante beside its bin folder once installed.
// Returns only when none of them starts.
int start_window(char* program, const std::vector<char*>& files) {
  std::vector<char*> argv = {program};
  argv.insert(argv.end(), files.begin(), files.end());
  argv.push_back(nullptr);
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "norvante: cannot find the window's program: /proc/self/exe: %s\n",
                 error.message().c_str());
    return norvante::cli::kExitFailure;
  }
  const fs::path folder = self.parent_path();
  int last_error = ENOENT;
  fs::path tried;
  for (const fs::path& candidate :
       {folder / "norvante-window",
        folder.parent_path() / "libexec" / "norvante" / "norvante-window"}) {
    ::execv(candidate.c_str(), argv.data());
    if (errno != ENOENT || last_error == ENOENT) {
      last_error = errno;
      tried = candidate;
    }
  }
  std::fprintf(stderr, "norvante: cannot start the window: %s: %s\n", tried.c_str(),
               std::strerror(last_error));
  return norvante::cli::kExitFailure;
}
#endif

// The files of `norvante FILE...` (what a file manager's "Open with" runs): arguments that are
// all files, none of them an option. Empty for every other command line.
std::vector<char*> files_to_open(int argc, char** argv) {
  std::vector<char*> files;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' || argv[i][0] == '\0') return {};
    files.push_back(argv[i]);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvante::cli;
  // A file-size limit must end a write with an error message, not kill the process; so must a
  // standard output whose reader has gone (norvante ... | head).
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  // Files alone open the window with them; every other command line goes to the option parser.
  if (const std::vector<char*> files = files_to_open(argc, argv); !files.empty()) {
#ifdef NORVANTE_HAVE_GUI
    return start_window(argv[0], files);
#else
    std::fprintf(stderr,
                 "This build of norvante has no desktop window. Repair on the command line with:\n"
                 "  norvante --cli -c DAMAGED -r REFERENCE -o OUTPUT\n");
    return kExitFailure;
#endif
  }

  CLI::App app{"Norvante - MP4/MOV video repair tool", "norvante"};
  std::string damaged;
  std::string reference;
  std::string output;
  bool cli = false;
  bool deep = false;
  app.add_option("-c,--corrupt", damaged, "Path to corrupted MP4/MOV video file")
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
    return kExitSuccess;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n";
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    std::cerr << app.help() << "\nError: " << error.what() << "\n";
    return kExitUsage;
  }

  const bool all_paths = !damaged.empty() && !reference.empty() && !output.empty();
  if (cli || all_paths) return run_cli(damaged, reference, output, deep);

#ifdef NORVANTE_HAVE_GUI
  return start_window(argv[0], {});
#else
  std::fprintf(stderr,
               "This build of norvante has no desktop window. Repair on the command line with:\n"
               "  norvante --cli -c DAMAGED -r REFERENCE -o OUTPUT\n");
  return kExitFailure;
#endif
}
