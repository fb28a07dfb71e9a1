/*
 * Derives and checks the tokens that tie a request to the server's own pages. With a session, the
 * token is recomputed from the session's secret at each check, so the token itself need not be
 * stored. Before a session exists, the submitted token must equal the cookie that CookieValue
 * finds. The origin check is independent of both and reads only request headers.
 */
#include "server/internal/auth/csrf.h"

#include <optional>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/origin.h"

namespace ostrel::auth {

namespace {

// Fixed for every process, so tokens survive a restart (14 bytes).
constexpr std::string_view kCSRFLabel = "ostrel-csrf-v1";
static_assert(kCSRFLabel.size() == 14);

}  // namespace

std::string GenerateSessionCSRFToken(std::string_view csrf_secret) {
  return Base64RawUrlEncode(HmacSha256(csrf_secret, kCSRFLabel));
}

bool VerifySessionCSRFToken(std::string_view csrf_secret, std::string_view token) {
  // An empty secret would give a token that anyone could compute from the constant label.
  if (csrf_secret.empty() || token.empty()) return false;
  return ConstantTimeEqual(token, GenerateSessionCSRFToken(csrf_secret));
}

std::string CookieValue(const httpd::Request& req, std::string_view name) {
  for (std::string_view header : req.headers.Values("Cookie")) {
    while (!header.empty()) {
      size_t semi = header.find(';');
      std::string_view part = TrimSpace(header.substr(0, semi));
      // Moves on before the tests below, whose "continue" would otherwise read the same pair
      // forever.
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both ends. A quoted empty value becomes
      // empty here and is passed over.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!value.empty()) return std::string(value);
    }
  }
  return {};
}

bool VerifyPreSessionCSRF(const httpd::Request& req, std::string_view token) {
  if (token.empty()) return false;
  std::string cookie = CookieValue(req, kCSRFCookieName);
  if (cookie.empty()) return false;
  return ConstantTimeEqual(token, cookie);
}

Error VerifyOriginAndFetchMetadata(const httpd::Request& req) {
  static const Error kRejected = Error::New("cross-site request rejected");
  if (req.headers.Get("Sec-Fetch-Site") == "cross-site") return kRejected;
  std::string_view source = req.headers.Get("Origin");
  if (source.empty()) source = req.headers.Get("Referer");
  if (source.empty()) return {};
  auto origin = ParseOriginHost(source);
  // The port counts: a page on "host:3001" does not match "host:3000". The opaque origin "null"
  // has no "://", fails to parse and is rejected.
  if (origin && EqualFold(origin->authority, req.host)) return {};
  return kRejected;
}

}  // namespace ostrel::auth
