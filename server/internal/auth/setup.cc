// The first administrator, created once with the bootstrap token.
#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/service.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::auth {

// A failed count comes back as an error, not as false, so a database failure never opens the
// setup.
Result<bool> Service::HasAdmin(const Context& ctx) {
  auto n = queries_.CountActiveAdmins(ctx);
  if (!n.ok()) return Error::Wrap("counting active admins", n.error());
  return *n > 0;
}

// The token is 64 hex digits made from 32 random bytes. The stored hash covers that text, not the
// raw bytes, because VerifyTokenHash hashes the text it is given. The plain token leaves only in
// the return value, so the stored row cannot show it again.
Result<Service::BootstrapToken> Service::InitBootstrapToken(const Context& ctx) {
  auto raw = RandomBytes(32);
  if (!raw.ok()) return Error::Wrap("generating bootstrap token", raw.error());
  BootstrapToken out{HexLower(*raw), Time::Now().UTC().Add(kBootstrapTokenLifetime)};
  auto row = queries_.SetBootstrapToken(ctx, {Sha256(out.token), out.expires_at});
  if (!row.ok()) return Error::Wrap("storing bootstrap token", row.error());
  return out;
}

// The order matters: an existing admin ends the call first, then the token is checked, and only a
// matching token gets as far as hashing the password and writing the user.
Result<types::UserDTO> Service::SetupFirstAdmin(const Context& ctx, std::string_view bootstrap_token,
                                                std::string_view username, std::string_view password,
                                                std::string_view display_name, std::string_view client_addr) {
  auto has = HasAdmin(ctx);
  if (!has.ok()) return has.error();
  if (*has) return Error::New("setup unavailable: active admin already exists");

  auto row = queries_.GetBootstrapToken(ctx);
  // A failed read gets the same answer as a wrong token.
  if (!row.ok()) return ErrUnauthorized();
  if (!VerifyTokenHash(bootstrap_token, row->token_hash)) return ErrUnauthorized();

  auto hash = passwords_.Hash(password);
  if (!hash.ok()) return Error::Wrap("hashing admin password", hash.error());

  store::gen::CreateUserParams p;
  p.username = std::string(username);
  p.display_name = std::string(display_name);
  p.role = types::kRoleAdmin;
  p.password_hash = std::move(*hash);
  p.prefs = "{}";
  // Once this succeeds the call reports success: the results of deleting the token and of writing
  // the audit entry are dropped.
  auto user = queries_.CreateUser(ctx, p);
  if (!user.ok()) return Error::Wrap("creating first admin user", user.error());

  (void)queries_.DeleteBootstrapToken(ctx);
  (void)AppendAuditLog(ctx, {.actor_user_id = user->id,
                             .actor_label = user->username,
                             .action = "auth.setup_admin",
                             .object_type = "user",
                             .object_id = std::to_string(user->id),
                             .outcome = kOutcomeSuccess,
                             .address = std::string(client_addr),
                             .detail = AuditSentence("First administrator account created via bootstrap token")});
  return ToUserDTO(*user, false);
}

}  // namespace ostrel::auth
