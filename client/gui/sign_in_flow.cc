/*
 * Chooses between signing in at once and showing the form, then carries a login through to the
 * handoff. PerformLogin builds the client and ends in one of three ways: an error for the caller
 * to show, a code dialog that takes over the client, or CompleteSignIn. The flow stores none of
 * this between steps; client and names travel as arguments.
 */
#include "client/gui/sign_in_flow.h"

#include <chrono>
#include <cstdio>

#include "client/gui/sign_in.h"

namespace ostrel::gui {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);

}  // namespace

SignInFlow::SignInFlow(ui::Window& window, prefs::Store& store, ui::TaskGroup& tasks, Handoff handoff)
    : window_(window), store_(store), tasks_(tasks), handoff_(std::move(handoff)) {}

void SignInFlow::ShowFirstScreen(std::string server, std::string user, std::string password) {
  const prefs::ClientSettings settings = prefs::LoadSettings(&store_);
  if (server.empty()) server = settings.server_url;
  if (user.empty()) user = settings.username;
  if (!server.empty() && !user.empty() && !password.empty()) {
    // Set before the task starts: a task that failed quickly would otherwise have its login form
    // replaced by this screen.
    ShowLoadingScreen("Connecting to " + server + "...");
    // The task owns copies of the strings, since the parameters end with this call. It holds the
    // flow by bare pointer, so the flow must outlive it.
    tasks_.Start([this, server, user, password](const Context& ctx) {
      if (Error err = PerformLogin(ctx, server, user, password)) {
        ShowLoginScreen(server, user, "Auto-login failed: " + err.Text());
      }
    });
  } else {
    ShowLoginScreen(server, user, "");
  }
}

void SignInFlow::ShowLoadingScreen(const std::string& message) {
  window_.SetContent(std::make_shared<LoadingScreen>(message));
}

void SignInFlow::ShowLoginScreen(const std::string& server, const std::string& user, const std::string& error) {
  window_.SetContent(std::make_shared<LoginScreen>(this, server, user, error));
}

Error SignInFlow::PerformLogin(const Context& ctx, const std::string& server, const std::string& user,
                               const std::string& password) {
  auto made = sdk::NewClient(server, nullptr, kRequestLimit);
  if (!made) return made.error();
  std::shared_ptr<sdk::Client> client = std::move(*made);
  sdk::LoginResult r = client->Login(ctx.WithTimeout(kRequestLimit), user, password);
  if (r.error) {
    // By identity, not by text: a transport error naming a host with "2fa"
    // in it is still a failure.
    if (r.error.Is(sdk::ErrTwoFactorRequired())) {
      // The dialog keeps the client for the second step. The empty error makes ShowFirstScreen
      // leave the loading screen up behind it.
      PromptTOTP(client, server, user);
      return {};
    }
    return r.error;
  }
  CompleteSignIn(client, server, user, r.response.user);
  return {};
}

void SignInFlow::PromptTOTP(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user) {
  window_.dialogs().Show(std::make_shared<TotpDialog>(this, std::move(client), server, user));
}

void SignInFlow::CompleteSignIn(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user,
                                const std::optional<types::UserDTO>& signed_in) {
  handoff_.adopt(Session{server, std::move(client), signed_in});
  // Loaded anew so that only the two names change and the other settings survive. A failed save is
  // reported but does not stop open().
  prefs::ClientSettings settings = prefs::LoadSettings(&store_);
  settings.server_url = server;
  settings.username = user;
  if (Error err = prefs::SaveSettings(&store_, settings)) {
    std::fprintf(stderr, "Error: saving preferences: %s\n", err.Text().c_str());
  }
  handoff_.open();
}

}  // namespace ostrel::gui
