// Case mapping of UTF-8 text for display and search ("Ünïcode" and "ÜNÏCODE"
// match), code point by code point; bytes that are not UTF-8 stay as they are.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::views {

std::string UnicodeToLower(std::string_view s);
std::string UnicodeToUpper(std::string_view s);

}  // namespace ostrel::views
