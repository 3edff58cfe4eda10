#include "cli/diagnosis_json.h"

#include <nlohmann/json.hpp>

#include "cli/repair_record.h"
#include "repair/messages.h"

namespace norvante::cli {

namespace {

const char* state_name(DiagnosedBox::State state) {
  switch (state) {
    case DiagnosedBox::State::kWhole:
      return "whole";
    case DiagnosedBox::State::kCut:
      return "cut";
    case DiagnosedBox::State::kZeroed:
      return "zeroed";
    case DiagnosedBox::State::kUnreadable:
      return "unreadable";
  }
  return "unknown";
}

const char* time_source_name(RecognisableTime::Source source) {
  switch (source) {
    case RecognisableTime::Source::kOwnIndex:
      return "own_index";
    case RecognisableTime::Source::kWalk:
      return "walk";
    case RecognisableTime::Source::kWalkEstimated:
      return "walk_estimated";
    case RecognisableTime::Source::kScan:
      return "frame_scan";
  }
  return "unknown";
}

}  // namespace

const char* refusal_name(MethodRefusal refusal) {
  switch (refusal) {
    case MethodRefusal::kNone:
      return "none";
    case MethodRefusal::kFileTooSmall:
      return "file_too_small";
    case MethodRefusal::kNoMovie:
      return "no_movie";
    case MethodRefusal::kPatchGivesNoMovie:
      return "patch_gives_no_movie";
    case MethodRefusal::kFragmentsBroken:
      return "fragments_broken";
    case MethodRefusal::kTablesPastEnd:
      return "tables_past_end";
    case MethodRefusal::kTablesEmpty:
      return "tables_empty";
    case MethodRefusal::kNeedsDeepOption:
      return "needs_deep_option";
    case MethodRefusal::kCodingNotWalkable:
      return "coding_not_walkable";
    case MethodRefusal::kNoPictureFound:
      return "no_picture_found";
    case MethodRefusal::kNothingFits:
      return "nothing_fits";
    case MethodRefusal::kLayoutDiffers:
      return "layout_differs";
    case MethodRefusal::kNoFramesFound:
      return "no_frames_found";
    case MethodRefusal::kNoKeyframeFound:
      return "no_keyframe_found";
    case MethodRefusal::kUnsupportedCodec:
      return "unsupported_codec";
    case MethodRefusal::kNoReference:
      return "no_reference";
    case MethodRefusal::kReferenceUnusable:
      return "reference_unusable";
    case MethodRefusal::kReferenceNoVideo:
      return "reference_no_video";
  }
  return "unknown";
}

std::string diagnosis_json(const Diagnosis& d) {
  using nlohmann::json;
  json boxes = json::array();
  for (const DiagnosedBox& box : d.boxes)
    boxes.push_back({{"type", box.type ? json(box.type->text()) : json(nullptr)},
                     {"offset", box.offset},
                     {"size", box.size},
                     {"declared_size", box.declared},
                     {"state", state_name(box.state)}});
  json stretches = json::array();
  for (const ZeroStretch& z : d.zero_stretches)
    stretches.push_back({{"begin", z.begin}, {"end", z.end}, {"hole", z.hole}});
  const SelfDescribedFrames& s = d.self_described;
  json object = {
      {"damaged", d.damaged_path},
      {"reference", d.reference_path.empty() ? json(nullptr) : json(d.reference_path)},
      {"reference_problem",
       d.reference_problem.empty() ? json(nullptr) : json(d.reference_problem)},
      {"deep", d.deep_requested},
      {"size", d.size},
      {"boxes", boxes},
      {"more_boxes", d.more_boxes},
      {"media",
       {{"header_found", d.media_header_found}, {"start", d.payload_start}, {"end", d.media_end}}},
      {"zeros",
       {{"stretches", d.zero_stretch_count},
        {"bytes", d.zero_bytes},
        {"hole_bytes", d.hole_bytes},
        {"listed", stretches}}},
      {"frames_without_reference",
       {{"bytes_looked_at", s.looked_at},
        {"length_prefixed_units", s.length_prefixed_units},
        {"start_codes", s.start_codes},
        {"adts_frames", s.adts_frames}}},
  };
  if (d.with_reference) {
    const ReferenceFrames& r = *d.with_reference;
    object["frames_with_reference"] = {
        {"bytes_walked", r.walked_bytes}, {"bytes_recognised", r.explained_bytes},
        {"video_frames", r.pictures},     {"keyframes", r.keyframes},
        {"sound_frames", r.sound_frames}, {"seconds", r.seconds},
        {"whole_media", r.whole_media}};
  } else {
    object["frames_with_reference"] = nullptr;
  }
  if (d.recognisable)
    object["recognisable_time"] = {{"first_seconds", d.recognisable->first_seconds},
                                   {"last_seconds", d.recognisable->last_seconds},
                                   {"source", time_source_name(d.recognisable->source)}};
  else
    object["recognisable_time"] = nullptr;
  object["method"] = d.chosen ? json(method_name(*d.chosen)) : json(nullptr);
  json methods = json::array();
  for (const MethodDiagnosis& v : d.methods) {
    json entry = {
        {"method", method_name(v.method)},
        {"applies", v.applies},
        {"reason",
         v.refusal == MethodRefusal::kNone ? json(nullptr) : json(refusal_name(v.refusal))},
        {"reason_text",
         v.refusal == MethodRefusal::kNone ? json(nullptr) : json(messages::refusal_text(d, v))},
        {"partial", v.partial},
        {"video_frames", v.video_frames},
        {"keyframes", v.keyframes},
        {"sound_frames", v.sound_frames},
        {"bytes", v.kept_bytes},
        {"seconds", v.seconds}};
    if (v.method == MethodId::kHeaderRestoration) entry["tables_trimmed"] = v.tables_trimmed;
    methods.push_back(entry);
  }
  object["methods"] = methods;
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace norvante::cli
