// Conditional GET: an answer carries a tag, and a client that already holds
// an answer of that tag (If-None-Match) gets 304 without a body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/internal/httpd/message.h"

namespace ostrel::api {

// 304 with only tag when the request's If-None-Match lists it (weakly
// compared: "W/" on either side is ignored) or is "*"; nullopt when the
// whole answer is due.
std::optional<httpd::Response> NotModified(const httpd::Request& req, const std::string& tag);

}  // namespace ostrel::api
