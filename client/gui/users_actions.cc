// The users tab's actions (administrators only): each runs its request on
// the calling thread, returns the outcome to the view and reloads the list.
#include <chrono>

#include "client/gui/shell.h"
#include "client/gui/view_actions.h"

namespace ostrel::gui {
namespace {

// The limit starts when RunUserRequest builds the context, so each action gets its own ten
// seconds; the reload that follows is not covered by it.
constexpr auto kUserRequestLimit = std::chrono::seconds(10);

using UserRequest = std::function<Error(sdk::Client&, const Context&)>;

// Returns an empty Error on success. A failed request returns before FetchUsers, so the shown list
// is then not reloaded.
Error RunUserRequest(Shell& shell, const UserRequest& request) {
  // The shared pointer is held for the whole request, so the client outlives it even if the shell
  // drops its own hold meanwhile.
  std::shared_ptr<sdk::Client> client = shell.ClientOrNull();
  if (!client) return Error::New("not signed in");
  if (Error err = request(*client, Context::Background().WithTimeout(kUserRequestLimit))) return err;
  shell.FetchUsers();
  return {};
}

}  // namespace

views::AdminUsersCallbacks UsersActions(Shell& shell) {
  views::AdminUsersCallbacks cb;
  // The callbacks keep a reference to the shell, so they must not outlive it. The inner lambdas
  // may capture arguments by reference because RunUserRequest calls them before it returns.
  cb.OnCreateUser = [&shell](const types::CreateUserRequest& req) {
    return RunUserRequest(shell, [&](sdk::Client& c, const Context& ctx) { return c.CreateUser(ctx, req).error(); });
  };
  cb.OnUpdateUser = [&shell](int64_t id, const std::string& display_name, const types::UserRole& role, bool disabled,
                             bool totp_required) {
    // All four fields are filled on each update, so the caller must also pass the current value of
    // those it does not mean to change.
    types::UpdateUserRequest req;
    req.display_name = display_name;
    req.role = role;
    req.disabled = disabled;
    req.totp_required = totp_required;
    return RunUserRequest(shell,
                          [&](sdk::Client& c, const Context& ctx) { return c.UpdateUser(ctx, id, req).error(); });
  };
  cb.OnResetPassword = [&shell](int64_t id, const std::string& password, bool must_change) {
    types::ResetPasswordRequest req{password, must_change};
    return RunUserRequest(shell, [&](sdk::Client& c, const Context& ctx) { return c.ResetUserPassword(ctx, id, req); });
  };
  cb.OnReset2FA = [&shell](int64_t id) {
    return RunUserRequest(shell, [&](sdk::Client& c, const Context& ctx) { return c.ResetUser2FA(ctx, id); });
  };
  cb.OnRevokeSessions = [&shell](int64_t id) {
    return RunUserRequest(shell, [&](sdk::Client& c, const Context& ctx) { return c.RevokeUserSessions(ctx, id); });
  };
  cb.OnDeleteUser = [&shell](int64_t id) {
    return RunUserRequest(shell, [&](sdk::Client& c, const Context& ctx) { return c.DeleteUser(ctx, id); });
  };
  cb.OnRefresh = [&shell] { shell.FetchUsers(); };
  return cb;
}

}  // namespace ostrel::gui
