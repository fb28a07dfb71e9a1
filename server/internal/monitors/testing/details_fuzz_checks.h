// Properties of the bounding of a check's details that must hold for any
// details, shared by the bounded fuzz test and the libFuzzer target. Each
// check returns "" when the properties hold, or what went wrong.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/json.h"

namespace ostrel::monitors::testing {

// details through BoundDetails: every level, list, object, key and text
// within its limit and valid UTF-8; what was kept is the start of the
// original and what was left out is counted exactly; details that already
// keep every limit come back unchanged; and a heartbeat carrying them, with
// the longest msg and fields, encodes to valid JSON within the clients'
// limit without the last guard dropping them.
std::string CheckBoundedDetails(const json::Value& details);

// bytes as what a target said: parsed as JSON (as the details themselves,
// or under a key when not an object), and as a text value and a key taken
// byte for byte; each through CheckBoundedDetails.
std::string CheckBoundedDetailsBytes(std::string_view bytes);

}  // namespace ostrel::monitors::testing
