// UTF-8 text helpers of the views: case mapping for display and search
// ("Ünïcode" and "ÜNÏCODE" match) and trimming of Unicode white space (a
// no-break space counts as blank), code point by code point; bytes that are
// not UTF-8 stay as they are. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::views {

std::string UnicodeToLower(std::string_view s);
std::string UnicodeToUpper(std::string_view s);

// Whether cp is Unicode white space (U+0009-000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);
// s without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace ostrel::views
