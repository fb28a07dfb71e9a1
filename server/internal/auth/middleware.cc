#include "server/internal/auth/middleware.h"

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/client_address.h"
#include "server/internal/auth/csrf.h"
#include "server/internal/auth/session.h"
#include "server/internal/logging/log.h"

namespace ostrel::auth {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The path as sent, with anything that could break a header escaped.
std::string SafeLocationPath(std::string_view raw_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw_path) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A credential the database could not look up is neither good nor bad: the
// caller is told to try again rather than being signed out by a 401.
bool LookupFailed(const Result<Principal>& p) { return !p.ok() && p.error().Is(ErrLookupFailed()); }

httpd::Response LookupUnavailable(const httpd::Request& req, const Error& err) {
  logging::Warn("Authentication lookup failed", {{"error", err}, {"method", req.method}});
  return httpd::Response::PlainError(503, "authentication temporarily unavailable");
}

}  // namespace

httpd::Middleware AuthenticateMiddleware(Service& service) {
  return [&service](httpd::Handler next) -> httpd::Handler {
    return [&service, next = std::move(next)](httpd::Request& req) {
      std::string peer = CleanIPAddress(req.remote_addr);
      std::string_view authorization = req.headers.Get("Authorization");
      // A request that presents a credential is judged by it alone: falling
      // back to the cookie would let a junk header carry a cookie past the
      // CSRF check.
      if (!authorization.empty()) {
        auto p = service.AuthenticateToken(req.ctx, authorization, peer);
        if (LookupFailed(p)) return LookupUnavailable(req, p.error());
        if (p.ok()) WithPrincipal(req, std::move(*p));
        return next(req);
      }
      if (auto token = ExtractSessionToken(req); token.ok()) {
        auto p = service.AuthenticateSession(req.ctx, *token);
        if (LookupFailed(p)) return LookupUnavailable(req, p.error());
        if (p.ok()) WithPrincipal(req, std::move(*p));
      }
      return next(req);
    };
  };
}

httpd::Middleware CSRFMiddleware() {
  return [](httpd::Handler next) -> httpd::Handler {
    return [next = std::move(next)](httpd::Request& req) {
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
          StartsWith(req.path, "/api/v1/auth/") || StartsWith(req.path, "/push")) {
        return next(req);
      }
      // Only a caller proven by its bearer credential needs no CSRF token;
      // one whose credential failed is refused as unauthenticated.
      const Principal* p = PrincipalFromRequest(req);
      if (p != nullptr && p->auth_method != kMethodSession) return next(req);
      if (!req.headers.Get("Authorization").empty()) return httpd::Response::PlainError(401, "unauthorized");
      if (Error err = VerifyOriginAndFetchMetadata(req)) return httpd::Response::PlainError(403, err.Text());
      std::string token(req.headers.Get("X-CSRF-Token"));
      if (token.empty()) token = req.FormValue("csrf_token");
      if (p != nullptr && p->auth_method == kMethodSession) {
        if (!VerifySessionCSRFToken(p->csrf_secret, token)) {
          return httpd::Response::PlainError(403, "invalid or missing CSRF token");
        }
      } else if (!VerifyPreSessionCSRF(req, token)) {
        return httpd::Response::PlainError(403, "invalid or missing pre-session CSRF token");
      }
      return next(req);
    };
  };
}

httpd::Middleware RequirePermission(std::string permission) {
  return [permission = std::move(permission)](httpd::Handler next) -> httpd::Handler {
    return [permission, next = std::move(next)](httpd::Request& req) {
      const Principal* p = PrincipalFromRequest(req);
      if (p == nullptr) {
        if (Contains(req.headers.Get("Accept"), "text/html") && req.method == "GET") {
          return httpd::Response::Redirect(req.method, "/login?redirect=" + SafeLocationPath(req.raw_path));
        }
        return httpd::Response::PlainError(401, "unauthorized");
      }
      if (!p->HasPermission(permission)) return httpd::Response::PlainError(403, "forbidden");
      return next(req);
    };
  };
}

}  // namespace ostrel::auth
