#include "repair/engine.h"

#include "io/input_file.h"
#include "repair/deep/deep_repair.h"
#include "repair/errors.h"
#include "repair/frame_scan/frame_scan.h"
#include "repair/header_restoration.h"
#include "repair/messages.h"
#include "repair/reference_guided/reference_guided.h"

namespace norvante {

namespace {

constexpr double kStartPercent = 0.0;
constexpr double kReferencePercent = 15.0;
constexpr double kDonePercent = 100.0;

// The percentage shown with a method's opening line.
double announcement_percent(MethodId method) {
  switch (method) {
    case MethodId::kHeaderRestoration:
      return 5.0;
    case MethodId::kReferenceGuided:
      return 30.0;
    case MethodId::kFrameScan:
      return 50.0;
    case MethodId::kDeepRepair:
      return kReferencePercent;
  }
  return -1.0;
}

}  // namespace

std::vector<std::unique_ptr<RepairMethod>> default_pipeline(bool deep_repair) {
  std::vector<std::unique_ptr<RepairMethod>> methods;
  methods.push_back(std::make_unique<HeaderRestoration>());
  if (deep_repair) methods.push_back(std::make_unique<DeepRepair>());
  methods.push_back(std::make_unique<ReferenceGuidedRepair>());
  methods.push_back(std::make_unique<FrameScanRepair>());
  return methods;
}

MP4RepairEngine::MP4RepairEngine(std::string damaged, std::string reference, std::string output,
                                 ProgressCallback callback)
    : corrupt_path(std::move(damaged)),
      reference_path(std::move(reference)),
      output_path(std::move(output)),
      progress_callback(std::move(callback)),
      log_(progress_callback) {}

void MP4RepairEngine::log(const std::string& message, double percent) const {
  log_.log(message, percent);
}

void MP4RepairEngine::repair() {
  log_ = ProgressLog(progress_callback);
  report_ = RepairReport{};
  report_.output_path = output_path;
  // Without a reference, deep repair learns the settings from the damaged file itself; the
  // methods that need a recording of the same device do not run.
  const bool learning = deep_repair && reference_path.empty();
  RepairContext context({corrupt_path, reference_path, output_path, learning}, log_, cancel_token);

  log_.log(messages::kStarting, kStartPercent);
  // The healthy reference is never replaced, whatever path or link names it; the damaged file may
  // be (it is read before the output takes its place).
  if (same_file(output_path, reference_path))
    throw RepairError(ErrorCode::kOutputIsReference, ErrorFigures::of_path(output_path));
  bool passed_over = false;
  for (const auto& method : default_pipeline(deep_repair)) {
    context.check_cancelled();
    if (learning && method->needs_recording_of_device()) {
      if (!passed_over) log_.log(messages::kNeedsRecordingOfDevice);
      passed_over = true;
      continue;
    }
    if (method->needs_reference() && !context.prepared()) {
      log_.log(learning ? messages::kLearningOwnSettings : messages::kReadingReference,
               log_.rising(kReferencePercent));
      context.prepare();
    }
    if (const auto line = messages::announcement(method->id()))
      log_.log(*line, log_.rising(announcement_percent(method->id())));
    if (method->run(context, report_) == Outcome::kWritten) {
      report_.method = method->id();
      log_.log(messages::success_line(method->id(), context.elapsed(), report_), kDonePercent);
      return;
    }
    report_.declined.push_back(method->id());
  }
  // The frame scan, last in every pipeline, fails rather than declines; this is for a list that
  // ends otherwise (deep repair without a reference, which found nothing to rebuild).
  throw RepairError(ErrorCode::kNoFramesFound);
}

}  // namespace norvante
