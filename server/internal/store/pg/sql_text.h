// Statement text put together at compile time from literals and column
// lists (see record.h):
//
//   constexpr std::string_view kGetMonitor =
//       pg::kSql<"SELECT ", pg::kColumnList<kMonitorRow>, " FROM monitors WHERE id = $1">;
//
// The result is one constant string with static storage, as a plain literal
// would be: nothing is built per call or at start-up, and a connection that
// keys its prepared statements by their text sees the same text every time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace ostrel::store::pg {

// Text of a length fixed at compile time, usable as a template argument
// (a string literal converts to it).
template <size_t N>
struct SqlText {
  static constexpr size_t kSize = N;

  constexpr SqlText() = default;
  constexpr SqlText(const char (&text)[N + 1]) { std::copy_n(text, N + 1, chars); }  // NOLINT: implicit by design
  constexpr std::string_view View() const { return {chars, N}; }

  char chars[N + 1] = {};  // NUL-terminated; public so that the type can be a template argument
};
template <size_t N>
SqlText(const char (&)[N]) -> SqlText<N - 1>;

// The parts one after another, as SqlText (to nest it in a larger statement).
template <SqlText... parts>
inline constexpr auto kJoin = [] {
  SqlText<(decltype(parts)::kSize + ...)> out;
  char* end = out.chars;
  ((end = std::copy_n(parts.chars, parts.kSize, end)), ...);
  return out;
}();

// The parts one after another, as the statement text to run.
template <SqlText... parts>
inline constexpr std::string_view kSql = kJoin<parts...>.View();

}  // namespace ostrel::store::pg
