// A text that must not be shown: a password or token read from the
// configuration. Its printed, formatted and JSON forms are "[redacted]"; only
// Expose gives the value, and only the code that hands it to its one real
// consumer (a connection URL, say) should call it.
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>

#include "core/pkg/runtime/json.h"

namespace ostrel::secret {

class String {
 public:
  String() = default;
  explicit String(std::string value) : value_(std::move(value)) {}
  String(const String&) = default;
  String(String&&) = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) = default;
  ~String();

  const std::string& Expose() const { return value_; }
  bool empty() const { return value_.empty(); }

  static constexpr const char* kMask = "[redacted]";

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const String&) { return os << String::kMask; }
inline void ToJson(json::Writer& w, const String&) { w.String(String::kMask); }

}  // namespace ostrel::secret

template <>
struct fmt::formatter<ostrel::secret::String> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const ostrel::secret::String&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::secret::String::kMask, ctx);
  }
};
