/*
 * Answers one user by id in the same form as the list and create routes, with 400 for an id that
 * does not parse and 404 when the look-up fails.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api {

httpd::Response UsersHandler::HandleGetUser(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  auto user = queries.GetUserByID(req.ctx, *id);
  if (!user.ok()) return JSONError(404, "user not found");
  return EncodeJSON(200, auth::ToUserDTO(*user, true));
}

}  // namespace ostrel::api
