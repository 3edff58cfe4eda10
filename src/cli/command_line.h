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

// What the decoding check after a repair does besides decoding the keyframes.
struct DecodingCheckOptions {
  bool every_picture = false;     // --verify: every picture of every track
  std::string thumbnails_folder;  // --thumbnails DIR: the keyframes' pictures as PNG files there
};

// One repair on the command line, followed by the decoding check of its output; returns the exit
// status. A reference that is a folder is chosen among its recordings (reference_choice.h);
// json_path, when not empty, receives the repair's JSON object (repair_record.h), "-" after the
// other lines on standard output.
int run_cli(const std::string& damaged, const std::string& reference, const std::string& output,
            bool deep, const std::string& json_path = {},
            const DecodingCheckOptions& decoding = {});

// The diagnosis of a damaged file without repairing it (--inspect), with the reference when it is
// not empty; returns the exit status: 0 once the diagnosis is printed, whatever it says, 1 when
// the damaged file cannot be read. The text goes to standard output; json_path "-" prints the JSON
// object there instead, any other json_path receives it beside the text.
int run_inspect(const std::string& damaged, const std::string& reference, bool deep,
                const std::string& json_path = {});

}  // namespace norvante::cli
