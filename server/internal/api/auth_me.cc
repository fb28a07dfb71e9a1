/*
 * Answers with the caller's own account, read afresh by the principal's id, so a failed lookup
 * gives 404 even when the request carries a principal.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api {

httpd::Response AuthHandlers::HandleGetMe(httpd::Request& req) {
  const auth::Principal* p = auth::PrincipalFromRequest(req);
  if (p == nullptr) return httpd::Response::PlainError(401, "unauthorized");
  auto user = queries.GetUserByID(req.ctx, p->user_id);
  if (!user.ok()) return httpd::Response::PlainError(404, "user not found");
  return EncodeJSON(200, auth::ToUserDTO(*user, false));
}

}  // namespace ostrel::api
