/*
 * Gives a new installation its way to a first administrator: it asks the service whether one
 * exists, has a token issued if not, and prints the token with instructions on the given stream. A
 * failure of either service call is logged and ends the offer without an error for the caller, so
 * start-up can go on.
 */
#include "server/cmd/ostrel-server/first_admin.h"

#include "server/internal/logging/log.h"

namespace ostrel::servercmd {

void OfferFirstAdminSetup(const Context& ctx, auth::Service& service, std::string_view server_command, std::FILE* out) {
  auto has_admin = service.HasAdmin(ctx);
  // A failed check is not taken to mean that there is no administrator; no token is issued on a
  // guess.
  if (!has_admin.ok()) {
    logging::Warn("could not check for an administrator; no setup token issued", {{"error", has_admin.error()}});
    return;
  }
  if (*has_admin) return;
  auto issued = service.InitBootstrapToken(ctx);
  if (!issued.ok()) {
    logging::Warn("could not issue the first-administrator setup token", {{"error", issued.error()}});
    return;
  }
  const std::string expires = issued->expires_at.Rfc3339();
  // The token's only copy: shown once to whoever runs the server, and kept
  // out of the structured log, which may be shipped elsewhere.
  std::fprintf(out,
               "No administrator exists yet. Create the first one in either of two ways:\n"
               "  - on this host, with this server's settings: %.*s admin create-admin NAME\n"
               "    (it asks for the password: at least 12 characters)\n"
               "  - over HTTP: POST /setup with the header \"Content-Type: application/json\", the cookie\n"
               "    \"__Host-os_csrf=<any value>\" and the header \"X-CSRF-Token: <the same value>\", and the body\n"
               "    {\"bootstrap_token\": \"<the token below>\", \"username\": \"...\", \"password\": \"...\", "
               "\"display_name\": \"...\"}\n"
               "The one-time setup token, valid until %s:\n%s\n",
               static_cast<int>(server_command.size()), server_command.data(), expires.c_str(), issued->token.c_str());
  // Flushed so that the operator sees the token while the server runs, even where out is buffered.
  std::fflush(out);
  // Only the expiry goes into the log, never the token.
  logging::Info("no administrator exists; one-time setup token written to standard error", {{"expires_at", expires}});
}

}  // namespace ostrel::servercmd
