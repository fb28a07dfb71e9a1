/*
 * Applies a partial edit to one user account. The handler loads the stored row, copies it into the
 * update parameters, lays the usable fields of the request over that copy and writes the result
 * back. A change that would cost the system an active administrator is checked against their
 * number before the write. After the write, an account that is disabled also loses its sessions
 * and tokens, and the outcome is audited before the reply goes out.
 */
#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api {

namespace {

// A disabled administrator does not count as one, so demoting such an account skips the count in
// the handler.
bool ActiveAdmin(std::string_view role, bool disabled) { return role == types::kRoleAdmin && !disabled; }

}  // namespace

// A partial change: each field left out keeps its stored value. The last
// active administrator can be neither demoted nor disabled.
httpd::Response UsersHandler::HandleUpdateUser(httpd::Request& req) {
  auto id = users::PathUserID(req);
  if (!id) return JSONError(400, "invalid user ID");
  types::UpdateUserRequest body;
  if (Error err = DecodeJSON(req, body)) return JSONError(400, err.Text());
  auto stored = queries.GetUserByID(req.ctx, *id);
  if (!stored.ok()) return JSONError(404, "user not found");

  store::gen::UpdateUserParams p;
  p.id = stored->id;
  p.display_name = stored->display_name;
  p.role = stored->role;
  p.disabled_at = stored->disabled_at;
  p.totp_required = stored->totp_required;
  if (body.display_name) {
    std::string_view trimmed = TrimSpace(*body.display_name);
    // A name of blanks trims to nothing and leaves the stored name in place instead of erasing it.
    if (!trimmed.empty()) p.display_name = std::string(trimmed);
  }
  if (body.role && users::KnownRole(*body.role)) p.role = *body.role;
  // Sending true stamps the current time even if the account was disabled before; sending false
  // clears the stamp.
  if (body.disabled) p.disabled_at = *body.disabled ? std::optional<Time>(Time::Now()) : std::nullopt;
  if (body.totp_required) p.totp_required = *body.totp_required;

  if (ActiveAdmin(stored->role, stored->disabled_at.has_value()) && !ActiveAdmin(p.role, p.disabled_at.has_value())) {
    auto admins = queries.CountActiveAdmins(req.ctx);
    if (!admins.ok()) return JSONError(500, "failed to verify admin count");
    // The count still includes this user, since nothing is written yet: 2 leaves one administrator
    // after the change, 1 would leave none.
    if (*admins < 2) return JSONError(409, "cannot demote or disable the last active administrator");
  }

  auto updated = queries.UpdateUser(req.ctx, p);
  if (!updated.ok()) return JSONError(500, "failed to update user: " + updated.error().Text());

  std::string detail = users::Detail(
      [&](json::Writer& w) { w.Field("role", updated->role).Field("disabled", updated->disabled_at.has_value()); });
  // Tests the row as written, so an edit to an already disabled account revokes again. If revoking
  // fails, the update itself stays in place and the caller gets a 500.
  if (updated->disabled_at) {
    // A disabled account must not keep working through what it already holds.
    if (Error err = auth_service.RevokeUserSessionsAndTokens(req.ctx, updated->id)) {
      users::Audit(auth_service, req, "user.update", updated->id, auth::kOutcomeError, detail);
      return JSONError(500, "failed to revoke sessions: " + err.Text());
    }
  }
  users::Audit(auth_service, req, "user.update", updated->id, auth::kOutcomeSuccess, detail);
  return EncodeJSON(200, auth::ToUserDTO(*updated, true));
}

}  // namespace ostrel::api
