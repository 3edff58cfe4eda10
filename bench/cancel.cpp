// How soon a cancelled repair stops: runs one repair on a thread, cancels it a delay after the
// progress message that begins with AT_MESSAGE, and prints the time from the cancellation to the
// repair's end, and whether a temporary file stayed.
//   bench_cancel DAMAGED REFERENCE OUTPUT AT_MESSAGE DELAY_SECONDS [--deep]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "repair/engine.h"
#include "repair/errors.h"
#include "repair/messages.h"

int main(int argc, char** argv) {
  using namespace norvante;
  using Clock = std::chrono::steady_clock;
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s DAMAGED REFERENCE OUTPUT AT_MESSAGE DELAY_SECONDS [--deep]\n",
                 argv[0]);
    return 2;
  }
  const std::string output = argv[3];
  const std::string at_message = argv[4];
  const std::chrono::duration<double> delay(std::stod(argv[5]));
  CancelToken cancel;
  std::atomic<bool> reached{false};
  std::atomic<bool> done{false};
  MP4RepairEngine engine(argv[1], argv[2], output, [&](const std::string& message, double) {
    if (message.rfind(at_message, 0) == 0) reached = true;
  });
  engine.deep_repair = argc > 6 && std::string(argv[6]) == "--deep";
  engine.cancel_token = &cancel;

  std::string outcome = "finished";
  Clock::time_point ended;
  std::thread worker([&] {
    try {
      engine.repair();
    } catch (const RepairError& error) {
      outcome =
          error.code() == ErrorCode::kCancelled ? "cancelled" : messages::describe_failure(error);
    } catch (const std::exception& error) {
      outcome = messages::describe_failure(error);
    }
    ended = Clock::now();
    done = true;
  });
  const Clock::time_point began = Clock::now();
  while (!reached && !done)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(delay);
  const Clock::time_point cancelled = Clock::now();
  cancel.cancel();
  worker.join();

  const std::filesystem::path folder = std::filesystem::absolute(output).parent_path();
  int temporary = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().ends_with(".tmp")) ++temporary;
  if (ended < cancelled) {
    std::printf("%-10s before the cancellation, after %.2f s\n", outcome.c_str(),
                std::chrono::duration<double>(ended - began).count());
  } else {
    std::printf("%-10s %.3f s after the cancellation; temporary files left: %d\n", outcome.c_str(),
                std::chrono::duration<double>(ended - cancelled).count(), temporary);
  }
  return 0;
}
