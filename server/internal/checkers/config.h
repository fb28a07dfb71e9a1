// Lenient decoding of a monitor's stored configuration.
//
// Configurations reach the server in several shapes over the years: a JSON
// object, a JSON string holding an object, a JSON string holding Base64 of
// an object, or a bare string (a URL for HTTP monitors, a host for ICMP).
// UnmarshalConfig accepts them all with the server's JSON rules (keys match
// ignoring case, exact match first; unknown keys ignored; null leaves a
// field; a wrong JSON type is an error).
//
// A record joins in with `Error FromJson(const json::Value&, T&)` in its own
// namespace (see core/pkg/runtime/json.h). A record that takes a bare string
// also declares, in its namespace,
//   bool FromBareConfigString(std::string_view text, T& out);
// which gets the trimmed string and returns true when it took it.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/json.h"

namespace ostrel::checkers {

namespace detail {
// raw as a JSON string, trimmed; nullopt when raw is not a JSON string.
std::optional<std::string> ConfigString(std::string_view raw);
// t decoded as padded standard Base64 when that gives non-empty bytes that
// start with '{' or '['.
std::optional<std::string> Base64Json(std::string_view t);
}  // namespace detail

// For FromBareConfigString of HTTP-like records.
bool IsWebUrl(std::string_view t);  // "http://", "https://", "ws://", "wss://"

// Empty bytes leave out untouched and succeed; otherwise the first decoding
// error is returned when no shape fits.
template <typename T>
Error UnmarshalConfig(std::string_view raw, T& out) {
  if (raw.empty()) return {};
  const Error first = json::Decode(raw, out);
  if (!first) return {};
  const std::optional<std::string> t = detail::ConfigString(raw);
  if (!t) return first;
  if (!t->empty() && (t->front() == '{' || t->front() == '[')) {
    if (!json::Decode(*t, out)) return {};
  }
  if (const auto bytes = detail::Base64Json(*t)) {
    if (!json::Decode(*bytes, out)) return {};
  }
  if constexpr (requires(std::string_view s, T & o) {
                  { FromBareConfigString(s, o) } -> std::convertible_to<bool>;
                }) {
    if (FromBareConfigString(std::string_view(*t), out)) return {};
  }
  return first;
}

}  // namespace ostrel::checkers
