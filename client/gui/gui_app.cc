/*
 * Ties the window, the preference store, the sign-in flow and the shell into one session. Sign-in
 * passes its session to the shell and opens it; the shell calls back with a server to show the
 * login screen again. Those callbacks reach the other member through this, so they may run only
 * once construction is complete.
 */
#include "client/gui/gui_app.h"

namespace ostrel::gui {

Result<std::unique_ptr<GUIApp>> GUIApp::NewGUIApp() {
  auto window =
      ui::Window::Create(kWindowTitle, static_cast<int>(prefs::kDefaultWidth), static_cast<int>(prefs::kDefaultHeight));
  if (!window) return window.error();
  auto store = prefs::Store::Open(prefs::Store::DefaultPath(prefs::kAppId));
  return std::make_unique<GUIApp>(std::move(*window), std::move(store));
}

GUIApp::GUIApp(std::unique_ptr<ui::Window> window, std::unique_ptr<prefs::Store> store)
    : window_(std::move(window)),
      store_(std::move(store)),
      sign_in_(*window_, *store_, tasks_,
               {.adopt = [this](Session s) { shell_.Adopt(std::move(s)); }, .open = [this] { shell_.Open(); }}),
      shell_(*window_, *store_, tasks_,
             [this](const std::string& server) { sign_in_.ShowLoginScreen(server, "", ""); }) {
  prefs::RestoreWindowGeometry(window_.get(), store_.get(), prefs::kFixedDisplayBounds);
  const prefs::ClientSettings settings = prefs::LoadSettings(store_.get());
  window_->SetTheme(ui::NewForcedTheme(settings.theme_dark ? ui::kVariantDark : ui::kVariantLight));
  // Runs at closing time, while the window can still report its geometry. It only stops the
  // stream; the tasks are joined later, once the loop has returned.
  window_->SetOnClose([this] {
    prefs::CaptureAndSaveWindowGeometry(window_.get(), store_.get(), prefs::kFixedDisplayBounds, 0, 0, false);
    shell_.StopStream();
  });
}

// Covers a session whose RunGUI was never called. After a normal run this is the second call, so
// StopAndJoin has to tolerate being repeated.
GUIApp::~GUIApp() { tasks_.StopAndJoin(); }

void GUIApp::RunGUI(std::string server, std::string user, std::string password) {
  sign_in_.ShowFirstScreen(std::move(server), std::move(user), std::move(password));
  window_->Show();
  window_->Run();
  tasks_.StopAndJoin();
}

}  // namespace ostrel::gui
