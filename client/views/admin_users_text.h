// Text helpers of the user administration view that must treat UTF-8 as
// such: trimming Unicode white space and lower-casing beyond ASCII, so a
// search for "ÄDMIN" finds "ädmin" and a no-break space counts as blank.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::views {

// Whether cp is Unicode white space (U+0009-000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);
// s without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view s);
// s with every letter in lower case; invalid bytes are kept as they are.
std::string LowerUnicode(std::string_view s);
// s with every letter in upper case; invalid bytes are kept as they are.
std::string UpperUnicode(std::string_view s);

}  // namespace ostrel::views
