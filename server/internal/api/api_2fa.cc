#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api {

// The second step of a native-client sign-in: the temporary token and a
// one-time code buy a bearer token pair.
httpd::Response AuthHandlers::HandleAPI2FA(httpd::Request& req) {
  types::TwoFactorRequest body;
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  std::string_view code = TrimSpace(body.code);
  if (code.empty()) return httpd::Response::PlainError(400, "2fa code is required");
  if (body.temp_token.empty()) return httpd::Response::PlainError(400, "temp token is required");

  auto user = auth_service->CompleteTwoFactor(req.ctx, body.temp_token, code);
  if (!user.ok()) {
    if (user.error().Is(auth::ErrUnauthorized())) return httpd::Response::PlainError(401, "unauthorized");
    return httpd::Response::PlainError(500, "internal error");
  }

  auto pair = auth_service->IssueTokenPair(req.ctx, user->id, std::nullopt, req.headers.Get("User-Agent"));
  if (!pair.ok()) return httpd::Response::PlainError(500, "internal error");
  (void)auth_service->AppendAuditLog(req.ctx, {.actor_user_id = user->id,
                                               .actor_label = user->username,
                                               .action = "auth.api_2fa",
                                               .object_type = "token",
                                               .object_id = pair->refresh_lookup_id,
                                               .outcome = auth::kOutcomeSuccess,
                                               .address = auth::CleanIPAddress(req.remote_addr),
                                               .detail = auth::AuditSentence("2FA verified and access token issued")});
  types::LoginResponse answer;
  answer.user = auth::ToUserDTO(*user, false);
  answer.access_token = pair->access_token;
  answer.refresh_token = pair->refresh_token;
  answer.expires_in = std::chrono::seconds(auth::kAccessTokenLifetime).count();
  return EncodeJSON(200, answer);
}

}  // namespace ostrel::api
