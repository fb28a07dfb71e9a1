#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/signin_common.h"

namespace ostrel::api {

// The second step of a native-client sign-in: the temporary token and a
// one-time code buy a bearer token pair.
httpd::Response AuthHandlers::HandleAPI2FA(httpd::Request& req) {
  types::TwoFactorRequest body;
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  std::string_view code = TrimSpace(body.code);
  if (code.empty()) return httpd::Response::PlainError(400, "2fa code is required");
  if (body.temp_token.empty()) return httpd::Response::PlainError(400, "temp token is required");

  auto user = auth_service.CompleteTwoFactor(req.ctx, body.temp_token, code);
  if (!user.ok()) {
    if (user.error().Is(auth::ErrUnauthorized())) return httpd::Response::PlainError(401, "unauthorized");
    return httpd::Response::PlainError(500, "internal error");
  }
  return signin::IssueTokenPairAnswer(auth_service, req, *user, "auth.api_2fa", "2FA verified and access token issued");
}

}  // namespace ostrel::api
