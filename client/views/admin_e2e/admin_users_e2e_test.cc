// An administrator manages a user through the user administration view: its
// dialogs' callbacks make the requests with the real API client against the
// real server, and each answer comes back through the view (the list, the
// information dialog or the error dialog) as it would in the window. Needs
// PostgreSQL (DATABASE_URL).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/views/admin_users_view.h"
#include "client/views/error_dialog.h"
#include "client/views/message_dialogs.h"
#include "core/pkg/sdk/client.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

namespace ostrel::views {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestLimit = 10s;

std::unique_ptr<sdk::Client> SignedIn(const std::string& url, const std::string& user, const std::string& password,
                                      Error* err) {
  auto client = sdk::NewClient(url, nullptr, kRequestLimit);
  if (!client.ok()) {
    *err = client.error();
    return nullptr;
  }
  sdk::LoginResult r = (*client)->Login(Context::Background().WithTimeout(kRequestLimit), user, password);
  *err = r.error;
  return std::move(*client);
}

class AdminUsersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = servercmd::testing::StartServer();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    ASSERT_FALSE(server_->CreateAdmin("root", "root-password-12"));
    Error err;
    admin_ = SignedIn(server_->BaseUrl(), "root", "root-password-12", &err);
    ASSERT_FALSE(err) << err.Text();
    window_ = ui::Window::Headless();
    view_ = NewAdminUsersView(Callbacks(), window_.get());
    Fetch();
  }

  // What the shell gives the view: each request bounded, and the list read
  // again after every success.
  AdminUsersCallbacks Callbacks() {
    auto run = [this](const std::function<Error(sdk::Client&, const Context&)>& request) {
      if (Error err = request(*admin_, Context::Background().WithTimeout(kRequestLimit))) return err;
      Fetch();
      return Error();
    };
    AdminUsersCallbacks cb;
    cb.OnCreateUser = [run](const types::CreateUserRequest& req) {
      return run([&](sdk::Client& c, const Context& ctx) { return c.CreateUser(ctx, req).error(); });
    };
    cb.OnUpdateUser = [run](int64_t id, const std::string& name, const types::UserRole& role, bool disabled,
                            bool totp) {
      types::UpdateUserRequest req;
      req.display_name = name;
      req.role = role;
      req.disabled = disabled;
      req.totp_required = totp;
      return run([&](sdk::Client& c, const Context& ctx) { return c.UpdateUser(ctx, id, req).error(); });
    };
    cb.OnResetPassword = [run](int64_t id, const std::string& password, bool must_change) {
      return run([&](sdk::Client& c, const Context& ctx) {
        return c.ResetUserPassword(ctx, id, types::ResetPasswordRequest{password, must_change});
      });
    };
    cb.OnReset2FA = [run](int64_t id) {
      return run([&](sdk::Client& c, const Context& ctx) { return c.ResetUser2FA(ctx, id); });
    };
    cb.OnRevokeSessions = [run](int64_t id) {
      return run([&](sdk::Client& c, const Context& ctx) { return c.RevokeUserSessions(ctx, id); });
    };
    cb.OnDeleteUser = [run](int64_t id) {
      return run([&](sdk::Client& c, const Context& ctx) { return c.DeleteUser(ctx, id); });
    };
    cb.OnRefresh = [this] { Fetch(); };
    return cb;
  }

  void Fetch() {
    auto users = admin_->ListUsers(Context::Background().WithTimeout(kRequestLimit));
    ASSERT_TRUE(users.ok()) << users.error().Text();
    view_->SetUsers(*users);
  }

  template <typename D>
  std::shared_ptr<D> Top() {
    auto stack = window_->dialogs().Stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (!(*it)->IsHidden()) return std::dynamic_pointer_cast<D>(*it);
    return nullptr;
  }

  // The information dialog's message, closed after reading ("" when the
  // top dialog is something else).
  std::string TakeInformation() {
    auto info = Top<MessageDialog>();
    if (!info) {
      auto err = Top<ErrorDialog>();
      return err ? "error: " + err->content().message : "";
    }
    info->Answer(true);
    return info->Title() + ": " + info->message();
  }

  std::optional<types::UserDTO> Listed(const std::string& username) {
    for (const auto& u : view_->FilteredUsers())
      if (u.username == username) return u;
    return std::nullopt;
  }

  std::unique_ptr<servercmd::testing::RealServer> server_;
  std::unique_ptr<sdk::Client> admin_;
  std::unique_ptr<ui::Window> window_;
  std::shared_ptr<AdminUsersView> view_;
};

TEST_F(AdminUsersE2E, CreateChangeDisableResetAndDeleteAUser) {
  const std::string url = server_->BaseUrl();

  // Create, with the name trimmed and the display name left to default.
  view_->CreateUserClicked();
  auto create = Top<CreateUserDialog>();
  ASSERT_NE(create, nullptr);
  create->form.username = "  operator1 ";
  create->form.password = "first-password-1";
  create->form.must_change_password = true;
  ASSERT_TRUE(create->Submit());
  EXPECT_EQ(TakeInformation(), "User Created: User account 'operator1' created successfully.");
  auto op = Listed("operator1");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->display_name, "operator1");
  EXPECT_EQ(op->role, "user");
  EXPECT_TRUE(op->must_change_password);
  view_->SelectUser(op->id);

  // Reset the password: the new one signs in, the old one no longer does.
  view_->ActionClicked(AdminUserAction::kResetPassword, *view_->Selected());
  auto reset = Top<ResetPasswordDialog>();
  ASSERT_NE(reset, nullptr);
  reset->form.password = reset->form.confirmation = "second-password-2";
  reset->form.must_change_password = false;
  ASSERT_TRUE(reset->Submit());
  EXPECT_EQ(TakeInformation(), "Password Reset: Password for 'operator1' has been reset successfully.");
  EXPECT_FALSE(view_->Selected()->must_change_password);
  Error err;
  SignedIn(url, "operator1", "first-password-1", &err);
  EXPECT_TRUE(err.Is(sdk::ErrUnauthorized())) << err.Text();
  auto operator_client = SignedIn(url, "operator1", "second-password-2", &err);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(operator_client->ListMonitors(Context::Background().WithTimeout(kRequestLimit)).ok());

  // Revoke the sessions: the operator's tokens stop working.
  view_->ActionClicked(AdminUserAction::kRevokeSessions, *view_->Selected());
  Top<AdminUsersConfirmDialog>()->Answer(true);
  EXPECT_EQ(TakeInformation(), "Sessions Revoked: All active sessions for 'operator1' have been terminated.");
  auto after = operator_client->ListMonitors(Context::Background().WithTimeout(kRequestLimit));
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().Text().find("401"), std::string::npos) << after.error().Text();

  // Change and disable: the list shows it, and the account cannot sign in.
  view_->ActionClicked(AdminUserAction::kEdit, *view_->Selected());
  auto edit = Top<EditUserDialog>();
  ASSERT_NE(edit, nullptr);
  edit->form.display_name = " Night Operator ";
  edit->form.role = "admin";
  edit->form.status = "Disabled";
  edit->form.totp_required = true;
  ASSERT_TRUE(edit->Submit());
  EXPECT_EQ(TakeInformation(), "User Updated: User 'operator1' updated successfully.");
  op = view_->Selected();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->display_name, "Night Operator");
  EXPECT_EQ(op->role, "admin");
  EXPECT_TRUE(op->disabled_at.has_value());
  EXPECT_TRUE(op->totp_required);
  SignedIn(url, "operator1", "second-password-2", &err);
  EXPECT_TRUE(err) << "a disabled account signed in";

  // Reset the second factor: the requirement goes with it.
  view_->ActionClicked(AdminUserAction::kReset2FA, *view_->Selected());
  Top<AdminUsersConfirmDialog>()->Answer(true);
  EXPECT_EQ(TakeInformation(), "2FA Reset: Two-Factor Authentication for 'operator1' has been cleared.");
  EXPECT_FALSE(view_->Selected()->totp_required);

  // The server refuses to delete the signed-in administrator: its reason is
  // shown and the list stays as it was.
  auto root = Listed("root");
  ASSERT_TRUE(root);
  const size_t listed = view_->FilteredUsers().size();
  view_->ActionClicked(AdminUserAction::kDelete, *root);
  Top<AdminUsersConfirmDialog>()->Answer(true);
  const std::string refused = TakeInformation();
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_NE(refused.find("cannot delete currently authenticated user"), std::string::npos) << refused;
  Top<ErrorDialog>()->Hide();
  EXPECT_EQ(view_->FilteredUsers().size(), listed);
  EXPECT_EQ(view_->Selected()->username, "operator1");

  // Delete: gone from the list, and the selection with it.
  view_->ActionClicked(AdminUserAction::kDelete, *view_->Selected());
  Top<AdminUsersConfirmDialog>()->Answer(true);
  EXPECT_EQ(TakeInformation(), "User Deleted: User account 'operator1' has been removed.");
  EXPECT_FALSE(Listed("operator1"));
  EXPECT_FALSE(view_->Selected());
  SignedIn(url, "operator1", "second-password-2", &err);
  EXPECT_TRUE(err) << "a deleted account signed in";
}

}  // namespace
}  // namespace ostrel::views
