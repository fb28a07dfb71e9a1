/*
 * Lists one user's sessions as JSON, turning each stored row into its public form. The user is not
 * looked up first, so an unknown id gives an empty list rather than 404.
 */
#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"

namespace ostrel::api {

httpd::Response UsersHandler::HandleListUserSessions(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  auto rows = queries.ListUserSessions(req.ctx, *id);
  if (!rows.ok()) return JSONError(500, "failed to query sessions");
  std::vector<types::SessionDTO> out;
  out.reserve(rows->size());
  for (const auto& s : *rows) {
    types::SessionDTO d;
    // The id is raw bytes in the row; hex makes it fit for JSON, two characters a byte.
    d.id = HexLower(s.id);
    d.user_id = s.user_id;
    // A null timestamp becomes a default Time, while last_seen_at is passed on as it is.
    d.created_at = s.created_at.value_or(Time());
    d.last_seen_at = s.last_seen_at;
    d.expires_at = s.expires_at.value_or(Time());
    d.user_agent = s.user_agent.value_or("");
    d.ip = s.ip.value_or("");
    out.push_back(std::move(d));
  }
  return EncodeJSON(200, out);
}

}  // namespace ostrel::api
