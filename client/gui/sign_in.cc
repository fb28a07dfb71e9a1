/*
 * Draws the loading screen, the sign-in form and the second-factor dialog, and sends what the user
 * enters to the server through SignInFlow. Submit and Verify check their input, then start a task
 * that makes the request and reports back through the message and, for the form, the button state.
 * Those fields are shared between drawing and tasks, so after construction they are accessed under
 * mu_, and drawing works on a copy taken at the start of the frame. Tasks hold a shared pointer to
 * their screen or dialog, while the SignInFlow is a plain pointer that must outlive them.
 */
#include "client/gui/sign_in.h"

#include <imgui.h>
#include <imgui_stdlib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "client/gui/sign_in_flow.h"
#include "client/ui/controls.h"
#include "client/ui/fonts.h"
#include "client/ui/ui_queue.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::gui {
namespace {

// Applies to the second-factor request only; PerformLogin receives the task's context as it is.
constexpr auto kRequestLimit = std::chrono::seconds(10);

// OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is not
// read again. It has to come before clear(), which sets the size to zero and would leave nothing
// to overwrite.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void DrawMessage(const Message& m) {
  if (!m.visible || m.text.empty()) return;
  ui::Label(m.text, {.importance = m.importance, .wrap = true});
}

}  // namespace

// Returns the first failure in the order server, username, password, or nullopt when all pass.
// Submit trims the first two beforehand, so a server of blanks is reported as empty, while a
// password of blanks is accepted.
std::optional<std::string> ValidateSignIn(std::string_view server, std::string_view user, std::string_view password) {
  if (server.empty()) return "Server URL cannot be empty";
  // Exact and lower case: "HTTPS://" is refused like any other scheme.
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    return "Server URL must begin with http:// or https://";
  }
  if (user.empty()) return "Username cannot be empty";
  if (password.empty()) return "Password cannot be empty";
  return std::nullopt;
}

// ---- loading ----

void LoadingScreen::Draw() {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float width = std::min(360.0f, avail.x);
  // Moves to the middle of the free height, then up by one and a half frame heights so the label
  // and bar together look centred. With 600 free and a frame height of 20 the offset is 300 - 30 =
  // 270.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + avail.y * 0.5f - ImGui::GetFrameHeight() * 1.5f);
  ui::Label(message_, {.wrap = true, .centered = true});
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail.x - width) * 0.5f);
  ui::EndlessProgressBar(width);
  ui::KeepAnimating();
}

// ---- sign-in form ----

LoginScreen::LoginScreen(SignInFlow* flow, const std::string& server, const std::string& user, const std::string& error)
    : flow_(flow), server_(server.empty() ? sdk::kDefaultBaseUrl : server), user_(user) {
  // No lock is needed, since nothing else can reach the object during construction.
  if (!error.empty()) message_ = {error, ui::Importance::kDanger, true};
}

// Clears the whole buffer rather than the current text, because a longer earlier entry can leave
// characters behind the terminator.
LoginScreen::~LoginScreen() { OPENSSL_cleanse(password_.data(), password_.size()); }

Message LoginScreen::message() const {
  std::lock_guard lock(mu_);
  return message_;
}

bool LoginScreen::button_enabled() const {
  std::lock_guard lock(mu_);
  return button_enabled_;
}

// The lock is released before the wake-up, so a frame drawn in response need not wait for it.
void LoginScreen::SetMessage(std::string text, ui::Importance importance) {
  {
    std::lock_guard lock(mu_);
    message_ = {std::move(text), importance, true};
  }
  ui::Wake();
}

void LoginScreen::SetButtonEnabled(bool on) {
  {
    std::lock_guard lock(mu_);
    button_enabled_ = on;
  }
  ui::Wake();
}

void LoginScreen::SetFields(std::string_view server, std::string_view user, std::string_view password) {
  server_ = server;
  user_ = user;
  // Besides erasing the old password this zeroes the buffer, which provides the terminator for the
  // copy below. The copy takes at most size - 1 bytes: a buffer of 8 would accept 7 characters and
  // keep its last zero.
  OPENSSL_cleanse(password_.data(), password_.size());
  std::memcpy(password_.data(), password.data(), std::min(password.size(), password_.size() - 1));
}

void LoginScreen::Submit() {
  const std::string server(TrimSpace(server_));
  const std::string user(TrimSpace(user_));
  std::string password(password_.data());  // passwords are not trimmed
  if (auto failure = ValidateSignIn(server, user, password)) {
    Wipe(password);
    SetMessage(*failure, ui::Importance::kDanger);
    return;
  }
  {
    // Button and message change under one lock, so a frame sees both or neither. This happens
    // before the task starts; done afterwards, it could overwrite the result of a login that
    // failed quickly and leave the button off.
    std::lock_guard lock(mu_);
    button_enabled_ = false;
    message_ = {"Authenticating...", ui::Importance::kNormal, true};
  }
  SignInFlow* flow = flow_;
  auto self = shared_from_this();
  const bool started = flow->tasks().Start([flow, self, server, user, password](const Context& ctx) mutable {
    Error err = flow->PerformLogin(ctx, server, user, password);
    // The lambda is mutable so that it can wipe its captured password as soon as the login
    // returns, whatever the result.
    Wipe(password);
    // Only a failure gives the button back. After a success it stays off unless SetButtonEnabled
    // turns it on.
    if (err) {
      std::lock_guard lock(self->mu_);
      self->button_enabled_ = true;
      self->message_ = {"Authentication failed: " + err.Text(), ui::Importance::kDanger, true};
    }
    ui::Wake();
  });
  if (!started) Wipe(password);  // the window is closing
}

void LoginScreen::Draw() {
  Message msg;
  bool enabled;
  {
    std::lock_guard lock(mu_);
    msg = message_;
    enabled = button_enabled_;
  }
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float card_w = std::min(440.0f, avail.x - 32);
  // The card grows with a message longer than one line (a connection error
  // names its cause) instead of hiding it under a scroll bar.
  const float pad = 24;
  const float message_h =
      msg.text.empty() ? 0 : ImGui::CalcTextSize(msg.text.c_str(), nullptr, false, card_w - 2 * pad).y;
  // 300 has room for a one-line message. With a line height of 17, a message wrapped to three
  // lines measures 51 and gives 300 + 34 = 334. The free height less 32 caps the growth, but the
  // card never drops below 300.
  const float card_h =
      std::max(300.0f, std::min(300.0f + std::max(0.0f, message_h - ImGui::GetTextLineHeight()), avail.y - 32));
  // Centres the card with a margin of at least 16. A free width of 1000 gives a 440 card at 280; a
  // width of 400 gives a 368 card at 16.
  ImGui::SetCursorPos(ImVec2(std::max(16.0f, (avail.x - card_w) * 0.5f), std::max(16.0f, (avail.y - card_h) * 0.5f)));
  bool submit = false;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(pad, 20));
  if (ImGui::BeginChild("##signin", ImVec2(card_w, card_h), true, ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    ImGui::PushFont(ui::BoldFont());
    ImGui::SetWindowFontScale(1.35f);
    ui::Label("Ostrel Client", {.centered = true});
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
    ui::Label("High-Assurance Uptime Monitoring", {.importance = ui::Importance::kLow, .centered = true});
    ImGui::Separator();
    ImGui::Spacing();
    const float label_w = 110;
    auto row = [&](const char* label) {
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(label);
      ImGui::SameLine(label_w);
      ImGui::SetNextItemWidth(-1);
    };
    // The first empty entry takes the keyboard, so a returning user types
    // the password and presses Enter.
    const int focus = focus_set_ ? -1 : (server_.empty() ? 0 : user_.empty() ? 1 : 2);
    // Later frames get -1; asking for focus in each frame would keep pulling the keyboard back to
    // one entry.
    focus_set_ = true;
    row("Server URL");
    if (focus == 0) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##server", &server_);
    row("Username");
    if (focus == 1) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##user", &user_);
    row("Password");
    if (focus == 2) ImGui::SetKeyboardFocusHere();
    if (ImGui::InputText("##password", password_.data(), password_.size(),
                         ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue)) {
      // Enter bypasses the disabled button, so it must honour the same flag, or it could start a
      // second login during the first.
      submit = enabled;
    }
    ImGui::Spacing();
    DrawMessage(msg);
    ImGui::Spacing();
    ImGui::BeginDisabled(!enabled);
    if (ui::IconButton("login", "Sign In", "signin", ui::Importance::kHigh, ImVec2(-1, 0))) submit = true;
    ImGui::EndDisabled();
  }
  // ImGui requires EndChild even when BeginChild returns false, so it stands outside the if.
  ImGui::EndChild();
  ImGui::PopStyleVar();
  if (submit) Submit();  // after drawing, no lock held
}

// ---- second factor ----

TotpDialog::TotpDialog(SignInFlow* flow, std::shared_ptr<sdk::Client> client, std::string server, std::string user)
    : flow_(flow), client_(std::move(client)), server_(std::move(server)), user_(std::move(user)) {}

Message TotpDialog::message() const {
  std::lock_guard lock(mu_);
  return message_;
}

void TotpDialog::SetMessage(std::string text, ui::Importance importance) {
  {
    std::lock_guard lock(mu_);
    message_ = {std::move(text), importance, true};
  }
  ui::Wake();
}

// Blanks around a pasted code are dropped, so " 123456 " is sent as "123456". Nothing here blocks
// a second press while a request is running; the completed_ flag sorts out the answers.
void TotpDialog::Verify(std::string_view typed) {
  const std::string code(TrimSpace(typed));
  if (code.empty()) {
    SetMessage("⚠️ Please enter your TOTP code or recovery code.", ui::Importance::kDanger);
    return;
  }
  SetMessage("Verifying 2FA...", ui::Importance::kNormal);
  auto self = shared_from_this();
  flow_->tasks().Start([self, code](const Context& ctx) {
    auto answer = self->client_->SubmitTwoFactor(ctx.WithTimeout(kRequestLimit), code);
    if (!answer) {
      // A late failure of a second press never reopens a finished sign-in.
      if (!self->completed_.load() && !self->IsHidden()) {
        self->SetMessage("⚠️ " + answer.error().Text(), ui::Importance::kDanger);
      }
      return;
    }
    // exchange returns the previous value: the first successful answer reads false and goes on, a
    // later one reads true and stops. CompleteSignIn therefore runs at most once per dialog.
    if (self->completed_.exchange(true)) return;
    self->Hide();
    self->flow_->CompleteSignIn(self->client_, self->server_, self->user_, answer->user);
  });
}

void TotpDialog::Cancel(ui::DialogFrame& frame) {
  SignInFlow* flow = flow_;
  const std::string server = server_, user = user_;
  // Captures copies instead of the dialog, so the callback does not depend on the dialog still
  // existing. The form returns with server and username filled in and no error.
  frame.Close([flow, server, user] { flow->ShowLoginScreen(server, user, ""); });
}

void TotpDialog::DrawContent(ui::DialogFrame& frame) {
  const Message msg = message();
  ImGui::TextUnformatted("Enter 6-digit TOTP code or recovery code:");
  ImGui::SetNextItemWidth(-1);
  if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
  bool verify =
      ImGui::InputTextWithHint("##code", "6-digit code or recovery code", &code_, ImGuiInputTextFlags_EnterReturnsTrue);
  DrawMessage(msg);
  const float bw = 90;
  // Places the buttons at the bottom edge, unless a long message already reaches further down, in
  // which case they follow it instead of covering it.
  ImGui::SetCursorPosY(std::max(
      ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - ImGui::GetFrameHeight() - ImGui::GetStyle().WindowPadding.y));
  // Right-aligns the pair: with a width of 400 and spacing and padding of 8, Cancel starts at 400
  // - 180 - 8 - 8 = 204 and Verify ends at 392.
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - 2 * bw - ImGui::GetStyle().ItemSpacing.x -
                       ImGui::GetStyle().WindowPadding.x);
  if (ImGui::Button("Cancel##totp", ImVec2(bw, 0))) {
    // Returning here drops an Enter from the same frame, so a cancelled dialog sends no code.
    Cancel(frame);
    return;
  }
  ImGui::SameLine();
  if (ui::IconButton("login", "Verify", "totp-verify", ui::Importance::kHigh, ImVec2(bw, 0))) verify = true;
  if (verify) Verify(code_);
}

}  // namespace ostrel::gui
