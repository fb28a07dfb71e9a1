/*
 * Signs a browser out by deleting its session, recording the logout and sending headers that clear
 * the cookie.
 */
#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/session.h"

namespace ostrel::api {

// Ends the caller's browser session, if it has one; the cookie is cleared
// whatever proved the caller.
httpd::Response AuthHandlers::HandleWebLogout(httpd::Request& req) {
  const auth::Principal* p = auth::PrincipalFromRequest(req);
  // A caller may be unknown, or known by something other than a session; then there is no row to
  // delete and nothing is audited. The session ID is raw bytes, which is why the audit row holds
  // it in hex.
  if (p != nullptr && !p->session_id.empty()) {
    (void)queries.DeleteSession(req.ctx, p->session_id);
    (void)auth_service.AppendAuditLog(req.ctx, {.actor_user_id = p->user_id,
                                                .actor_label = p->username,
                                                .action = "auth.logout",
                                                .object_type = "session",
                                                .object_id = HexLower(p->session_id),
                                                .outcome = auth::kOutcomeSuccess,
                                                .address = auth::CleanIPAddress(req.remote_addr),
                                                .detail = auth::AuditSentence("User logged out")});
  }
  httpd::Response r = EncodeJSON(200, json::Value{{"status", "logged_out"}});
  // Stands outside the condition, so a browser holding a stale cookie gets rid of it as well.
  auth::ClearSessionCookie(r.headers, is_secure);
  return r;
}

}  // namespace ostrel::api
