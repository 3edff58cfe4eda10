/*
 * Turns a diagnosis into one line of JSON. The object is built in three steps: facts about the
 * file and its frames first, then what the file holds of its own settings, then one entry for each
 * method in the diagnosis. Small helpers map enum values to fixed strings and build the nested
 * objects, and nothing is kept between calls. Optional parts are written as null instead of being
 * left out, with tables_trimmed as the exception.
 */
#include "cli/diagnosis_json.h"

#include <nlohmann/json.hpp>

#include "cli/repair_record.h"
#include "repair/errors.h"
#include "repair/messages.h"

namespace norvante::cli {

namespace {

// There is no default label, so a compiler that warns about unhandled enumerators can point out a
// new state without a name. The return after the switch covers values outside the enumeration. The
// other name functions here follow the same pattern.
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

// The names say where a time came from. "frame_scan" is also a method's name, so scripts have to
// read it together with its key.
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

// "none" means that own settings were diagnosed without a source, which differs from own_settings
// itself being null.
const char* own_source_name(OwnSettingsSource source) {
  switch (source) {
    case OwnSettingsSource::kNone:
      return "none";
    case OwnSettingsSource::kOwnMovie:
      return "own_movie";
    case OwnSettingsSource::kInitSegment:
      return "init_segment";
    case OwnSettingsSource::kMedia:
      return "media";
  }
  return "unknown";
}

const char* sound_finding_name(deep::SoundFinding finding) {
  switch (finding) {
    case deep::SoundFinding::kNone:
      return "none";
    case deep::SoundFinding::kShown:
      return "shown";
    case deep::SoundFinding::kNotShown:
      return "not_shown";
  }
  return "unknown";
}

// Both frames_with_reference and the frames inside own_settings are built here, so renaming a key
// changes both places. Each inner pair starts with a string, which is what makes the library build
// an object and not an array.
nlohmann::json frames_json(const ReferenceFrames& r) {
  return {{"bytes_walked", r.walked_bytes}, {"bytes_recognised", r.explained_bytes},
          {"video_frames", r.pictures},     {"keyframes", r.keyframes},
          {"sound_frames", r.sound_frames}, {"seconds", r.seconds},
          {"whole_media", r.whole_media}};
}

// Takes the whole diagnosis and not just its own_settings, because whether deep repair is possible
// and whether a reference is needed are answered by Diagnosis.
nlohmann::json own_settings_json(const Diagnosis& d) {
  using nlohmann::json;
  // Must come before the dereference below; the nullptr converts to a JSON null.
  if (!d.own_settings) return nullptr;
  const OwnSettingsDiagnosis& own = *d.own_settings;
  // Starts as an array so that a file without tracks gives [] and not null, which a
  // default-constructed json would stay.
  json tracks = json::array();
  for (const OwnTrack& track : own.tracks)
    tracks.push_back({{"handler", track.handler.text()},
                      {"codec", track.codec_type ? json(track.codec_type->text()) : json(nullptr)},
                      {"timescale", track.timescale}});
  // Rate and channel count are given only for a finding of "shown". With "not_shown", sample_rate
  // is null whatever number sound_rate holds.
  const bool shown = own.sound == deep::SoundFinding::kShown;
  // Asked once, so that the flag and its explanation cannot disagree: the text is null exactly
  // when the flag is false.
  const bool needed = d.reference_needed();
  return {{"source", own_source_name(own.source)},
          {"tracks", tracks},
          {"video_coding", own.video_coding.empty() ? json(nullptr) : json(own.video_coding)},
          {"video_timing_shown", own.video_timing_shown},
          {"sound",
           {{"finding", sound_finding_name(own.sound)},
            {"coding", own.sound_coding.empty() ? json(nullptr) : json(own.sound_coding)},
            {"sample_rate", shown ? json(own.sound_rate) : json(nullptr)},
            {"channels", shown ? json(own.sound_channels) : json(nullptr)}}},
          {"frames", own.frames ? frames_json(*own.frames) : json(nullptr)},
          {"deep_repair_possible", d.deep_repair_without_reference()},
          {"reference_needed", needed},
          {"reference_needed_text",
           needed ? json(messages::error_text(ErrorCode::kReferenceNeeded, {})) : json(nullptr)}};
}

}  // namespace

// Gives "none" for kNone, but diagnosis_json writes null for that case before it would ask for the
// name.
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
    case MethodRefusal::kReferenceNeeded:
      return "reference_needed";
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

// The library's default object type sorts its keys, so the order of assignments below does not
// show in the output and readers should go by key.
std::string diagnosis_json(const Diagnosis& d) {
  using nlohmann::json;
  // A box without a type still gets an entry, with null as its type, so that its offset and sizes
  // are not lost.
  json boxes = json::array();
  for (const DiagnosedBox& box : d.boxes)
    boxes.push_back({{"type", box.type ? json(box.type->text()) : json(nullptr)},
                     {"offset", box.offset},
                     {"size", box.size},
                     {"declared_size", box.declared},
                     {"state", state_name(box.state)}});
  // Only the "listed" array comes from here; the number under "stretches" is a field of its own,
  // not this array's length.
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
  // A bare nullptr is enough here because the other arm is already a json value; where both arms
  // would differ in type, each is wrapped in json().
  object["frames_with_reference"] = d.with_reference ? frames_json(*d.with_reference) : nullptr;
  object["own_settings"] = own_settings_json(d);
  // An if and else, since a braced list cannot be an arm of the conditional operator.
  if (d.recognisable)
    object["recognisable_time"] = {{"first_seconds", d.recognisable->first_seconds},
                                   {"last_seconds", d.recognisable->last_seconds},
                                   {"source", time_source_name(d.recognisable->source)}};
  else
    object["recognisable_time"] = nullptr;
  object["method"] = d.chosen ? json(method_name(*d.chosen)) : json(nullptr);
  json methods = json::array();
  // Methods that do not apply are listed too, in the diagnosis's order. The reason and its text
  // are both null when the refusal is kNone, so a script can test either one.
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
    // The key exists on this method's entry alone, so readers must check that it is there.
    if (v.method == MethodId::kHeaderRestoration) entry["tables_trimmed"] = v.tables_trimmed;
    methods.push_back(entry);
  }
  object["methods"] = methods;
  // An indent of -1 keeps everything on one line, and line breaks inside strings are escaped, so
  // the appended one is the only real one. Paths may hold bytes that are not UTF-8; without the
  // replace handler dump would throw on them.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace norvante::cli
