/*
 * Answers all rows of the user query as one JSON array, in the order the query gives; no users
 * makes an empty array, not an error.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api {

httpd::Response UsersHandler::HandleListUsers(httpd::Request& req) {
  auto rows = queries.ListUsers(req.ctx);
  if (!rows.ok()) return JSONError(500, "failed to query users");
  std::vector<types::UserDTO> out;
  out.reserve(rows->size());
  for (const auto& u : *rows) out.push_back(auth::ToUserDTO(u, true));
  return EncodeJSON(200, out);
}

}  // namespace ostrel::api
