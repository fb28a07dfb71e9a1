// The screens and dialog of signing in: the loading screen, the sign-in form
// and the second-factor dialog. Each keeps what tasks may change (message,
// its style, the button) under its own lock and draws from a copy; the
// entries themselves belong to the UI thread.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/ui/dialogs.h"
#include "client/ui/theme.h"
#include "client/ui/window.h"
#include "core/pkg/sdk/client.h"

namespace ostrel::gui {

class SignInFlow;

// The first failing check of the sign-in form, in order, or none.
std::optional<std::string> ValidateSignIn(std::string_view server, std::string_view user, std::string_view password);

// A message line whose text and style change together.
struct Message {
  std::string text;
  ui::Importance importance = ui::Importance::kNormal;
  bool visible = true;
};

class LoadingScreen : public ui::Screen {
 public:
  explicit LoadingScreen(std::string message) : message_(std::move(message)) {}
  void Draw() override;
  const std::string& message() const { return message_; }

 private:
  const std::string message_;
};

class LoginScreen : public ui::Screen, public std::enable_shared_from_this<LoginScreen> {
 public:
  static constexpr size_t kPasswordCapacity = 256;

  LoginScreen(SignInFlow* flow, const std::string& server, const std::string& user, const std::string& error);
  ~LoginScreen() override;  // wipes the password entry

  void Draw() override;

  // UI thread: what pressing "Sign In" does.
  void Submit();
  // UI thread: the entries, as a user would type them.
  void SetFields(std::string_view server, std::string_view user, std::string_view password);
  std::string server() const { return server_; }
  std::string user() const { return user_; }

  // Any thread.
  Message message() const;
  bool button_enabled() const;
  void SetMessage(std::string text, ui::Importance importance);
  void SetButtonEnabled(bool on);

 private:
  SignInFlow* const flow_;

  // UI thread only.
  std::string server_;
  std::string user_;
  std::array<char, kPasswordCapacity> password_{};  // fixed: no copies left in freed memory
  bool focus_set_ = false;

  mutable std::mutex mu_;  // guards the fields below
  Message message_;
  bool button_enabled_ = true;
};

class TotpDialog : public ui::Dialog, public std::enable_shared_from_this<TotpDialog> {
 public:
  TotpDialog(SignInFlow* flow, std::shared_ptr<sdk::Client> client, std::string server, std::string user);

  std::string Title() const override { return "Two-Factor Authentication"; }
  ImVec2 Size() const override { return ImVec2(420, 240); }
  void DrawContent(ui::DialogFrame& frame) override;

  // UI thread: what "Verify" does with the code as typed.
  void Verify(std::string_view code);
  // UI thread: what "Cancel" does, inside frame.
  void Cancel(ui::DialogFrame& frame);

  Message message() const;

 private:
  void SetMessage(std::string text, ui::Importance importance);

  SignInFlow* const flow_;
  const std::shared_ptr<sdk::Client> client_;
  const std::string server_, user_;
  std::string code_;                    // UI thread only
  std::atomic<bool> completed_{false};  // a sign-in completes once, however often Verify is pressed

  mutable std::mutex mu_;  // guards message_
  Message message_{"", ui::Importance::kDanger, false};
};

}  // namespace ostrel::gui
