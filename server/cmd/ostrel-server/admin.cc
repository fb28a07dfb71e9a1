// The emergency account commands: create an administrator, reset a password.
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "core/pkg/runtime/input_line.h"
#include "core/pkg/runtime/process.h"
#include "core/pkg/runtime/text.h"
#include "server/cmd/ostrel-server/commands.h"
#include "server/cmd/ostrel-server/maintenance.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::servercmd {

namespace {

Result<std::string> ReadPassword(const Context& ctx, std::string_view prompt) {
  auto line = ReadSecretLine(ctx, STDIN_FILENO, prompt, stderr);
  if (!line.ok()) return Error::Wrap("reading password from standard input", line.error());
  return line;
}

// The password argument, or a line read from standard input when it was left
// out, so that it need not appear in the process list or the shell history.
// Typed at a terminal it is asked for twice, as nobody sees the typing; one
// too short is refused before it is typed again in vain.
Result<std::string> PasswordArgument(const std::vector<std::string>& args, size_t index) {
  if (args.size() > index) {
    if (Error err = auth::CheckPasswordLength(args[index])) return err;
    return args[index];
  }
  const Context ctx = Context::Background().WithCancel();
  SignalWatcher interrupt(ctx);  // Ctrl-C ends the prompt with the echo restored
  auto password = ReadPassword(ctx, "Password (at least 12 characters): ");
  if (!password.ok()) return password;
  if (Error err = auth::CheckPasswordLength(*password)) return err;
  if (!IsTerminal(STDIN_FILENO)) return password;
  auto again = ReadPassword(ctx, "Repeat the password: ");
  if (!again.ok()) return again;
  if (*again != *password) return Error::New("the two passwords differ");
  return password;
}

void AuditCli(Maintenance& m, std::string_view action, int64_t user_id, std::string_view outcome,
              std::string_view sentence) {
  // Best effort: the change has been made whatever the log says.
  (void)m.service->AppendAuditLog(Context::Background(), {.actor_user_id = user_id,
                                                          .actor_label = "cli",
                                                          .action = std::string(action),
                                                          .object_type = "user",
                                                          .object_id = std::to_string(user_id),
                                                          .outcome = std::string(outcome),
                                                          .address = "127.0.0.1",
                                                          .detail = auth::AuditSentence(sentence)});
}

// The active user of that name (in any letter case); nullopt when there is none.
Result<std::optional<store::gen::User>> FindUser(Maintenance& m, const std::string& username) {
  auto user = m.store->Queries().GetUserByUsernameCI(Context::Background(), username);
  if (user.ok()) return std::optional(std::move(*user));
  if (user.error().Is(store::pg::ErrNoRows())) return std::optional<store::gen::User>();
  return DatabaseFailure("could not look up user " + Quote(username) + " in the database", user.error());
}

Error CreateAdmin(Maintenance& m, const std::vector<std::string>& args) {
  if (args.size() < 2) return Error::New("usage: admin create-admin <username> [<password>]");
  const std::string& username = args[1];
  // Before the password is asked for: it would be typed in vain.
  auto existing = FindUser(m, username);
  if (!existing.ok()) return existing.error();
  if (*existing) {
    return Error::New("user " + Quote(username) + " already exists (admin reset-password sets a new password)");
  }
  auto password = PasswordArgument(args, 2);
  if (!password.ok()) return password.error();
  auth::PasswordManager passwords(auth::DefaultArgon2Params(), 2);
  auto hash = passwords.Hash(*password);
  if (!hash.ok()) return Error::Wrap("hashing password", hash.error());
  store::gen::CreateUserParams p;
  p.username = username;
  p.display_name = username;
  p.role = types::kRoleAdmin;
  p.password_hash = std::move(*hash);
  p.prefs = "{}";
  auto user = m.store->Queries().CreateUser(Context::Background(), p);
  if (!user.ok() && store::pg::SqlState(user.error()) == store::pg::kUniqueViolation) {
    // Not an active user (looked up above): a deleted one, or one made meanwhile.
    return Error::New("the name " + Quote(username) + " is taken (deleted users keep theirs); choose another");
  }
  if (!user.ok()) return DatabaseFailure("could not store the new administrator in the database", user.error());
  AuditCli(m, "admin.create_admin", user->id, auth::kOutcomeSuccess, "Admin created via break-glass CLI");
  std::printf("Administrator %s (ID %lld) created successfully.\n", Quote(username).c_str(),
              static_cast<long long>(user->id));
  return {};
}

Error ResetPassword(Maintenance& m, const std::vector<std::string>& args) {
  if (args.size() < 2) return Error::New("usage: admin reset-password <username> [<new-password>]");
  const std::string& username = args[1];
  Context ctx = Context::Background();
  auto found = FindUser(m, username);
  if (!found.ok()) return found.error();
  if (!*found) return Error::New("user " + Quote(username) + " does not exist");
  const store::gen::User& user = **found;
  auto password = PasswordArgument(args, 2);
  if (!password.ok()) return password.error();
  auth::PasswordManager passwords(auth::DefaultArgon2Params(), 2);
  auto hash = passwords.Hash(*password);
  if (!hash.ok()) return Error::Wrap("hashing new password", hash.error());
  auto updated = m.store->Queries().UpdateUserPassword(
      ctx, {.id = user.id, .password_hash = *hash, .must_change_password = false});
  if (!updated.ok()) return DatabaseFailure("could not store the new password in the database", updated.error());
  if (Error err = m.service->RevokeUserSessionsAndTokens(ctx, user.id)) {
    // The operator must not believe the old holders were signed out.
    AuditCli(m, "admin.reset_password", user.id, auth::kOutcomeError,
             "Password reset via break-glass CLI; revoking sessions failed");
    return DatabaseFailure(
        "the password was changed, but the user's sessions and tokens could not be ended; "
        "run the command again",
        err);
  }
  AuditCli(m, "admin.reset_password", user.id, auth::kOutcomeSuccess,
           "Password reset and sessions revoked via break-glass CLI");
  std::printf("Password for user %s reset successfully and all active sessions revoked.\n", Quote(username).c_str());
  return {};
}

}  // namespace

Error RunAdmin(const std::vector<std::string>& args) {
  if (args.empty()) return Error::New("subcommand required: create-admin, reset-password");
  // The set-up comes first, so a configuration, database or key failure is
  // reported even for a subcommand that would then be refused.
  auto m = OpenMaintenance();
  if (!m.ok()) return m.error();
  if (args[0] == "create-admin") return CreateAdmin(**m, args);
  if (args[0] == "reset-password") return ResetPassword(**m, args);
  return Error::New("unknown admin subcommand " + Quote(args[0]));
}

}  // namespace ostrel::servercmd
