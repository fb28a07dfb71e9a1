// The window session: one per process. It opens the main window in the saved
// geometry and theme, brings the user through sign-in (and the second factor
// when the server asks for one) and then hands the session to the shell.
//
// The loop runs on the main thread. Sign-in and second-factor requests run as
// tasks of the session's TaskGroup and change screens and dialogs through
// their thread-safe models; mu_ guards the session fields only and is never
// held across a request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/prefs/prefs.h"
#include "client/ui/tasks.h"
#include "client/ui/window.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/types/records.h"

namespace ostrel::gui {

inline constexpr char kWindowTitle[] = "Ostrel - Self-Hosted Monitoring";

class GUIApp {
 public:
  // UI thread: opens the window and the preference store of this user.
  static Result<std::unique_ptr<GUIApp>> NewGUIApp();
  // Over a given window and store (tests pass a headless window). Sizes the
  // window from the store, applies the saved theme and saves the geometry
  // when the window closes.
  GUIApp(std::unique_ptr<ui::Window> window, std::unique_ptr<prefs::Store> store);
  ~GUIApp();  // stops and joins every task
  GUIApp(const GUIApp&) = delete;
  GUIApp& operator=(const GUIApp&) = delete;

  // UI thread: shows the first screen (empty server or user take the saved
  // ones), runs the loop and returns once the window has closed and every
  // task has ended.
  void RunGUI(std::string server, std::string user, std::string password);
  // The first screen alone, without running the loop.
  void ShowFirstScreen(std::string server, std::string user, std::string password);

  // Any thread.
  void ShowLoadingScreen(const std::string& message);
  void ShowLoginScreen(const std::string& server, const std::string& user, const std::string& error);
  // Task: signs in. A server asking for a second factor opens the code
  // dialog and counts as no error; success stores the session, saves the
  // server and user name (never the password) and loads the shell.
  Error PerformLogin(const Context& ctx, const std::string& server, const std::string& user,
                     const std::string& password);
  void PromptTOTP(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user);
  // Stores a completed sign-in and moves on to the shell.
  void CompleteSignIn(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user,
                      const std::optional<types::UserDTO>& signed_in);
  // Builds the main window for the stored session.
  void LoadShell();

  struct Session {
    std::string server_url;
    std::shared_ptr<sdk::Client> client;
    std::optional<types::UserDTO> user;
  };
  Session CurrentSession() const;

  ui::Window* window() { return window_.get(); }
  prefs::Store* store() { return store_.get(); }
  ui::TaskGroup& tasks() { return tasks_; }

 private:
  const std::unique_ptr<ui::Window> window_;
  const std::unique_ptr<prefs::Store> store_;

  mutable std::mutex mu_;  // guards the session fields below; never held across I/O
  std::string server_url_;
  std::shared_ptr<sdk::Client> client_;
  std::optional<types::UserDTO> user_;
  std::vector<types::MonitorDTO> monitors_;
  std::optional<types::MonitorDTO> selected_;
  std::optional<Context> cancel_stream_;  // the event stream's context

  ui::TaskGroup tasks_;  // last member: joined first, before the fields tasks use
};

}  // namespace ostrel::gui
