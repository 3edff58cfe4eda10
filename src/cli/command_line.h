// The command line of norvante: its options, one repair run in the terminal with every progress
// report printed as a line, and the exit statuses.
#pragma once

#include <string>

namespace norvante::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The command line's progress callback: the percentage right-aligned in five characters with one
// decimal, or [LOG] for a message without a percentage.
void progress_printer(const std::string& msg, double pct);

// What the option parser lets through but users of such parsers know as errors: a path option
// followed by another option ("-c --cli") has no value, and the --cli and --deep switches take
// none. Empty when there is none.
std::string misuse_of_options(int argc, char** argv);

// One repair on the command line; returns the exit status.
int run_cli(const std::string& damaged, const std::string& reference, const std::string& output,
            bool deep);

}  // namespace norvante::cli
