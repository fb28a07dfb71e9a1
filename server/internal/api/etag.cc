#include "server/internal/api/etag.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "core/pkg/runtime/text.h"

namespace ostrel::api {

namespace {

bool Matches(std::string_view if_none_match, std::string_view tag) {
  while (!if_none_match.empty()) {
    size_t comma = if_none_match.find(',');
    std::string_view one = TrimSpace(if_none_match.substr(0, comma));
    if (one == "*") return true;
    if (one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (one == tag) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string BodyTag(std::string_view body) {
  // Not a digest: the tag only has to change when the body does, and a fast
  // hash of a few hundred kilobytes costs far less than sending them.
  return fmt::format("\"{:016x}-{:x}\"", std::hash<std::string_view>{}(body), body.size());
}

std::optional<httpd::Response> NotModified(const httpd::Request& req, const std::string& tag) {
  if (!Matches(req.headers.Get("If-None-Match"), tag)) return std::nullopt;
  httpd::Response not_modified;
  not_modified.status = 304;
  not_modified.headers.Set("ETag", tag);
  return not_modified;
}

}  // namespace ostrel::api
