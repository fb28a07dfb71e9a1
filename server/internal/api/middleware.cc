#include "server/internal/api/middleware.h"

#include <fmt/format.h>

#include <chrono>

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"

namespace ostrel::api {

namespace {

std::shared_ptr<const logging::Logger> Or(const std::shared_ptr<const logging::Logger>& l) {
  return l ? l : logging::Default();
}

std::string RandomHex(size_t bytes) {
  auto r = auth::RandomBytes(bytes);
  return r.ok() ? HexLower(*r) : std::string();
}

}  // namespace

std::string LoggedPath(const httpd::Request& req) {
  // Push tokens are credentials; the path they travel in is never logged.
  if (req.path.rfind("/push/", 0) == 0) return "/push/[redacted]";
  return req.path;
}

httpd::Middleware RequestIDMiddleware() {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::Request& req) {
      std::string id(req.headers.Get("X-Request-Id"));
      if (id.empty()) id = RandomHex(12);
      req.SetValue(RequestID{std::move(id)});
      return next(req);
    };
  };
}

void ApplySecurityHeaders(httpd::Headers& h) {
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cross-Origin-Opener-Policy", "same-origin");
  h.Set("Cross-Origin-Resource-Policy", "same-origin");
  h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()");
  h.Set("Content-Security-Policy",
        fmt::format("default-src 'none'; script-src 'self' 'nonce-{}'; style-src 'self'; img-src 'self' data:; "
                    "font-src 'self'; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                    "base-uri 'none'; object-src 'none'",
                    RandomHex(16)));
}

httpd::Middleware SecurityHeaders() {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::Request& req) {
      // Set before the rest runs, so that every answer carries them,
      // including one made by the recovery step after a fault.
      ApplySecurityHeaders(req.response_headers);
      return next(req);
    };
  };
}

httpd::Middleware AccessLogger(std::shared_ptr<const logging::Logger> logger) {
  return [logger](httpd::Handler next) -> httpd::Handler {
    return [logger, next = std::move(next)](httpd::Request& req) {
      auto start = std::chrono::steady_clock::now();
      httpd::Response resp = next(req);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      Or(logger)->Info("http request", {{"method", req.method},
                                        {"path", LoggedPath(req)},
                                        {"status", req.WebSocketStatus() ? req.WebSocketStatus() : resp.status},
                                        {"bytes", resp.body.size()},
                                        {"duration_ms", ms.count()}});
      return resp;
    };
  };
}

httpd::Middleware MaxBodySize(size_t limit) {
  return [limit](httpd::Handler next) -> httpd::Handler {
    return [limit, next = std::move(next)](httpd::Request& req) {
      if (req.HasBody()) req.LimitBody(limit);
      return next(req);
    };
  };
}

httpd::Handler Chain(const std::vector<httpd::Middleware>& middlewares, httpd::Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

}  // namespace ostrel::api
