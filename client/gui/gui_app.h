// The window session: one per process. It opens the main window in the saved
// geometry and theme, brings the user through sign-in (and the second factor
// when the server asks for one) and then hands the session to the shell,
// which hands it back at Sign Out.
//
// The loop runs on the main thread; requests run as tasks of the session's
// TaskGroup, which is joined before anything the tasks use goes away.
#pragma once

#include <memory>
#include <string>

#include "client/gui/shell.h"
#include "client/gui/sign_in_flow.h"
#include "client/internal/prefs/prefs.h"
#include "client/ui/tasks.h"
#include "client/ui/window.h"
#include "core/pkg/runtime/error.h"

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

  SignInFlow& sign_in() { return sign_in_; }
  Shell& shell() { return shell_; }
  ui::Window* window() { return window_.get(); }
  prefs::Store* store() { return store_.get(); }
  ui::TaskGroup& tasks() { return tasks_; }

 private:
  const std::unique_ptr<ui::Window> window_;
  const std::unique_ptr<prefs::Store> store_;
  // Both hold tasks_ before it is built; neither starts a task until the
  // constructor has finished.
  SignInFlow sign_in_;
  Shell shell_;
  ui::TaskGroup tasks_;  // last member: joined first, before the fields tasks use
};

}  // namespace ostrel::gui
