#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"

namespace ostrel::api {

// Tells a fresh installation that its first administrator is still missing;
// once one exists the route behaves as if it did not exist.
httpd::Response AuthHandlers::HandleSetupGet(httpd::Request& req) {
  auto has = auth_service.HasAdmin(req.ctx);
  if (!has.ok()) return httpd::Response::PlainError(500, "internal error");
  if (*has) return httpd::Response::Text(404, "404 page not found");
  return EncodeJSON(200, json::Value{{"setup_required", true}});
}

}  // namespace ostrel::api
