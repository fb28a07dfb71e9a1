/*
 * Soft-deletes a user and then ends its sessions and tokens. Two refusals guard the way: callers
 * cannot delete themselves, and the last active administrator stays. The outcome of the revocation
 * decides both the audit entry and the answer.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"

namespace ostrel::api {

// Soft deletion: the row stays (its name remains taken) but no query sees it.
httpd::Response UsersHandler::HandleDeleteUser(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  auto user = queries.GetUserByID(req.ctx, *id);
  if (!user.ok()) return JSONError(404, "user not found");
  const auth::Principal* caller = auth::PrincipalFromRequest(req);
  if (caller != nullptr && caller->user_id == user->id) {
    return JSONError(400, "cannot delete currently authenticated user");
  }
  // A disabled administrator is not among the active ones, so deleting it needs no count. For an
  // active one the count includes the user itself: 2 lets it go, 1 answers 409.
  if (user->role == types::kRoleAdmin && !user->disabled_at) {
    auto admins = queries.CountActiveAdmins(req.ctx);
    if (!admins.ok()) return JSONError(500, "failed to verify admin count");
    if (*admins < 2) return JSONError(409, "cannot delete the last active administrator");
  }
  if (Error err = queries.SoftDeleteUser(req.ctx, user->id)) {
    return JSONError(500, "failed to delete user: " + err.Text());
  }

  std::string detail = users::UsernameDetail(user->username);
  // Runs after the deletion, which stands even when this step fails; the event is then audited as
  // an error.
  if (Error err = auth_service.RevokeUserSessionsAndTokens(req.ctx, user->id)) {
    users::Audit(auth_service, req, "user.delete", user->id, auth::kOutcomeError, detail);
    return JSONError(500, "failed to revoke sessions: " + err.Text());
  }
  users::Audit(auth_service, req, "user.delete", user->id, auth::kOutcomeSuccess, detail);
  return httpd::Response{.status = 204};
}

}  // namespace ostrel::api
