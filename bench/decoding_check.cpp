// The decoding check alone on a repaired file: its wall time and what it found, the keyframes'
// check and, with --verify, every picture of every track. Run by decoding_check.sh.
//   bench_decoding_check OUTPUT REFERENCE [--verify]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "check/decoding_check.h"
#include "repair/messages.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT REFERENCE [--verify]\n", argv[0]);
    return 2;
  }
  norvante::check::silence_decoder_messages();
  norvante::check::CheckRequest request;
  request.output_path = argv[1];
  request.reference_path = argv[2];
  request.every_picture = argc > 3 && std::strcmp(argv[3], "--verify") == 0;
  const auto start = std::chrono::steady_clock::now();
  const norvante::DecodingReport report = norvante::check::check_decoding(request);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("check: %.3f s\n%s\n", took.count(),
              norvante::messages::decoding_summary(report).c_str());
  return report.failed() ? 1 : 0;
}
