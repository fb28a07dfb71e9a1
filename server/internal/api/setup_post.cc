/*
 * Creates the first administrator from a posted bootstrap token, and answers 404 once one exists.
 * The handler asks HasAdmin before it reads the body, then decodes into SetupRequest through
 * FromJson and hands the fields to SetupFirstAdmin. A refusal there becomes 401, 400 or 500, and
 * success answers 201 with the new user.
 */
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/wipe.h"

namespace ostrel::api {

namespace {

struct SetupRequest {
  std::string bootstrap_token;
  std::string username;
  std::string password;
  std::string display_name;
};

Error FromJson(const json::Value& j, SetupRequest& v) {
  json::ObjectReader r(j, "SetupRequest");
  r.Field("bootstrap_token", v.bootstrap_token)
      .Field("username", v.username)
      .Field("password", v.password)
      .Field("display_name", v.display_name);
  return r.Finish();
}

}  // namespace

httpd::Response AuthHandlers::HandleSetupPost(httpd::Request& req) {
  auto has = auth_service.HasAdmin(req.ctx);
  if (!has.ok()) return httpd::Response::PlainError(500, "internal error");
  if (*has) return httpd::Response::Text(404, "404 page not found");

  SetupRequest body;
  // Both guards stand before the decoding, so every later return passes them, the malformed-body
  // one included. Declared after body, they run while its strings still exist.
  auth::WipeOnExit wipe_password(body.password);
  auth::WipeOnExit wipe_token(body.bootstrap_token);
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  auto user = auth_service.SetupFirstAdmin(req.ctx, body.bootstrap_token, body.username, body.password,
                                           body.display_name, auth::CleanIPAddress(req.remote_addr));
  if (!user.ok()) {
    if (user.error().Is(auth::ErrUnauthorized())) return httpd::Response::PlainError(401, "invalid bootstrap token");
    if (user.error().Is(auth::ErrPasswordTooShort())) return httpd::Response::PlainError(400, user.error().Text());
    return httpd::Response::PlainError(500, "failed to create administrator");
  }
  return EncodeJSON(201, *user);
}

}  // namespace ostrel::api
