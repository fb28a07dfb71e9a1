/*
 * Creates a user from a JSON body and answers 201 with the new record. Input checks come first,
 * then a look-up for a friendly 409, then hashing, and the insert last. Success is audited;
 * refusals return before the audit call.
 */
#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/users_common.h"
#include "server/internal/auth/user_dto.h"
#include "server/internal/auth/wipe.h"

namespace ostrel::api {

httpd::Response UsersHandler::HandleCreateUser(httpd::Request& req) {
  types::CreateUserRequest body;
  // Declared before decoding, so it covers each return below, a failed decode included.
  auth::WipeOnExit wipe_password(body.password);
  if (Error err = DecodeJSON(req, body)) return JSONError(400, err.Text());
  std::string username(TrimSpace(body.username));
  if (username.empty()) return JSONError(400, "username is required");
  // Counts bytes, not letters: six two-byte UTF-8 letters reach 12.
  if (body.password.size() < 12) return JSONError(400, "password must be at least 12 characters");
  // An unknown or missing role does not fail the request; "superuser", for one, becomes an
  // ordinary user.
  std::string role = users::KnownRole(body.role) ? body.role : std::string(types::kRoleUser);
  std::string display_name(TrimSpace(body.display_name));
  if (display_name.empty()) display_name = username;

  // A failed look-up counts as free: the insert's uniqueness rule still holds.
  if (auto existing = queries.GetUserByUsernameCI(req.ctx, username); existing.ok() && !existing->deleted_at) {
    return JSONError(409, "username already exists");
  }
  auto hash = auth_service.HashPassword(body.password);
  if (!hash.ok()) {
    // A password the service itself finds too short is the caller's mistake, so it gets 400 rather
    // than 500.
    if (hash.error().Is(auth::ErrPasswordTooShort())) return JSONError(400, hash.error().Text());
    return JSONError(500, "failed to hash password");
  }
  store::gen::CreateUserParams p;
  p.username = username;
  p.display_name = display_name;
  p.role = role;
  p.password_hash = std::move(*hash);
  p.must_change_password = body.must_change_password;
  p.prefs = "{}";
  auto user = queries.CreateUser(req.ctx, p);
  // A deleted user's name passes the look-up above and is refused here by the table.
  if (!user.ok()) return JSONError(500, "failed to create user: " + user.error().Text());

  users::Audit(auth_service, req, "user.create", user->id, auth::kOutcomeSuccess,
               users::Detail([&](json::Writer& w) { w.Field("username", user->username).Field("role", user->role); }));
  return EncodeJSON(201, auth::ToUserDTO(*user, true));
}

}  // namespace ostrel::api
