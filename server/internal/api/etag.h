// Conditional GET for answers that are built again on each request: the
// answer carries a tag of its body, and a client that already holds that
// body (If-None-Match) gets 304 without it.
#pragma once

#include "server/internal/httpd/message.h"

namespace ostrel::api {

// resp with an "ETag" of its body; 304 with only that tag when the request's
// If-None-Match lists it (weakly compared) or is "*".
httpd::Response WithETag(const httpd::Request& req, httpd::Response resp);

}  // namespace ostrel::api
