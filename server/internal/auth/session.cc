/*
 * Writes the headers that start and end a browser session and reads the token back, with one
 * formatter for both headers, so the clearing cookie matches the set one in name and path and
 * replaces it.
 */
#include "server/internal/auth/session.h"

#include <fmt/format.h>

#include "server/internal/auth/csrf.h"
#include "server/internal/httpd/message.h"

namespace ostrel::auth {

namespace {

std::string CookieLine(std::string_view value, int64_t expires_unix, int64_t max_age, bool secure) {
  return fmt::format("{}={}; Path=/; Expires={}; Max-Age={}; HttpOnly{}; SameSite=Lax", kSessionCookieName, value,
                     httpd::FormatHttpDate(expires_unix), max_age < 0 ? 0 : max_age, secure ? "; Secure" : "");
}

}  // namespace

void SetSessionCookie(httpd::Headers& headers, std::string_view raw_token, const Time& expiry, bool secure) {
  // Whole seconds, cut toward zero: 59.9 seconds left gives 59. An expiry already past goes
  // negative, which CookieLine turns into 0.
  int64_t left = std::chrono::duration_cast<std::chrono::seconds>(expiry.Sub(Time::Now())).count();
  headers.Add("Set-Cookie", CookieLine(raw_token, expiry.Unix(), left, secure));
}

void ClearSessionCookie(httpd::Headers& headers, bool secure) {
  // The epoch expiry and the zero Max-Age each make the browser drop the cookie.
  headers.Add("Set-Cookie", CookieLine("", 0, 0, secure));
  headers.Set("Clear-Site-Data", "\"cache\", \"cookies\", \"storage\"");
}

Result<std::string> ExtractSessionToken(const httpd::Request& req) {
  std::string value = CookieValue(req, kSessionCookieName);
  if (value.empty()) return Error::New("session not found or expired");
  return value;
}

}  // namespace ostrel::auth
