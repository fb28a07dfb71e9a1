// The request steps every request passes before routing, outermost first:
// Recoverer, RequestID, SecurityHeaders, AccessLogger, MaxBodySize (then,
// with a database, the authentication steps of auth/middleware.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/httpd/message.h"
#include "server/internal/logging/log.h"

namespace ostrel::api {

// Catches any exception escaping the rest of the chain, logs it at ERROR
// ("panic recovered in http handler" with error, stack and path) and answers
// 500 "internal server error". A null logger means the default logger.
httpd::Middleware Recoverer(std::shared_ptr<const logging::Logger> logger);

// Attaches the request's identifier: the "X-Request-Id" header, else a new one.
struct RequestID {
  std::string value;
};
httpd::Middleware RequestIDMiddleware();

// Sets the six security headers, with a fresh CSP nonce, on every answer.
httpd::Middleware SecurityHeaders();
// The same headers for answers the transport makes itself.
void ApplySecurityHeaders(httpd::Headers& headers);

// Logs "http request" with method, path, status, bytes and duration_ms.
httpd::Middleware AccessLogger(std::shared_ptr<const logging::Logger> logger);

// Bodies longer than limit fail while the handler reads them.
httpd::Middleware MaxBodySize(size_t limit);

// The path as it may be logged: a push token in "/push/..." becomes "[redacted]".
std::string LoggedPath(const httpd::Request& req);

// Wraps handler in middlewares, the first outermost.
httpd::Handler Chain(const std::vector<httpd::Middleware>& middlewares, httpd::Handler handler);

}  // namespace ostrel::api
