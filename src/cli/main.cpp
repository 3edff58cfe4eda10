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

#include "check/decoding_check.h"
#include "cli/batch.h"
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
  CLI::Option* damaged_option =
      app.add_option("-c,--corrupt", damaged, "Path to corrupted MP4/MOV video file")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* reference_option =
      app.add_option("-r,--reference", reference, "Path to healthy reference MP4/MOV video file")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-o,--output", output, "Path for repaired output MP4/MOV video file")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--cli", cli, "Force command-line mode instead of launching GUI")
      ->disable_flag_override();
  app.add_flag("--deep", deep,
               "Codec-aware reconstruction for recordings cut off mid-write (video and audio); "
               "without -r, from the settings the damaged file holds of its own")
      ->disable_flag_override();
  DecodingCheckOptions decoding;
  app.add_flag("--verify", decoding.every_picture,
               "After the repair, decode every picture of every track instead of the keyframes")
      ->disable_flag_override();
  app.add_option("--thumbnails", decoding.thumbnails_folder,
                 "Write the recovered keyframes' pictures as PNG files into this folder")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Many files at once (batch.h).
  bool batch = false;
  bool overwrite = false;
  unsigned jobs = 0;
  std::string json_path;
  app.add_flag("--batch", batch,
               "Repair every damaged file given (with -c, or after the options) or found in the "
               "folders given; -o names the output folder")
      ->disable_flag_override();
  app.add_flag("--overwrite", overwrite, "Batch: replace outputs that exist already")
      ->disable_flag_override();
  app.add_option("-j,--jobs", jobs,
                 "Batch: repairs run at once (default: from the cores and the disks of the inputs)")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--json", json_path,
                 "Write one JSON object per repaired file, one per line, to this file (- for "
                 "standard output); with --inspect, the diagnosis");
  // A diagnosis without repairing.
  std::string inspect;
  CLI::Option* inspect_option =
      app.add_option("--inspect", inspect,
                     "Print what this damaged file holds and which repair would run (with -r "
                     "REFERENCE, --deep, --json PATH), writing nothing")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.footer(
      "A reference is needed for every method but header restoration, unless --deep is given "
      "and the damaged file holds its own settings: its own movie box or the initialisation "
      "segment of a fragmented recording with readable sample descriptions, H.264/H.265 with "
      "parameter sets before the keyframes (avc3, hev1), or JPEG/ProRes pictures. A recording "
      "whose settings were only in the lost movie box (avc1, hvc1) needs a healthy reference "
      "recorded by the same camera with the same settings; --inspect tells which.");
  app.allow_extras();
  app.set_version_flag("--version", std::string("norvante ") + NORVANTE_VERSION,
                       "Print the version and exit");

  for (const char* excluded :
       {"-o", "--batch", "--overwrite", "--jobs", "--verify", "--thumbnails"})
    inspect_option->excludes(app.get_option(excluded));

  try {
    if (const std::string misuse = misuse_of_options(argc, argv); !misuse.empty())
      throw CLI::ArgumentMismatch(misuse);
    app.parse(argc, argv);
    // Files after the options belong to a batch; anything else left over is an error.
    for (const std::string& extra : app.remaining())
      if (!batch || extra.empty() || extra[0] == '-') throw CLI::ExtrasError(app.remaining());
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

  if (inspect_option->count() > 0) {
    if (inspect.empty()) {
      std::cerr << app.help() << "\nError: --inspect: the damaged file's path is empty\n";
      return kExitUsage;
    }
    return run_inspect(inspect, reference, deep, json_path);
  }

  if (batch) {
    BatchOptions options;
    for (const std::string& path : damaged_option->results())
      if (!path.empty()) options.damaged.push_back(path);
    for (const std::string& path : app.remaining())
      options.damaged.push_back(path);
    for (const std::string& path : reference_option->results())
      if (!path.empty()) options.references.push_back(path);
    options.output_folder = output;
    options.overwrite = overwrite;
    options.deep = deep;
    options.jobs = jobs;
    options.json_path = json_path;
    return run_batch(options);
  }

  // Deep repair may go without a reference: the damaged file and the output are then all the
  // paths it needs.
  const bool all_paths = !damaged.empty() && (!reference.empty() || deep) && !output.empty();
  if (cli || all_paths) {
    norvante::check::silence_decoder_messages();
    return run_cli(damaged, reference, output, deep, json_path, decoding);
  }

#ifdef NORVANTE_HAVE_GUI
  return start_window(argv[0], {});
#else
  std::fprintf(stderr,
               "This build of norvante has no desktop window. Repair on the command line with:\n"
               "  norvante --cli -c DAMAGED -r REFERENCE -o OUTPUT\n");
  return kExitFailure;
#endif
}
