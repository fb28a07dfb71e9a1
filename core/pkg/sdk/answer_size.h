// How much JSON an answer may hold before the client builds anything from it.
//
// Parsed JSON takes far more memory than its text: a list of two million
// {"id":1} objects is 16 MB of text but about a gigabyte once parsed and
// bound into records. So an answer is first walked without keeping
// anything, counting the entries of a top-level array and every value, and
// refused when it holds more than any real server sends.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::sdk {

struct AnswerLimits {
  size_t entries = 0;  // elements of a top-level array
  size_t values = 0;   // JSON values at every depth, containers included
};

// A list of 200,000 monitors is far beyond any real server; each monitor is
// about 15 values (its config travels as one string), a user about 10.
inline constexpr AnswerLimits kAnswerLimits{200'000, 5'000'000};

// Why text holds more than limits allow, or no error. Text that is not JSON
// passes: the decoder reports it. Invalid UTF-8 is read as the decoder reads
// it (replaced), so it cannot end the count early.
Error CheckAnswerSize(std::string_view text, AnswerLimits limits = kAnswerLimits);

}  // namespace ostrel::sdk
