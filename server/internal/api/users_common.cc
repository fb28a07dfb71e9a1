/*
 * Reads the user id out of a request path and records what an administrator did to that user. The
 * audit entry takes its actor from the request's principal and its address from the connection. A
 * failure to append is ignored, so auditing does not change a handler's answer.
 */
#include "server/internal/api/users_common.h"

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/client_address.h"

namespace ostrel::api::users {

std::optional<int64_t> PathUserID(const httpd::Request& req) {
  auto id = ParseInt64(req.PathValue("id"));
  if (!id.ok()) return std::nullopt;
  return *id;
}

void Audit(auth::Service& service, httpd::Request& req, std::string_view action, int64_t user_id,
           std::string_view outcome, std::string detail) {
  // Null when the request carries no principal; actor_user_id then keeps its default.
  const auth::Principal* p = auth::PrincipalFromRequest(req);
  auth::AuditEntry e;
  if (p != nullptr) {
    e.actor_user_id = p->user_id;
    e.actor_label = p->username;
  } else {
    e.actor_label = "system";
  }
  e.action = std::string(action);
  e.object_type = "user";
  e.object_id = std::to_string(user_id);
  e.outcome = std::string(outcome);
  e.address = auth::CleanIPAddress(req.remote_addr);
  e.detail = std::move(detail);
  (void)service.AppendAuditLog(req.ctx, e);
}

}  // namespace ostrel::api::users
