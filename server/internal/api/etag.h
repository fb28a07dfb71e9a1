// Conditional GET: an answer carries a tag of its body, and a client that
// already holds that body (If-None-Match) gets 304 without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/internal/httpd/message.h"

namespace ostrel::api {

// The quoted tag of body; it changes whenever the body does.
std::string BodyTag(std::string_view body);

// 304 with only tag when the request's If-None-Match lists it (weakly
// compared) or is "*"; nullopt when the whole answer is due.
std::optional<httpd::Response> NotModified(const httpd::Request& req, const std::string& tag);

}  // namespace ostrel::api
