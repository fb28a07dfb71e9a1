/*
 * Handles password sign-in for browsers. The decoded credentials go to the auth service, and a
 * user who passes gets a new session whose stage depends on the second factor. The success is then
 * audited, and the reply carries the stage and the user in its body and the session token in a
 * cookie. A refusal at the password step leaves through the shared sign-in helper before a session
 * exists.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/signin_common.h"
#include "server/internal/auth/session.h"
#include "server/internal/auth/user_dto.h"
#include "server/internal/auth/wipe.h"

namespace ostrel::api {

namespace {

// The success body; auth_stage tells the page whether a second factor is still due.
struct WebLoginAnswer {
  std::string auth_stage;
  types::UserDTO user;
};

void ToJson(json::Writer& w, const WebLoginAnswer& a) {
  w.BeginObject();
  w.Field("auth_stage", a.auth_stage).Field("status", "ok").Field("user", a.user);
  w.EndObject();
}

}  // namespace

// Browser sign-in: a session cookie. A user who owes a second factor gets a
// "pre2fa" session, which authenticates nothing.
httpd::Response AuthHandlers::HandleWebLogin(httpd::Request& req) {
  types::LoginRequest body;
  // Set up before the decode, so that the early returns below are covered too.
  auth::WipeOnExit wipe_password(body.password);
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  // Worked out once, so that the password check, the session and the audit row name the same
  // address.
  std::string addr = auth::CleanIPAddress(req.remote_addr);

  auto user = auth_service.AuthenticatePassword(req.ctx, body.username, body.password, addr);
  // Unknown, disabled, throttled and wrong all look the same to the caller.
  if (!user.ok())
    return signin::PasswordRefused(auth_service, req, user.error(), body.username, "auth.login",
                                   "Invalid credentials or account throttled");

  // The stage is fixed from the stored user, not from anything in the request.
  std::string stage = user->totp_required ? auth::kStagePre2FA : auth::kStageFull;
  auto session = auth_service.CreateSession(req.ctx, user->id, stage, req.headers.Get("User-Agent"), addr);
  if (!session.ok()) return httpd::Response::PlainError(500, "failed to establish session");

  (void)auth_service.AppendAuditLog(req.ctx, {.actor_user_id = user->id,
                                              .actor_label = user->username,
                                              .action = "auth.login",
                                              .object_type = "user",
                                              .object_id = std::to_string(user->id),
                                              .outcome = auth::kOutcomeSuccess,
                                              .address = addr,
                                              .detail = auth::AuditSentence("Session established")});

  httpd::Response r = EncodeJSON(200, WebLoginAnswer{stage, auth::ToUserDTO(*user, false)});
  // The cookie takes the session's own expiry, so the browser drops it when the session runs out.
  auth::SetSessionCookie(r.headers, session->raw_token, session->expires_at, is_secure);
  return r;
}

}  // namespace ostrel::api
