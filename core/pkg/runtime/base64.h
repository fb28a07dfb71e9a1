// Base64 codecs (RFC 4648) with strict decoding: no blanks, no line breaks,
// padding exactly as the variant requires.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel {

// Standard alphabet with "=" padding.
std::string Base64StdEncode(std::string_view bytes);
Result<std::string> Base64StdDecode(std::string_view text);

// URL-safe alphabet ("-", "_") without padding.
std::string Base64RawUrlEncode(std::string_view bytes);
Result<std::string> Base64RawUrlDecode(std::string_view text);

}  // namespace ostrel
