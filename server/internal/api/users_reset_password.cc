/*
 * Sets a new password for a user on an administrator's behalf. The body is checked before the user
 * is looked up, then the password is hashed and stored, and last the user's sessions and tokens
 * are revoked. The audit entry follows the revocation and carries its outcome.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"
#include "server/internal/auth/wipe.h"

namespace ostrel::api {

httpd::Response UsersHandler::HandleResetPassword(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  types::ResetPasswordRequest body;
  // In place before decoding, so the early returns are covered too.
  auth::WipeOnExit wipe_password(body.new_password);
  if (Error err = DecodeJSON(req, body)) return JSONError(400, err.Text());
  // Since this precedes the look-up, a short password for an unknown id gives 400, not 404. The
  // size is in bytes.
  if (body.new_password.size() < 12) return JSONError(400, "new password must be at least 12 characters");
  auto user = queries.GetUserByID(req.ctx, *id);
  if (!user.ok()) return JSONError(404, "user not found");

  auto hash = auth_service.HashPassword(body.new_password);
  if (!hash.ok()) {
    if (hash.error().Is(auth::ErrPasswordTooShort())) return JSONError(400, hash.error().Text());
    return JSONError(500, "failed to hash password");
  }
  auto updated = queries.UpdateUserPassword(
      req.ctx, {.id = user->id, .password_hash = *hash, .must_change_password = body.must_change_password});
  if (!updated.ok()) return JSONError(500, "failed to reset password: " + updated.error().Text());

  // Records the name and the flag; the password itself stays out of the audit log.
  std::string detail = users::Detail([&](json::Writer& w) {
    w.Field("username", user->username).Field("must_change_password", body.must_change_password);
  });
  // Whoever held the old password must not stay signed in.
  if (Error err = auth_service.RevokeUserSessionsAndTokens(req.ctx, user->id)) {
    // The new password is already stored at this point, although the answer is 500.
    users::Audit(auth_service, req, "user.reset_password", user->id, auth::kOutcomeError, detail);
    return JSONError(500, "failed to revoke sessions: " + err.Text());
  }
  users::Audit(auth_service, req, "user.reset_password", user->id, auth::kOutcomeSuccess, detail);
  return httpd::Response{.status = 204};
}

}  // namespace ostrel::api
