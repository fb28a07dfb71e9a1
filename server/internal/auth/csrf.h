// CSRF defences for cookie-authenticated requests: the per-session HMAC
// token, the pre-session double-submit cookie and the cross-site test.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "server/internal/httpd/message.h"

namespace ostrel::auth {

inline constexpr char kCSRFCookieName[] = "__Host-os_csrf";

// HMAC-SHA-256 of a fixed label under the session's CSRF secret, as
// unpadded URL-safe base64 (43 characters).
std::string GenerateSessionCSRFToken(std::string_view csrf_secret);
bool VerifySessionCSRFToken(std::string_view csrf_secret, std::string_view token);

// Double submit: token equals the request's "__Host-os_csrf" cookie.
bool VerifyPreSessionCSRF(const httpd::Request& req, std::string_view token);

// "cross-site request rejected" unless Sec-Fetch-Site, Origin or Referer
// show the request comes from the server's own host.
Error VerifyOriginAndFetchMetadata(const httpd::Request& req);

// The value of the first cookie called name with a non-empty value, across
// every Cookie header; "" when none.
std::string CookieValue(const httpd::Request& req, std::string_view name);

}  // namespace ostrel::auth
