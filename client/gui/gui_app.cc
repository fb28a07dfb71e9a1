#include "client/gui/gui_app.h"

#include <chrono>
#include <cstdio>

#include "client/gui/sign_in.h"

namespace ostrel::gui {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(10);

}  // namespace

Result<std::unique_ptr<GUIApp>> GUIApp::NewGUIApp() {
  auto window =
      ui::Window::Create(kWindowTitle, static_cast<int>(prefs::kDefaultWidth), static_cast<int>(prefs::kDefaultHeight));
  if (!window) return window.error();
  auto store = prefs::Store::Open(prefs::Store::DefaultPath(prefs::kAppId));
  return std::make_unique<GUIApp>(std::move(*window), std::move(store));
}

GUIApp::GUIApp(std::unique_ptr<ui::Window> window, std::unique_ptr<prefs::Store> store)
    : window_(std::move(window)), store_(std::move(store)) {
  prefs::RestoreWindowGeometry(window_.get(), store_.get(), prefs::kFixedDisplayBounds);
  const prefs::ClientSettings settings = prefs::LoadSettings(store_.get());
  window_->SetTheme(ui::NewForcedTheme(settings.theme_dark ? ui::kVariantDark : ui::kVariantLight));
  window_->SetOnClose([this] {
    prefs::CaptureAndSaveWindowGeometry(window_.get(), store_.get(), prefs::kFixedDisplayBounds, 0, 0, false);
    std::lock_guard lock(mu_);
    if (cancel_stream_) cancel_stream_->Cancel();
  });
}

GUIApp::~GUIApp() { tasks_.StopAndJoin(); }

void GUIApp::ShowFirstScreen(std::string server, std::string user, std::string password) {
  const prefs::ClientSettings settings = prefs::LoadSettings(store_.get());
  if (server.empty()) server = settings.server_url;
  if (user.empty()) user = settings.username;
  if (!server.empty() && !user.empty() && !password.empty()) {
    ShowLoadingScreen("Connecting to " + server + "...");
    tasks_.Start([this, server, user, password](const Context& ctx) {
      if (Error err = PerformLogin(ctx, server, user, password)) {
        ShowLoginScreen(server, user, "Auto-login failed: " + err.Text());
      }
    });
  } else {
    ShowLoginScreen(server, user, "");
  }
}

void GUIApp::RunGUI(std::string server, std::string user, std::string password) {
  ShowFirstScreen(std::move(server), std::move(user), std::move(password));
  window_->Show();
  window_->Run();
  tasks_.StopAndJoin();
}

void GUIApp::ShowLoadingScreen(const std::string& message) {
  window_->SetContent(std::make_shared<LoadingScreen>(message));
}

void GUIApp::ShowLoginScreen(const std::string& server, const std::string& user, const std::string& error) {
  window_->SetContent(std::make_shared<LoginScreen>(this, server, user, error));
}

Error GUIApp::PerformLogin(const Context& ctx, const std::string& server, const std::string& user,
                           const std::string& password) {
  auto made = sdk::NewClient(server, nullptr, kRequestLimit);
  if (!made) return made.error();
  std::shared_ptr<sdk::Client> client = std::move(*made);
  sdk::LoginResult r = client->Login(ctx.WithTimeout(kRequestLimit), user, password);
  if (r.error) {
    // By identity, not by text: a transport error naming a host with "2fa"
    // in it is still a failure.
    if (r.error.Is(sdk::ErrTwoFactorRequired())) {
      PromptTOTP(client, server, user);
      return {};
    }
    return r.error;
  }
  CompleteSignIn(client, server, user, r.response.user);
  return {};
}

void GUIApp::PromptTOTP(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user) {
  window_->dialogs().Show(std::make_shared<TotpDialog>(this, std::move(client), server, user));
}

void GUIApp::CompleteSignIn(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user,
                            const std::optional<types::UserDTO>& signed_in) {
  {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
    server_url_ = server;
    user_ = signed_in;
  }
  prefs::ClientSettings settings = prefs::LoadSettings(store_.get());
  settings.server_url = server;
  settings.username = user;
  if (Error err = prefs::SaveSettings(store_.get(), settings)) {
    std::fprintf(stderr, "Error: saving preferences: %s\n", err.Text().c_str());
  }
  LoadShell();
}

GUIApp::Session GUIApp::CurrentSession() const {
  std::lock_guard lock(mu_);
  return {server_url_, client_, user_};
}

}  // namespace ostrel::gui
