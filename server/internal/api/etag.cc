/*
 * Decides whether a GET can be answered with 304: the request's If-None-Match list is split at
 * commas and compared with the current tag, and no match leaves the full answer to the caller.
 */
#include "server/internal/api/etag.h"

#include <string_view>

#include "core/pkg/runtime/text.h"

namespace ostrel::api {

namespace {

// If-None-Match compares weakly: "W/" on either side makes no difference.
std::string_view Opaque(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

bool Matches(std::string_view if_none_match, std::string_view tag) {
  // An empty header matches nothing. For tag "b", the list "a", W/"b" matches on its second pass.
  while (!if_none_match.empty()) {
    size_t comma = if_none_match.find(',');
    std::string_view one = TrimSpace(if_none_match.substr(0, comma));
    if (one == "*" || Opaque(one) == Opaque(tag)) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<httpd::Response> NotModified(const httpd::Request& req, const std::string& tag) {
  if (!Matches(req.headers.Get("If-None-Match"), tag)) return std::nullopt;
  httpd::Response not_modified;
  not_modified.status = 304;
  not_modified.headers.Set("ETag", tag);
  return not_modified;
}

}  // namespace ostrel::api
