/*
 * Turns a decoded Value into text, an integer or a double by visiting its alternatives, with an
 * empty or zero result where nothing can be read. ExtractFloat64 hands text to ParseDecimal, which
 * has IsDecimalNumber check the form before from_chars converts it. The functions keep no state,
 * so they can be called in any order.
 */
#include "server/internal/snmp/values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/pkg/runtime/text.h"

namespace ostrel::snmp {
namespace {

// Joins several lambdas into one visitor. A lambda that names the exact type wins over a generic
// one, so the auto n cases below receive just the number alternatives.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal forms only ("1", "-2.5", ".5", "5.", "1e3"): no hex floats, no
// "inf" or "nan", which from_chars would otherwise accept.
bool IsDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and "-" do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over refuses the whole text: "12abc" stops at index 2 of 5.
  return i == s.size();
}

}  // namespace

std::optional<double> ParseDecimal(std::string_view s) {
  if (!IsDecimalNumber(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars refuses a plus sign
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // "1e999" has a valid form, but from_chars reports it as out of range.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

int ParseSNMPVersion(std::string_view text) {
  const std::string v = ToLower(TrimSpace(text));
  if (v == "1" || v == "v1") return kVersion1;
  if (v == "3" || v == "v3") return kVersion3;
  return kVersion2c;
}

std::string ExtractString(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](const std::string& s) { return std::string(TrimSpace(s)); },
                        [](auto n) { return std::to_string(n); },
                    },
                    v);
}

int64_t ExtractInt64(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) -> int64_t { return 0; },
                        [](int64_t n) { return n; },
                        [](uint32_t n) -> int64_t { return n; },
                        [](uint64_t n) -> int64_t {
                          // Without the cap, values from 2^63 up would turn negative in the cast.
                          constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                          return static_cast<int64_t>(n > kMax ? kMax : n);
                        },
                        [](const std::string& s) -> int64_t {
                          auto n = ParseInt64(TrimSpace(s));
                          return n.ok() ? *n : 0;
                        },
                    },
                    v);
}

double ExtractFloat64(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) { return 0.0; },
                        [](const std::string& s) {
                          // Trimmed again after the sign is dropped: " 12.5 % " becomes "12.5 %",
                          // then "12.5 ", and ParseDecimal accepts no blanks.
                          std::string_view t = TrimSpace(s);
                          if (!t.empty() && t.back() == '%') t.remove_suffix(1);
                          return ParseDecimal(TrimSpace(t)).value_or(0.0);
                        },
                        [](auto n) { return static_cast<double>(n); },
                    },
                    v);
}

}  // namespace ostrel::snmp
