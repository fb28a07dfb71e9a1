// The browser session cookie "__Host-os_sid".
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"
#include "server/internal/httpd/message.h"

namespace ostrel::auth {

inline constexpr char kSessionCookieName[] = "__Host-os_sid";

// Sets the session cookie (path "/", expiring at expiry, HttpOnly, SameSite
// Lax, Secure when secure is on).
void SetSessionCookie(httpd::Headers& headers, std::string_view raw_token, const Time& expiry, bool secure);
// Deletes the session cookie and asks the browser to clear its site data.
void ClearSessionCookie(httpd::Headers& headers, bool secure);
// The first non-empty session cookie; "session not found or expired" otherwise.
Result<std::string> ExtractSessionToken(const httpd::Request& req);

}  // namespace ostrel::auth
