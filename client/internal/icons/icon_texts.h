// The SVG text of every icon, compiled into the program.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel::icons {

inline constexpr size_t kIconCount = 39;

struct IconText {
  std::string_view file_name;  // "dashboard.svg"
  std::string_view svg;
};

// In the set's order.
const std::array<IconText, kIconCount>& IconTexts();

}  // namespace ostrel::icons
