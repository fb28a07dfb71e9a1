/*
 * Clears a user's second factor in up to three database steps and reports them as one result. The
 * first error met is the one answered, and the audit entry is written on success and failure
 * alike. No session or token is touched here.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"

namespace ostrel::api {

// Removes the user's second factor and recovery codes and the requirement to
// use one, so the user can sign in with the password alone.
httpd::Response UsersHandler::HandleReset2FA(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  auto user = queries.GetUserByID(req.ctx, *id);
  if (!user.ok()) return JSONError(404, "user not found");

  Error err = queries.DeleteUserTotp(req.ctx, user->id);
  // The codes are deleted even if the first deletion failed, and err keeps the earlier error when
  // both fail.
  if (Error codes = queries.DeleteUserRecoveryCodes(req.ctx, user->id); !err) err = codes;
  if (!err && user->totp_required) {
    // The update writes the other columns too, so their current values are passed back; leaving
    // one out would send its default instead.
    auto cleared = queries.UpdateUser(req.ctx, {.id = user->id,
                                                .display_name = user->display_name,
                                                .role = user->role,
                                                .disabled_at = user->disabled_at,
                                                .totp_required = false});
    if (!cleared.ok()) err = cleared.error();
  }
  std::string detail = users::UsernameDetail(user->username);
  if (err) {
    users::Audit(auth_service, req, "user.reset_2fa", user->id, auth::kOutcomeError, detail);
    return JSONError(500, "failed to reset 2FA: " + err.Text());
  }
  users::Audit(auth_service, req, "user.reset_2fa", user->id, auth::kOutcomeSuccess, detail);
  return httpd::Response{.status = 204};
}

}  // namespace ostrel::api
