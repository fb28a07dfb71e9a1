/*
 * Checks the password through the auth service, then branches on the account's second-factor flag:
 * the temporary token is what the 2FA handler later redeems, while the other branch issues the
 * pair at once.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/signin_common.h"
#include "server/internal/auth/wipe.h"

namespace ostrel::api {

// Native-client sign-in: a bearer token pair, or a temporary token when the
// user still owes a second factor.
httpd::Response AuthHandlers::HandleAPILogin(httpd::Request& req) {
  types::LoginRequest body;
  // Set up before decoding fills the password, so every return below, the 400 included, goes
  // through the wipe.
  auth::WipeOnExit wipe_password(body.password);
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  std::string addr = auth::CleanIPAddress(req.remote_addr);

  auto user = auth_service.AuthenticatePassword(req.ctx, body.username, body.password, addr);
  // No user is known at this point, so the refusal is given the name as typed.
  if (!user.ok())
    return signin::PasswordRefused(auth_service, req, user.error(), body.username, "auth.api_login",
                                   "API login failed");

  if (user->totp_required) {
    auto temp = auth_service.BeginTwoFactor(user->id);
    if (!temp.ok()) return httpd::Response::PlainError(500, "internal error");
    types::LoginResponse answer;
    answer.requires_2fa = true;
    answer.temp_token = std::move(*temp);
    return EncodeJSON(200, answer);
  }
  return signin::IssueTokenPairAnswer(auth_service, req, *user, "auth.api_login", "Access token issued");
}

}  // namespace ostrel::api
