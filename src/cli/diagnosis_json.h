// The diagnosis of a damaged file as one JSON object for scripts and bug reports (--inspect
// --json): the same figures as the text, with stable names for states, methods and reasons.
#pragma once

#include <string>

#include "repair/diagnosis.h"

namespace norvante::cli {

// The reason's name for scripts: "no_movie", "needs_deep_option", ...
const char* refusal_name(MethodRefusal refusal);

// The diagnosis as one line of JSON (no line break inside, one at the end).
std::string diagnosis_json(const Diagnosis& diagnosis);

}  // namespace norvante::cli
