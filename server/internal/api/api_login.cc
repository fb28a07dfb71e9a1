#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api {

// Native-client sign-in: a bearer token pair, or a temporary token when the
// user still owes a second factor.
httpd::Response AuthHandlers::HandleAPILogin(httpd::Request& req) {
  types::LoginRequest body;
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  std::string addr = auth::CleanIPAddress(req.remote_addr);

  auto user = auth_service->AuthenticatePassword(req.ctx, body.username, body.password, addr);
  if (!user.ok()) {
    (void)auth_service->AppendAuditLog(req.ctx, {.actor_label = body.username,
                                                 .action = "auth.api_login",
                                                 .object_type = "user",
                                                 .object_id = body.username,
                                                 .outcome = auth::kOutcomeDenied,
                                                 .address = addr,
                                                 .detail = auth::AuditSentence("API login failed")});
    return httpd::Response::PlainError(401, "invalid username or password");
  }

  types::LoginResponse answer;
  if (user->totp_required) {
    auto temp = auth_service->BeginTwoFactor(user->id);
    if (!temp.ok()) return httpd::Response::PlainError(500, "internal error");
    answer.requires_2fa = true;
    answer.temp_token = std::move(*temp);
    return EncodeJSON(200, answer);
  }

  // Tokens that could not be stored would not work: refuse rather than hand them out.
  auto pair = auth_service->IssueTokenPair(req.ctx, user->id, std::nullopt, req.headers.Get("User-Agent"));
  if (!pair.ok()) return httpd::Response::PlainError(500, "internal error");
  (void)auth_service->AppendAuditLog(req.ctx, {.actor_user_id = user->id,
                                               .actor_label = user->username,
                                               .action = "auth.api_login",
                                               .object_type = "token",
                                               .object_id = pair->refresh_lookup_id,
                                               .outcome = auth::kOutcomeSuccess,
                                               .address = addr,
                                               .detail = auth::AuditSentence("Access token issued")});
  answer.user = auth::ToUserDTO(*user, false);
  answer.access_token = pair->access_token;
  answer.refresh_token = pair->refresh_token;
  answer.expires_in = std::chrono::seconds(auth::kAccessTokenLifetime).count();
  return EncodeJSON(200, answer);
}

}  // namespace ostrel::api
