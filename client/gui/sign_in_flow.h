// Signing in: the first screen, the sign-in form, the second factor and the
// hand-over of the finished session to whoever shows the signed-in window.
//
// Requests run as tasks of the window session's TaskGroup; screens and
// dialogs change through their thread-safe models. The flow keeps no
// session of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/gui/session.h"
#include "client/internal/prefs/prefs.h"
#include "client/ui/tasks.h"
#include "client/ui/window.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/types/records.h"

namespace ostrel::gui {

class SignInFlow {
 public:
  // Where a completed sign-in goes, on the signing-in task: adopt takes the
  // session, then the names are saved, then open shows the signed-in window.
  struct Handoff {
    std::function<void(Session)> adopt;
    std::function<void()> open;
  };

  // window, store and tasks must outlive the flow.
  SignInFlow(ui::Window& window, prefs::Store& store, ui::TaskGroup& tasks, Handoff handoff);
  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  // UI thread: the first screen. An empty server or user takes the saved
  // one; with all three given, signs in at once on a task.
  void ShowFirstScreen(std::string server, std::string user, std::string password);

  // Any thread.
  void ShowLoadingScreen(const std::string& message);
  void ShowLoginScreen(const std::string& server, const std::string& user, const std::string& error);

  // Task: signs in. A server asking for a second factor opens the code
  // dialog and counts as no error; success saves the server and user name
  // (never the password) and hands the session on.
  Error PerformLogin(const Context& ctx, const std::string& server, const std::string& user,
                     const std::string& password);
  void PromptTOTP(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user);
  // Hands a completed sign-in on and saves its names.
  void CompleteSignIn(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user,
                      const std::optional<types::UserDTO>& signed_in);

  ui::TaskGroup& tasks() { return tasks_; }

 private:
  ui::Window& window_;
  prefs::Store& store_;
  ui::TaskGroup& tasks_;
  const Handoff handoff_;
};

}  // namespace ostrel::gui
