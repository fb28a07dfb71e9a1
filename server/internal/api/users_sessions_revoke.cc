/*
 * Ends a user's sessions and tokens without changing the account. The user is looked up first,
 * which gives the 404 and the name for the audit entry. Either outcome of the revocation is
 * audited before the answer is sent, 204 or 500.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"

namespace ostrel::api {

// Signs the user out everywhere: browser sessions and bearer tokens alike.
httpd::Response UsersHandler::HandleRevokeUserSessions(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  auto user = queries.GetUserByID(req.ctx, *id);
  if (!user.ok()) return JSONError(404, "user not found");
  std::string detail = users::UsernameDetail(user->username);
  if (Error err = auth_service.RevokeUserSessionsAndTokens(req.ctx, user->id)) {
    users::Audit(auth_service, req, "user.revoke_sessions", user->id, auth::kOutcomeError, detail);
    return JSONError(500, "failed to revoke sessions: " + err.Text());
  }
  users::Audit(auth_service, req, "user.revoke_sessions", user->id, auth::kOutcomeSuccess, detail);
  return httpd::Response{.status = 204};
}

}  // namespace ostrel::api
