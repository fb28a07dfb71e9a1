/*
 * Takes check-ins from outside machines: it finds a token in the request, hashes it, looks for the
 * monitor that stores the same hash and passes the status and message to the push checker. A
 * missing token, a failed monitor query and an unknown token all get the 404 text that an unrouted
 * path gets.
 */
#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/crypto.h"

namespace ostrel::api {

namespace {

httpd::Response NotFound() { return httpd::Response::Text(404, "404 page not found"); }

// The first non-empty source wins: path, X-Push-Token, then a bearer header with its scheme in any
// letter case.
std::string PushToken(const httpd::Request& req) {
  std::string token = req.PathValue("token");
  if (!token.empty()) return token;
  token = std::string(req.headers.Get("X-Push-Token"));
  if (!token.empty()) return token;
  std::string_view authz = req.headers.Get("Authorization");
  if (ToLower(authz).starts_with("bearer ")) return std::string(TrimSpace(authz.substr(7)));
  return "";
}

}  // namespace

httpd::Response PushHandler::HandlePush(httpd::Request& req) {
  std::string token = PushToken(req);
  if (token.empty()) return NotFound();
  // Without a database nothing can be recorded: saying "ok" would tell the
  // outside machine its check-in counted when it did not.
  if (queries == nullptr || push_checker == nullptr) return JSONError(503, "push check-ins unavailable");

  std::string hash = auth::Sha256(token);
  auto rows = queries->ListMonitors(req.ctx);
  if (!rows.ok()) return NotFound();
  const store::gen::Monitor* found = nullptr;
  for (const auto& m : *rows) {
    // The size test skips monitors that hold no SHA-256 hash, which is 32 bytes long.
    if (m.push_token_hash.size() == 32 && auth::ConstantTimeEqual(m.push_token_hash, hash)) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) return NotFound();

  std::string status = req.QueryValue("status");
  if (status.empty()) status = "up";
  push_checker->RecordPush(found->id, std::move(status), req.QueryValue("msg"));
  return EncodeJSON(200, json::Value{{"status", "ok"}});
}

}  // namespace ostrel::api
