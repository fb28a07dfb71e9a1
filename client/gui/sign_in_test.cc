/*
 * Drives the sign-in form, the code dialog and the flow behind them against a scripted HTTP
 * server, with a headless window and a preferences file in a temporary directory. AuthServer
 * records what was sent and answers by target and body, while SignInTest builds the app around
 * that file. Requests run on tasks, so a test that presses a button waits in RunTasksUntil for a
 * visible change before it checks the outcome. Form validation and flag parsing are tested as
 * plain functions, without an app.
 */
#include "client/gui/sign_in.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/gui/entry.h"
#include "client/gui/gui_app.h"
#include "client/ui/testing/run_tasks.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/testing/test_server.h"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;
using ui::testing::RunTasksUntil;

constexpr char kUser[] = R"({"id":7,"username":"alice","display_name":"Alice","role":"admin"})";

// A scripted sign-in server: a password, optionally a second factor.
struct AuthServer {
  // Answers by looking for exact pieces of the JSON body: a password passes only if it arrives as
  // "right" or as a single blank. With second_factor set, a good password earns a temporary token
  // instead of a session, and only the code 123456 then brings the real tokens.
  explicit AuthServer(bool second_factor)
      : server({.http = [this, second_factor](const TestRequest& r) {
          {
            // Recorded before an answer is chosen, so refused requests are listed too. The inner
            // block releases the lock before the reply is built.
            std::lock_guard lock(mu);
            requests.push_back(r.target + " " + r.body);
          }
          if (r.target == "/api/v1/auth/login") {
            if (r.body.find(R"("password":"right")") == std::string::npos &&
                r.body.find(R"("password":" ")") == std::string::npos) {
              return TestResponse::Json(401, R"({"error":"invalid credentials"})");
            }
            if (second_factor) return TestResponse::Json(200, R"({"requires_2fa":true,"temp_token":"tmp-1"})");
            return TestResponse::Json(
                200, std::string(R"({"access_token":"acc-1","refresh_token":"ref-1","user":)") + kUser + "}");
          }
          if (r.target == "/api/v1/auth/2fa") {
            if (r.body.find(R"("code":"123456")") == std::string::npos) {
              return TestResponse::Json(401, R"({"error":"invalid code"})");
            }
            return TestResponse::Json(
                200, std::string(R"({"access_token":"acc-2","refresh_token":"ref-2","user":)") + kUser + "}");
          }
          return TestResponse::Json(404, "{}");
        }}) {}
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
  std::mutex mu;
  std::vector<std::string> requests;
  // Declared last so that it is destroyed first: its handler uses mu and requests.
  TestServer server;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("preferences.json");
    app_ = std::make_unique<GUIApp>(ui::Window::Headless(), prefs::Store::Open(path_));
  }
  void TearDown() override { app_.reset(); }
  // Reads the file anew on each call. A missing file gives an empty string, so a test can poll for
  // a name before the first save.
  std::string PrefsText() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Null when the window shows another type of screen, which lets a test wait for a screen to come
  // or go.
  template <typename T>
  std::shared_ptr<T> ContentAs() {
    return std::dynamic_pointer_cast<T>(app_->window()->Content());
  }
  // Looks only at the last dialog of the stack; null if there is none or it is of another type.
  std::shared_ptr<TotpDialog> OpenTotp() {
    auto stack = app_->window()->dialogs().Stack();
    return stack.empty() ? nullptr : std::dynamic_pointer_cast<TotpDialog>(stack.back());
  }

  const testing::TempDir dir_{"gui"};
  std::string path_;
  std::unique_ptr<GUIApp> app_;
};

TEST(ValidateSignIn, ChecksInOrder) {
  struct Case {
    const char *server, *user, *pass, *want;
  };
  const Case cases[] = {
      {"", "", "", "Server URL cannot be empty"},
      {"HTTPS://x", "", "", "Server URL must begin with http:// or https://"},
      {"ftp://x", "u", "p", "Server URL must begin with http:// or https://"},
      {"http://x", "", "", "Username cannot be empty"},
      {"https://x", "u", "", "Password cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateSignIn(c.server, c.user, c.pass), c.want) << c.server;
  EXPECT_EQ(ValidateSignIn("http://x", "u", " "), std::nullopt);
}

TEST(FlagGiven, FindsFlagsAsTheCommandLineReadsThem) {
  // The flags that take a value. This is why "-user" right after "-pass" below counts as the
  // password, and why parsing stops at "rest" or "--".
  const std::vector<std::string_view> values = {"server", "user", "pass"};
  EXPECT_TRUE(FlagGiven({"-server", "http://a"}, "server", values));
  EXPECT_TRUE(FlagGiven({"--user=bob"}, "user", values));
  EXPECT_FALSE(FlagGiven({"-pass", "-user"}, "user", values));  // a value, not a flag
  EXPECT_FALSE(FlagGiven({"rest", "-user", "x"}, "user", values));
  EXPECT_FALSE(FlagGiven({"--", "-user", "x"}, "user", values));
  EXPECT_FALSE(FlagGiven({"-gui"}, "server", values));
}

TEST_F(SignInTest, SuccessStoresTheSessionAndSavesOnlyAddressAndUser) {
  AuthServer s(false);
  auto screen = std::make_shared<LoginScreen>(&app_->sign_in(), "", "", "");
  EXPECT_EQ(screen->server(), sdk::kDefaultBaseUrl);  // an empty address shows the default
  app_->window()->SetContent(screen);
  // Blanks around the address and user name go; a one-blank password stays.
  screen->SetFields("  " + s.server.Url() + " ", " alice ", " ");
  screen->Submit();
  // The session is stored, the preferences saved, then the shell replaces the screen.
  ASSERT_TRUE(RunTasksUntil([&] { return ContentAs<LoginScreen>() == nullptr; }));
  // Needs no further wait: CompleteSignIn saves the names before open() replaces the screen.
  ASSERT_NE(PrefsText().find("\"alice\""), std::string::npos);
  const auto session = app_->shell().CurrentSession();
  ASSERT_NE(session.client, nullptr);
  EXPECT_EQ(session.server_url, s.server.Url());
  ASSERT_TRUE(session.user.has_value());
  EXPECT_EQ(session.user->username, "alice");
  // The first request shows both rules at once: " alice " was sent as "alice", the blank password
  // unchanged.
  EXPECT_EQ(s.Requests().at(0), "/api/v1/auth/login " + std::string(R"({"username":"alice","password":" "})"));

  const std::string prefs = PrefsText();
  EXPECT_NE(prefs.find(s.server.Url()), std::string::npos);
  EXPECT_NE(prefs.find("\"alice\""), std::string::npos);
  // The last entry is the blank password in its JSON quotes; a bare blank could match ordinary
  // spacing in the file.
  for (const char* secret : {"acc-1", "ref-1", "password", "\" \""}) {
    EXPECT_EQ(prefs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SignInTest, ValidationAndFailuresKeepTheScreen) {
  AuthServer s(false);
  auto screen = std::make_shared<LoginScreen>(&app_->sign_in(), "", "", "");
  app_->window()->SetContent(screen);
  screen->SetFields("HTTP://" + s.server.Url().substr(7), "alice", "right");
  screen->Submit();
  EXPECT_EQ(screen->message().text, "Server URL must begin with http:// or https://");
  EXPECT_EQ(screen->message().importance, ui::Importance::kDanger);
  screen->SetFields(s.server.Url(), "   ", "right");
  screen->Submit();
  EXPECT_EQ(screen->message().text, "Username cannot be empty");
  EXPECT_TRUE(s.Requests().empty());  // nothing was sent

  screen->SetFields(s.server.Url(), "alice", "wrong");
  screen->Submit();
  // Submit disables the button before it returns, so its coming back marks the end of the attempt.
  // The failure message must be in place by then, as it is checked without another wait.
  EXPECT_FALSE(screen->button_enabled());
  ASSERT_TRUE(RunTasksUntil([&] { return screen->button_enabled(); }));
  EXPECT_EQ(screen->message().text, "Authentication failed: unauthorized");
  EXPECT_EQ(screen->message().importance, ui::Importance::kDanger);
  EXPECT_EQ(screen->server(), s.server.Url());  // the fields keep their contents
}

TEST_F(SignInTest, SecondFactorDialogVerifiesAndCompletesOnce) {
  AuthServer s(true);
  // Called directly on the test's thread, so the dialog is already open on return. No error here
  // means only that a code is wanted, not that a session exists.
  ASSERT_FALSE(app_->sign_in().PerformLogin(Context::Background(), s.server.Url(), "alice", "right"));
  auto dlg = OpenTotp();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(app_->shell().CurrentSession().client, nullptr);  // not signed in before the second factor

  dlg->Verify("   ");
  EXPECT_EQ(dlg->message().text, "⚠️ Please enter your TOTP code or recovery code.");
  dlg->Verify("000000");
  ASSERT_TRUE(RunTasksUntil([&] { return dlg->message().text.starts_with("⚠️ unauthorized"); }));
  EXPECT_FALSE(dlg->IsHidden());  // stays open for another try

  // The server looks for the code directly between quotes, so this press can succeed only if the
  // blanks are removed before sending.
  dlg->Verify(" 123456 ");
  dlg->Verify("123456");  // a second press while the first is under way
  ASSERT_TRUE(RunTasksUntil([&] { return PrefsText().find("\"alice\"") != std::string::npos; }));
  EXPECT_TRUE(dlg->IsHidden());
  ASSERT_NE(app_->shell().CurrentSession().client, nullptr);
  EXPECT_EQ(app_->shell().CurrentSession().user->display_name, "Alice");
}

TEST_F(SignInTest, OnlyTheSecondFactorErrorOpensTheCodeDialog) {
  // A failing host whose name holds "2fa" is a failure, not a code prompt.
  Error err = app_->sign_in().PerformLogin(Context::Background(), "http://2fa.invalid:1", "alice", "right");
  // Names under .invalid are reserved and never resolve, so the login fails at the connection,
  // before any server could ask for a code.
  EXPECT_TRUE(err.Is(sdk::ErrConnectionFailed())) << err.Text();
  EXPECT_TRUE(app_->window()->dialogs().Empty());
}

TEST_F(SignInTest, AutoLoginShowsLoadingThenTheFailure) {
  AuthServer s(false);
  app_->sign_in().ShowFirstScreen(s.server.Url(), "alice", "wrong");
  // Fetched once and kept, since the task may swap the screen between a check and a second look.
  auto loading = ContentAs<LoadingScreen>();
  if (loading) {  // the task may already have failed
    EXPECT_EQ(loading->message(), "Connecting to " + s.server.Url() + "...");
  }
  ASSERT_TRUE(RunTasksUntil([&] { return ContentAs<LoginScreen>() != nullptr; }));
  EXPECT_EQ(ContentAs<LoginScreen>()->message().text, "Auto-login failed: unauthorized");
}

TEST_F(SignInTest, EmptyArgumentsTakeTheSavedAddressAndUser) {
  prefs::ClientSettings saved = prefs::DefaultSettings();
  saved.server_url = "http://saved.example:3001";
  saved.username = "carol";
  ASSERT_FALSE(prefs::SaveSettings(app_->store(), saved));
  // Without a password there is no automatic login, so the form is set within this call and no
  // task has to be awaited. The empty message at the end confirms that no attempt failed.
  app_->sign_in().ShowFirstScreen("", "", "");
  auto screen = ContentAs<LoginScreen>();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->server(), "http://saved.example:3001");
  EXPECT_EQ(screen->user(), "carol");
  EXPECT_EQ(screen->message().text, "");
}

}  // namespace
}  // namespace ostrel::gui
