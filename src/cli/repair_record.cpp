/*
 * Writes the record of one repair as a line of JSON and holds the fixed names that scripts see for
 * errors, methods and outcomes. json_line does not look at exceptions: it writes the error code
 * already in the record, in the form error_code_of produces. Input, reference and outcome are
 * always written, while the figures of the repair need a report that names its method. Without one
 * the same keys are present with null.
 */
#include "cli/repair_record.h"

#include <nlohmann/json.hpp>

#include "io/file_error.h"
#include "repair/errors.h"

namespace norvante::cli {

// Casting pointers gives null on a mismatch instead of throwing, so the types can be tried in turn
// and the first match wins. Pass the exception as caught by reference: a copy sliced to
// std::exception would come out as "other".
std::string error_code_of(const std::exception& error) {
  if (const auto* repair_error = dynamic_cast<const RepairError*>(&error))
    return code_name(repair_error->code());
  if (dynamic_cast<const FileError*>(&error)) return "file_error";
  if (dynamic_cast<const NoReferenceFits*>(&error)) return "no_reference_fits";
  return "other";
}

// The result is a string literal, so callers may keep the pointer and must not free it.
// diagnosis_json writes these names as well, so a change here reaches both outputs.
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

// A new record starts as kFailed, so one whose outcome was never set reads "failed".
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

// Only an absent value becomes null; a present but empty string stays "".
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// For plain strings, where being empty is the sign that there is nothing to report.
nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

const char* fate_name(TrackVerdict::Fate fate) {
  switch (fate) {
    case TrackVerdict::Fate::kRecovered:
      return "recovered";
    case TrackVerdict::Fate::kKept:
      return "kept";
    case TrackVerdict::Fate::kNotRecovered:
      return "not_recovered";
    case TrackVerdict::Fate::kLeftOut:
      return "left_out";
  }
  return "unknown";
}

// Returns json and not a C string so that kNone can be a real null beside the named reasons.
nlohmann::json reason_name(TrackVerdict::Reason reason) {
  switch (reason) {
    case TrackVerdict::Reason::kNone:
      return nullptr;
    case TrackVerdict::Reason::kCodingNotWalkable:
      return "coding_not_walkable";
    case TrackVerdict::Reason::kSamplesNotBounded:
      return "samples_not_bounded";
    case TrackVerdict::Reason::kNotFound:
      return "not_found";
    case TrackVerdict::Reason::kMethodKeepsNoSuch:
      return "method_keeps_no_such";
  }
  return "unknown";
}

// Every track of the reference (of the damaged file, for a file kept whole) and what came back.
nlohmann::json track_verdicts_of(const RepairReport& report) {
  nlohmann::json tracks = nlohmann::json::array();
  for (const TrackVerdict& track : report.tracks)
    tracks.push_back({{"index", track.index},
                      {"handler", track.handler.text()},
                      {"codec", track.codec.text()},
                      {"fate", fate_name(track.fate)},
                      {"reason", reason_name(track.reason)},
                      {"samples", track.samples}});
  return tracks;
}

}  // namespace

std::string json_line(const RepairRecord& record) {
  using nlohmann::json;
  // The output path is given only for a repaired file, so a failed or skipped record shows null
  // even if its output field is filled.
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
  // Keeps only the candidates that did not fit: of three candidates with one that fits, two are
  // listed. With no refusals the array stays empty and is not null.
  json refused = json::array();
  for (const CandidateFit& fit : record.candidates)
    if (!fit.fits) refused.push_back({{"path", fit.path}, {"reason", fit.refusal}});
  object["refused_references"] = refused;
  // Both tests are needed, in this order: the second reads the report, and the method is
  // dereferenced below.
  if (record.report && record.report->method) {
    const RepairReport& report = *record.report;
    object["method"] = method_name(*report.method);
    json sound_tracks = json::array();
    for (const SoundTrackReport& track : report.sound_tracks)
      sound_tracks.push_back({{"codec", track.codec.text()},
                              {"frames", track.frames},
                              {"recovered", track.recovered}});
    // Holds totals and the sound tracks' counts; what became of each track is in track_verdicts.
    object["tracks"] = {{"video_frames", report.video_frames},
                        {"keyframes", report.keyframes},
                        {"sound_frames", report.sound_frames},
                        {"sound_tracks", sound_tracks}};
    object["bytes"] = {{"input", report.map.file_size()},
                       {"kept", report.kept_bytes},
                       {"skipped", report.skipped_bytes}};
    object["duration_seconds"] = report.duration_seconds;
    object["track_verdicts"] = track_verdicts_of(report);
  } else {
    // Assigned explicitly so that each key set in the branch above also exists here.
    object["method"] = nullptr;
    object["tracks"] = nullptr;
    object["bytes"] = nullptr;
    object["duration_seconds"] = nullptr;
    object["track_verdicts"] = nullptr;
  }
  // Paths and messages are passed through as they are; bytes that are not UTF-8 become U+FFFD.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace norvante::cli
