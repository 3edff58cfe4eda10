#include "cli/repair_record.h"

#include <nlohmann/json.hpp>

#include "io/file_error.h"
#include "repair/errors.h"

namespace norvante::cli {

std::string error_code_of(const std::exception& error) {
  if (const auto* repair_error = dynamic_cast<const RepairError*>(&error))
    return code_name(repair_error->code());
  if (dynamic_cast<const FileError*>(&error)) return "file_error";
  if (dynamic_cast<const NoReferenceFits*>(&error)) return "no_reference_fits";
  return "other";
}

const char* method_name(MethodId method) {
  switch (method) {
    case MethodId::kHeaderRestoration:
      return "header_restoration";
    case MethodId::kDeepRepair:
      return "deep_repair";
    case MethodId::kReferenceGuided:
      return "reference_guided";
    case MethodId::kFrameScan:
      return "frame_scan";
  }
  return "unknown";
}

const char* outcome_name(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::kRepaired:
      return "repaired";
    case RecordOutcome::kFailed:
      return "failed";
    case RecordOutcome::kSkipped:
      return "skipped";
  }
  return "unknown";
}

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

std::string json_line(const RepairRecord& record) {
  using nlohmann::json;
  json object = {
      {"input", record.input},
      {"output", record.outcome == RecordOutcome::kRepaired ? json(record.output) : json(nullptr)},
      {"reference", optional_text(record.reference)},
      {"reference_reason", text_or_null(record.reference_reason)},
      {"outcome", outcome_name(record.outcome)},
      {"error_code", text_or_null(record.error_code)},
      {"error_message", text_or_null(record.error_message)},
      {"elapsed_seconds", record.elapsed_seconds},
  };
  json refused = json::array();
  for (const CandidateFit& fit : record.candidates)
    if (!fit.fits) refused.push_back({{"path", fit.path}, {"reason", fit.refusal}});
  object["refused_references"] = refused;
  if (record.report && record.report->method) {
    const RepairReport& report = *record.report;
    object["method"] = method_name(*report.method);
    json sound_tracks = json::array();
    for (const SoundTrackReport& track : report.sound_tracks)
      sound_tracks.push_back({{"codec", track.codec.text()},
                              {"frames", track.frames},
                              {"recovered", track.recovered}});
    object["tracks"] = {{"video_frames", report.video_frames},
                        {"keyframes", report.keyframes},
                        {"sound_frames", report.sound_frames},
                        {"sound_tracks", sound_tracks}};
    object["bytes"] = {{"input", report.map.file_size()},
                       {"kept", report.kept_bytes},
                       {"skipped", report.skipped_bytes}};
    object["duration_seconds"] = report.duration_seconds;
  } else {
    object["method"] = nullptr;
    object["tracks"] = nullptr;
    object["bytes"] = nullptr;
    object["duration_seconds"] = nullptr;
  }
  // Paths and messages are passed through as they are; bytes that are not UTF-8 become U+FFFD.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace norvante::cli
