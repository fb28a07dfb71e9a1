/*
 * Keeps a list of user accounts with a search filter and one selected account, and draws them as a
 * split pane with the dialogs that change them. SetUsers, SetSearch and SelectUser write the
 * shared state under a mutex; Draw copies that state, paints from the copy and handles clicks once
 * the frame's widgets are done. A click opens a dialog, the dialog's check turns its form into a
 * closure, and that closure runs the matching callback after the dialog closes. Report then shows
 * the callback's outcome. The lists change only when SetUsers is called again.
 */
#include "client/views/admin_users_view.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "client/internal/icons/icons.h"
#include "client/ui/controls.h"
#include "client/ui/fonts.h"
#include "client/ui/ui_queue.h"
#include "client/views/error_dialog.h"
#include "client/views/incidents_view_kit.h"
#include "client/views/message_dialogs.h"
#include "client/views/view_text.h"

namespace ostrel::views {
namespace {

using ui::Importance;

constexpr char kPasswordShort[] = "⚠️ Password must be at least 12 characters.";
constexpr char kDisplayNameLong[] = "⚠️ Display name cannot exceed 64 characters.";
// CheckCreateUser and CheckResetPassword share this limit. The message above and the hint texts of
// both password fields spell out the 12 themselves, so a new limit has to be written there too.
constexpr size_t kMinPassword = 12;
// Applied after trimming: a size of 64 passes and 65 is refused, on creation and on edit alike.
constexpr size_t kMaxDisplayName = 64;

// An exact, case-sensitive comparison. In this code it only picks badge colours and decides
// nothing about what may be done to an account.
bool IsAdmin(const types::UserDTO& u) { return u.role == "admin"; }

// The error line of a form dialog, shown once a check has failed.
void DrawErrorLine(const std::string& error) {
  if (!error.empty()) ui::Label(error, {.importance = Importance::kDanger, .wrap = true});
}

// The label column of a dialog's form rows.
void RowLabel(const char* text) {
  ImGui::AlignTextToFramePadding();
  ui::Label(text, {.bold = true});
  ImGui::SameLine(150);
}

// Offers a fixed set of choices and writes value only when one is clicked. A value that is not
// among the options is still shown as the combo's text, with no entry highlighted, and survives
// until the user picks something.
void Selector(const char* id, const std::vector<const char*>& options, std::string& value) {
  // A width of -1 stretches the next widget to the right edge; it applies to that one widget, so
  // it is set anew before each input.
  ImGui::SetNextItemWidth(-1);
  if (ImGui::BeginCombo(id, value.empty() ? "(Select one)" : value.c_str())) {
    for (const char* o : options)
      if (ImGui::Selectable(o, value == o)) value = o;
    // EndCombo belongs inside the if: ImGui allows it only after BeginCombo has returned true.
    ImGui::EndCombo();
  }
}

// Cancel and the submit button at the bottom right; returns what was pressed.
enum class Pressed { kNone, kCancel, kSubmit };
Pressed ButtonRow(const char* submit_icon, const char* submit_text) {
  // Three font sizes on top of the text leave room for the icon and the padding. The same width is
  // passed to IconButton below, so the row measured here is the row that gets drawn.
  const float submit_w = ImGui::CalcTextSize(submit_text).x + ImGui::GetFontSize() * 3;
  const float cancel_w = ImGui::CalcTextSize("Cancel").x + ImGui::GetStyle().FramePadding.x * 4;
  const float row_w = submit_w + cancel_w + ImGui::GetStyle().ItemSpacing.x;
  // Right-aligns the pair: with a content edge at 440 and a row 200 wide, Cancel starts at x =
  // 240. The max keeps the buttons from moving left of the current cursor when the dialog is
  // narrower than the row.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - row_w));
  Pressed p = Pressed::kNone;
  if (ImGui::Button("Cancel##form", ImVec2(cancel_w, 0))) p = Pressed::kCancel;
  ImGui::SameLine();
  if (ui::IconButton(submit_icon, submit_text, "submit", Importance::kHigh, ImVec2(submit_w, 0))) p = Pressed::kSubmit;
  return p;
}

// UI thread: the form's button row; Cancel closes the dialog, the submit
// button closes it with check's call when the check passes.
void DrawFormButtons(ui::DialogFrame& frame, const char* submit_icon, const char* submit_text,
                     const DialogCheck& check) {
  switch (ButtonRow(submit_icon, submit_text)) {
    case Pressed::kCancel: frame.Close(); break;
    case Pressed::kSubmit:
      // An empty function means the check failed and has already set the error line, so the dialog
      // stays open with its input. The forms draw that line before this button row, so the message
      // appears on the next frame.
      if (std::function<void()> then = check()) frame.Close(std::move(then));
      break;
    case Pressed::kNone: break;
  }
}

// The call handing the checked value to on_submit, or an empty function
// with the check's message on the error line. The call holds its own
// copies: it may run after the dialog is gone.
template <typename T>
std::function<void()> HandOn(Result<T> checked, std::string& error_line, std::function<void(const T&)> on_submit) {
  // On failure the result is an empty std::function, which tests false; callers take that as "keep
  // the dialog open". On success the returned function is non-empty even when on_submit is empty,
  // so the dialog still closes and the call then does nothing.
  if (!checked.ok()) {
    error_line = checked.error().Text();
    return {};
  }
  return [fn = std::move(on_submit), v = std::move(*checked)] {
    if (fn) fn(v);
  };
}

// first must hold two {} fields, filled with the display name and then the username. fmt::runtime
// is needed because the format string arrives as a parameter and cannot be checked at compile
// time. Names go in as arguments, so braces within a name are printed as they are.
std::string ConfirmText(const char* first, const char* second, const types::UserDTO& u) {
  return fmt::format(fmt::runtime(first), u.display_name, u.username) + "\n\n" + second;
}

// A callback's outcome: the information dialog on success, the error
// dialog on failure. The lists are left alone either way: the shell sends
// the changed list through SetUsers.
void Report(ui::Window* parent, const Error& err, const std::string& title, const std::string& message) {
  if (err) {
    ShowErrorDialog(err, parent);
    return;
  }
  ShowInformation(title, message, parent);
}

}  // namespace

// Both sides are lower-cased before the substring search, so " ADM " becomes "adm" and finds an
// account whose role is "admin". The result holds copies, so it stays valid when the source list
// is replaced.
std::vector<types::UserDTO> FilterUsers(const std::vector<types::UserDTO>& users, const std::string& query) {
  const std::string q = UnicodeToLower(TrimUnicodeSpace(query));
  // An empty string is found in every text, so the loop would keep all accounts as well; returning
  // here only saves the lower-casing.
  if (q.empty()) return users;
  std::vector<types::UserDTO> out;
  for (const auto& u : users) {
    if (UnicodeToLower(u.username).find(q) != std::string::npos ||
        UnicodeToLower(u.display_name).find(q) != std::string::npos ||
        UnicodeToLower(u.role).find(q) != std::string::npos)
      out.push_back(u);
  }
  return out;
}

// The text is upper-cased for display, while the colour depends on the stored role.
UserBadge RowRoleBadge(const types::UserDTO& u) {
  return {"[" + UnicodeToUpper(u.role) + "]", IsAdmin(u) ? Importance::kHigh : Importance::kLow};
}

// A row has space for one status, so the order of the tests is the priority: a disabled account
// that also requires TOTP shows [DISABLED], and [2FA] appears only for enabled ones. The detail
// pane shows the two facts as separate badges instead.
UserBadge RowStatusBadge(const types::UserDTO& u) {
  if (u.disabled_at) return {"[DISABLED]", Importance::kDanger};
  if (u.totp_required) return {"[2FA]", Importance::kNormal};
  return {"[ACTIVE]", Importance::kLow};
}

// Date and clock fields come from the time's own zone. Only the suffix varies: "UTC" for offset
// zero, the machine's zone name when the offset equals the local one at that instant, otherwise a
// numeric offset.
std::string FormatAccountTime(const Time& t) {
  const Time::Civil c = t.ToCivil();
  const int32_t off = t.OffsetSeconds();
  std::string zone;
  if (off == 0) {
    // Tested ahead of the local zone, so a machine whose local offset is zero still prints UTC and
    // not its own zone name.
    zone = "UTC";
  } else if (off == LocalOffsetAt(t.Unix())) {
    // The local zone's own name at that instant ("CEST"), as the machine knows it.
    const time_t secs = static_cast<time_t>(t.Unix());
    struct tm tm {};
    // When the conversion fails or gives no name, zone stays empty and the numeric form below
    // takes over.
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_zone != nullptr) zone = tm.tm_zone;
  }
  if (zone.empty()) {
    // The sign is split off first so that division and remainder work on a positive number. An
    // offset of -12600 gives a = 12600, hours 12600 / 3600 = 3 and minutes 210 % 60 = 30, printed
    // as "-0330".
    const int32_t a = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     zone);
}

// The checks run from the username to the display name and stop at the first failure, so the user
// sees one message at a time. The username and display name are trimmed; the password is measured
// and passed on exactly as typed, including spaces at its ends.
Result<types::CreateUserRequest> CheckCreateUser(const CreateUserForm& form) {
  const std::string username(TrimUnicodeSpace(form.username));
  if (username.empty()) return Error::New("⚠️ Username is required.");
  if (username.size() < 3 || username.size() > 32)
    return Error::New("⚠️ Username must be between 3 and 32 characters.");
  // Spaces around the name were removed by the trim, so a space found here lies inside it: " bob "
  // passes as "bob", while "bob smith" is refused.
  if (username.find_first_of(" \t\n\r/@:;\\") != std::string::npos)
    return Error::New("⚠️ Username cannot contain spaces or special characters (/ @ : ; \\).");
  if (form.password.size() < kMinPassword) return Error::New(kPasswordShort);
  std::string display_name(TrimUnicodeSpace(form.display_name));
  if (display_name.size() > kMaxDisplayName) return Error::New(kDisplayNameLong);
  // The display name is optional; a blank one falls back to the trimmed username, so the request
  // carries a visible name either way.
  if (display_name.empty()) display_name = username;
  types::CreateUserRequest req;
  req.username = username;
  req.display_name = display_name;
  req.password = form.password;
  // Anything other than the two known roles becomes "user", the role with fewer rights, so an
  // unexpected value cannot create an administrator.
  req.role = form.role == "admin" || form.role == "user" ? form.role : "user";
  req.must_change_password = form.must_change_password;
  return req;
}

// Turns an account into the dialog's starting input. EditUserDialog's constructor calls this and
// then moves the same account into user_; that works because form is declared before user_ and
// members are initialised in declaration order.
EditUserForm EditFormFor(const types::UserDTO& user) {
  EditUserForm f;
  f.display_name = user.display_name;
  // An unfamiliar role is left empty so that Selector shows "(Select one)" and does not present
  // one of the two options as the current role.
  f.role = user.role == "admin" || user.role == "user" ? user.role : "";
  // These words are data as well as labels: they must match the options of the ##status selector
  // and the "Disabled" comparison in CheckEditUser.
  f.status = user.disabled_at ? "Disabled" : "Active";
  f.totp_required = user.totp_required;
  return f;
}

// The display name is the only input that can fail here. user supplies the username as a fallback
// for a blank display name; the username itself is not editable.
Result<EditUserResult> CheckEditUser(const types::UserDTO& user, const EditUserForm& form) {
  std::string display_name(TrimUnicodeSpace(form.display_name));
  if (display_name.size() > kMaxDisplayName) return Error::New(kDisplayNameLong);
  if (display_name.empty()) display_name = user.username;
  return EditUserResult{display_name, form.role, form.status == "Disabled", form.totp_required};
}

// Length is tested before equality, so a short password that also differs from its confirmation
// reports the length. The default Error returned at the end tests false and means the form passed.
Error CheckResetPassword(const ResetPasswordForm& form) {
  if (form.password.size() < kMinPassword) return Error::New(kPasswordShort);
  if (form.confirmation != form.password) return Error::New("⚠️ Passwords do not match.");
  return Error();
}

// --- Create ---

CreateUserDialog::CreateUserDialog(std::function<void(const types::CreateUserRequest&)> on_submit)
    : on_submit_(std::move(on_submit)) {}

// on_submit_ is passed by value, so the member keeps its callback and a later attempt after a
// failed check still has it.
std::function<void()> CreateUserDialog::Check() { return HandOn(CheckCreateUser(form), error_line, on_submit_); }

// Runs the same Check as the dialog's submit button, so both routes apply the same rules and set
// the same error line.
bool CreateUserDialog::Submit() {
  return SubmitCheckedDialog(*this, [this] { return Check(); });
}

// The inputs edit the strings in form directly, so what Check reads is whatever is on screen.
// Labels starting with ## give each widget an ID without visible text, since RowLabel draws the
// caption.
void CreateUserDialog::DrawContent(ui::DialogFrame& frame) {
  RowLabel("Username");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##username", "e.g. operator1", &form.username);
  RowLabel("Display Name");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##display_name", "e.g. Jordan Avery (Optional)", &form.display_name);
  RowLabel("Password");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##password", "Minimum 12 characters", &form.password, ImGuiInputTextFlags_Password);
  RowLabel("Role");
  Selector("##role", {"user", "admin"}, form.role);
  RowLabel("Policy");
  ImGui::Checkbox("Require password change on first login", &form.must_change_password);
  DrawErrorLine(error_line);
  DrawFormButtons(frame, "add", "Create User", [this] { return Check(); });
}

// --- Edit ---

EditUserDialog::EditUserDialog(types::UserDTO user, std::function<void(const EditUserResult&)> on_submit)
    : form(EditFormFor(user)), user_(std::move(user)), on_submit_(std::move(on_submit)) {}

// user_ is the account as it was when the dialog opened; a list that arrives meanwhile does not
// alter it or the half-edited form.
std::function<void()> EditUserDialog::Check() { return HandOn(CheckEditUser(user_, form), error_line, on_submit_); }

bool EditUserDialog::Submit() {
  return SubmitCheckedDialog(*this, [this] { return Check(); });
}

void EditUserDialog::DrawContent(ui::DialogFrame& frame) {
  RowLabel("Username");
  ui::Label(user_.username);
  RowLabel("Display Name");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputText("##display_name", &form.display_name);
  RowLabel("Role");
  Selector("##role", {"user", "admin"}, form.role);
  RowLabel("Account Status");
  Selector("##status", {"Active", "Disabled"}, form.status);
  RowLabel("Security");
  ImGui::Checkbox("Enforce TOTP 2FA for this user", &form.totp_required);
  DrawErrorLine(error_line);
  DrawFormButtons(frame, "edit", "Save Changes", [this] { return Check(); });
}

// --- Reset password ---

ResetPasswordDialog::ResetPasswordDialog(types::UserDTO user, std::function<void(const std::string&, bool)> on_submit)
    : user_(std::move(user)), on_submit_(std::move(on_submit)) {}

// Builds its closure by hand because the callback takes two arguments and the check yields only an
// Error, not a value HandOn could pass on. The password and the flag are copied into the closure,
// so it needs nothing from the dialog.
std::function<void()> ResetPasswordDialog::Check() {
  if (const Error err = CheckResetPassword(form)) {
    error_line = err.Text();
    return {};
  }
  return [fn = on_submit_, p = form.password, m = form.must_change_password] {
    if (fn) fn(p, m);
  };
}

bool ResetPasswordDialog::Submit() {
  return SubmitCheckedDialog(*this, [this] { return Check(); });
}

void ResetPasswordDialog::DrawContent(ui::DialogFrame& frame) {
  RowLabel("Target User");
  ui::Label(user_.display_name + " (@" + user_.username + ")");
  RowLabel("New Password");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##password", "Minimum 12 characters", &form.password, ImGuiInputTextFlags_Password);
  RowLabel("Confirm Password");
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##confirmation", "Confirm new password", &form.confirmation, ImGuiInputTextFlags_Password);
  RowLabel("Policy");
  ImGui::Checkbox("Force password change on next login", &form.must_change_password);
  ImGui::Separator();
  ui::Label(
      "Note: Resetting this password will immediately invalidate all active web sessions and tokens for this user.",
      {.importance = Importance::kLow, .wrap = true});
  DrawErrorLine(error_line);
  DrawFormButtons(frame, "verify", "Set Password", [this] { return Check(); });
}

// --- Confirmations ---

AdminUsersConfirmDialog::AdminUsersConfirmDialog(std::string title, std::string text, std::string confirm_label,
                                                 ImVec2 size, std::function<void()> on_confirm)
    : title_(std::move(title)),
      text_(std::move(text)),
      confirm_label_(std::move(confirm_label)),
      size_(size),
      on_confirm_(std::move(on_confirm)) {}

// Hides the dialog before the callback runs, because the callback may open a dialog of its own
// through Report.
void AdminUsersConfirmDialog::Answer(bool confirm) {
  Hide();
  if (confirm && on_confirm_) on_confirm_();
}

void AdminUsersConfirmDialog::DrawContent(ui::DialogFrame& frame) {
  ui::Label(text_, {.wrap = true});
  const float confirm_w = ImGui::CalcTextSize(confirm_label_.c_str()).x + ImGui::GetStyle().FramePadding.x * 4;
  const float cancel_w = ImGui::CalcTextSize("Cancel").x + ImGui::GetStyle().FramePadding.x * 4;
  const float row_h = ImGui::GetFrameHeightWithSpacing();
  // Places the buttons at the bottom right. The horizontal position subtracts both widths and the
  // gap; the vertical max keeps the row below the text when a long, wrapped text reaches past the
  // usual bottom position.
  ImGui::SetCursorPos(
      ImVec2(ImGui::GetWindowContentRegionMax().x - confirm_w - cancel_w - ImGui::GetStyle().ItemSpacing.x,
             std::max(ImGui::GetCursorPosY(), ImGui::GetWindowContentRegionMax().y - row_h)));
  if (ImGui::Button("Cancel##confirm", ImVec2(cancel_w, 0))) frame.Close();
  ImGui::SameLine();
  // The ##confirm suffix is not displayed; it only goes into the button's ID. on_confirm_ is
  // copied into the closure, so the call does not depend on this dialog still existing.
  if (ImGui::Button((confirm_label_ + "##confirm").c_str(), ImVec2(confirm_w, 0)))
    frame.Close([fn = on_confirm_] {
      if (fn) fn();
    });
}

void ShowCreateUserModal(ui::Window* parent, std::function<void(const types::CreateUserRequest&)> on_submit) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<CreateUserDialog>(std::move(on_submit)));
}

// The account is copied into the dialog, so the caller's reference need only last for this call.
void ShowEditUserModal(ui::Window* parent, const types::UserDTO& user,
                       std::function<void(const EditUserResult&)> on_submit) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<EditUserDialog>(user, std::move(on_submit)));
}

void ShowResetPasswordModal(ui::Window* parent, const types::UserDTO& user,
                            std::function<void(const std::string&, bool)> on_submit) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<ResetPasswordDialog>(user, std::move(on_submit)));
}

void ShowReset2FAModal(ui::Window* parent, const types::UserDTO& user, std::function<void()> on_confirm) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<AdminUsersConfirmDialog>(
      "Reset Two-Factor Authentication",
      ConfirmText("Are you sure you want to reset Two-Factor Authentication (2FA) for '{}' (@{})?",
                  "This will remove their TOTP secret key and all unused recovery codes. The user will be able to "
                  "log in with password only.",
                  user),
      "Reset 2FA", ImVec2(460, 220), std::move(on_confirm)));
}

void ShowRevokeSessionsModal(ui::Window* parent, const types::UserDTO& user, std::function<void()> on_confirm) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<AdminUsersConfirmDialog>(
      "Revoke User Sessions",
      ConfirmText("Are you sure you want to terminate all active sessions for '{}' (@{})?",
                  "The user will be disconnected and required to authenticate again.", user),
      "Revoke All Sessions", ImVec2(460, 200), std::move(on_confirm)));
}

void ShowDeleteUserModal(ui::Window* parent, const types::UserDTO& user, std::function<void()> on_confirm) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<AdminUsersConfirmDialog>(
      "Delete User Account",
      ConfirmText("Are you sure you want to permanently delete user account '{}' (@{})?",
                  "All credentials and active sessions will be revoked. This action cannot be undone.", user),
      "Delete User", ImVec2(460, 220), std::move(on_confirm)));
}

// --- The view ---

AdminUsersView::AdminUsersView(AdminUsersCallbacks cb, ui::Window* parent)
    : parent_(parent), callbacks_(std::move(cb)) {}

// The caller must hold mu_. It does not lock by itself, since std::mutex is not recursive. It has
// to run after every change to users_ or search_query_, or the shown list falls behind them.
void AdminUsersView::ApplyFilterLocked() { filtered_users_ = FilterUsers(users_, search_query_); }

void AdminUsersView::SetUsers(std::vector<types::UserDTO> users) {
  {
    std::lock_guard lock(mu_);
    users_ = std::move(users);
    ApplyFilterLocked();
    if (selected_user_) {
      const int64_t id = selected_user_->id;
      // Searches the full list and not the filtered one, so a selected account that the current
      // search hides stays selected.
      auto it = std::find_if(users_.begin(), users_.end(), [id](const types::UserDTO& u) { return u.id == id; });
      if (it != users_.end())
        selected_user_ = *it;
      else
        selected_user_.reset();
    }
  }
  // Wakes the UI after the lock is released, so a frame that starts at once need not wait for mu_.
  ui::Wake();
}

void AdminUsersView::SetSearch(std::string query) {
  {
    std::lock_guard lock(mu_);
    search_query_ = std::move(query);
    ApplyFilterLocked();
  }
  ui::Wake();
}

void AdminUsersView::SelectUser(int64_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(filtered_users_.begin(), filtered_users_.end(),
                           [id](const types::UserDTO& u) { return u.id == id; });
    // Returning here also skips Wake, as nothing changed that would need a redraw.
    if (it == filtered_users_.end()) return;
    selected_user_ = *it;
  }
  ui::Wake();
}

// Returns a copy made under the lock; a reference would let the caller read the vector while
// SetUsers replaces it.
std::vector<types::UserDTO> AdminUsersView::FilteredUsers() const {
  std::lock_guard lock(mu_);
  return filtered_users_;
}

std::optional<types::UserDTO> AdminUsersView::Selected() const {
  std::lock_guard lock(mu_);
  return selected_user_;
}

std::string AdminUsersView::SearchQuery() const {
  std::lock_guard lock(mu_);
  return search_query_;
}

void AdminUsersView::CreateUserClicked() {
  ui::Window* parent = parent_;
  ShowCreateUserModal(parent, [parent, fn = callbacks_.OnCreateUser](const types::CreateUserRequest& req) {
    // With no callback set the dialog still opens and closes, but nothing is sent and no outcome
    // is reported.
    if (!fn) return;
    Report(parent, fn(req), "User Created", "User account '" + req.username + "' created successfully.");
  });
}

void AdminUsersView::RefreshClicked() {
  if (callbacks_.OnRefresh) callbacks_.OnRefresh();
}

void AdminUsersView::ActionClicked(AdminUserAction action, const types::UserDTO& user) {
  // The continuations outlive neither the window nor their own copies; they
  // hold no pointer to the view, which a new sign-in may replace meanwhile.
  ui::Window* parent = parent_;
  // user refers to the caller's object, which for Draw is a local of that frame, and the dialog is
  // answered in a later one. The id and name are therefore copied here and captured by value.
  const int64_t id = user.id;
  const std::string name = user.username;
  switch (action) {
    case AdminUserAction::kEdit:
      ShowEditUserModal(parent, user, [parent, id, name, fn = callbacks_.OnUpdateUser](const EditUserResult& r) {
        if (!fn) return;
        // The callback runs first and its error decides which dialog Report opens; the success
        // text is used only when there is none. The name is the username, which this edit does not
        // change, so it still identifies the account.
        Report(parent, fn(id, r.display_name, r.role, r.disabled, r.totp_required), "User Updated",
               "User '" + name + "' updated successfully.");
      });
      break;
    case AdminUserAction::kResetPassword:
      ShowResetPasswordModal(parent, user,
                             [parent, id, name, fn = callbacks_.OnResetPassword](const std::string& p, bool must) {
                               if (!fn) return;
                               Report(parent, fn(id, p, must), "Password Reset",
                                      "Password for '" + name + "' has been reset successfully.");
                             });
      break;
    case AdminUserAction::kReset2FA:
      ShowReset2FAModal(parent, user, [parent, id, name, fn = callbacks_.OnReset2FA] {
        if (!fn) return;
        Report(parent, fn(id), "2FA Reset", "Two-Factor Authentication for '" + name + "' has been cleared.");
      });
      break;
    case AdminUserAction::kRevokeSessions:
      ShowRevokeSessionsModal(parent, user, [parent, id, name, fn = callbacks_.OnRevokeSessions] {
        if (!fn) return;
        Report(parent, fn(id), "Sessions Revoked", "All active sessions for '" + name + "' have been terminated.");
      });
      break;
    case AdminUserAction::kDelete:
      ShowDeleteUserModal(parent, user, [parent, id, name, fn = callbacks_.OnDeleteUser] {
        if (!fn) return;
        Report(parent, fn(id), "User Deleted", "User account '" + name + "' has been removed.");
      });
      break;
  }
}

// --- Drawing ---

namespace {

void Badge(const UserBadge& b, bool bold) { ui::Label(b.text, {.importance = b.importance, .bold = bold}); }

void DrawPlaceholder() {
  const float h = ImGui::GetContentRegionAvail().y;
  // Starts the block about three text lines above the middle: with 400 available and a line height
  // of 16 it moves down 200 - 48 = 152. The max stops it from moving upwards in a very low pane.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, h * 0.5f - ImGui::GetTextLineHeight() * 3));
  const float icon = ImGui::GetFontSize() * 3;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  icons::DrawIcon(ImGui::GetWindowDrawList(), "users",
                  ImVec2(p.x + (ImGui::GetContentRegionAvail().x - icon) * 0.5f, p.y), icon,
                  ImGui::GetColorU32(ImGuiCol_Text));
  // Painting on the draw list takes up no layout space, so Dummy reserves the icon's square and
  // moves the labels below it.
  ImGui::Dummy(ImVec2(icon, icon));
  ui::Label("Select a user from the directory", {.bold = true, .centered = true});
  ui::Label("View account details, edit roles, or manage credentials.", {.wrap = true, .centered = true});
}

// Fills one row of a two-column table, so it may only be called between BeginTable and EndTable.
void DetailRow(const char* key, const std::string& value) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ui::Label(key, {.bold = true});
  ImGui::TableNextColumn();
  ui::Label(value, {.wrap = true});
}

// Draws the selected account; returns the action pressed, if any.
std::optional<AdminUserAction> DrawDetail(const types::UserDTO& u) {
  ui::Label(u.display_name, {.bold = true});
  ui::Label(fmt::format("@{}  •  Account ID: {}", u.username, u.id), {.importance = Importance::kLow});
  // The role badge is rebuilt here and not taken from RowRoleBadge because non-administrators get
  // normal importance in this pane but low importance in the list.
  Badge({"[" + UnicodeToUpper(u.role) + "]", IsAdmin(u) ? Importance::kHigh : Importance::kNormal}, true);
  ImGui::SameLine();
  Badge(u.disabled_at ? UserBadge{"[ACCOUNT DISABLED]", Importance::kDanger} : UserBadge{"[ACTIVE]", Importance::kLow},
        true);
  ImGui::SameLine();
  Badge(u.totp_required ? UserBadge{"[2FA ENFORCED]", Importance::kNormal}
                        : UserBadge{"[2FA OPTIONAL]", Importance::kLow},
        false);
  ImGui::Separator();

  ui::Label("Account Details", {.bold = true});
  if (ImGui::BeginTable("##account_details", 2, ImGuiTableFlags_BordersOuter | ImGuiTableFlags_PadOuterX)) {
    ImGui::TableSetupColumn("key", ImGuiTableColumnFlags_WidthFixed, 190);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    // disabled_at is both the flag and the timestamp; it is dereferenced only in the branch where
    // it is set.
    DetailRow("Account Status:",
              u.disabled_at ? "Disabled on " + FormatAccountTime(*u.disabled_at) : "Active (No restrictions)");
    DetailRow("Permission Role:", UnicodeToUpper(u.role));
    DetailRow("Must Change Password:", u.must_change_password ? "Yes (Required on next login)" : "No");
    DetailRow("Two-Factor Auth:", u.totp_required ? "Enforced" : "Standard");
    DetailRow("Created At:", FormatAccountTime(u.created_at));
    DetailRow("Last Updated:", FormatAccountTime(u.updated_at));
    ImGui::EndTable();
  }
  ImGui::Spacing();
  ui::Label("Administrative Actions", {.bold = true});
  // The buttons only record what was pressed. Draw passes it to ActionClicked after the whole
  // frame is laid out, so no dialog opens halfway through it.
  std::optional<AdminUserAction> pressed;
  const ImVec2 wide(-1, 0);
  if (ui::IconButton("edit", "Edit User Profile & Role", "edit", Importance::kNormal, wide))
    pressed = AdminUserAction::kEdit;
  if (ui::IconButton("refresh", "Reset Password", "reset_password", Importance::kNormal, wide))
    pressed = AdminUserAction::kResetPassword;
  if (ui::IconButton("close", "Reset 2FA / Clear TOTP", "reset_2fa", Importance::kNormal, wide))
    pressed = AdminUserAction::kReset2FA;
  if (ui::IconButton("close", "Revoke Active Sessions", "revoke", Importance::kNormal, wide))
    pressed = AdminUserAction::kRevokeSessions;
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Button, ui::ThemeColor(ui::ColorName::kError));
  if (ui::IconButton("delete", "Delete User Account", "delete", Importance::kDanger, wide))
    pressed = AdminUserAction::kDelete;
  // Must match the PushStyleColor above on every path; otherwise the error colour would carry over
  // to widgets drawn later.
  ImGui::PopStyleColor();
  return pressed;
}

}  // namespace

// Draws only the visible rows and reports a click through clicked_id without touching the
// selection. rows is the caller's copy, so no lock is needed here.
void AdminUsersView::DrawList(const std::vector<types::UserDTO>& rows, std::optional<int64_t> selected_id,
                              std::optional<int64_t>& clicked_id) {
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float row_h = line * 2 + ImGui::GetStyle().ItemSpacing.y;
  ImGuiListClipper clipper;
  // The clipper skips hidden rows by multiplying this height, so it must equal what a row really
  // advances: the Selectable's row_h plus one item spacing. A change to the row layout has to
  // change both.
  clipper.Begin(static_cast<int>(rows.size()), row_h + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const types::UserDTO& u = rows[static_cast<size_t>(i)];
      // Folds the 64-bit id into ImGui's int so the upper half counts too: 4294967301 (2^32 + 5)
      // becomes 5 ^ 1 = 4, where plain truncation would give 5, the same ID as account 5.
      ImGui::PushID(static_cast<int>(u.id ^ (u.id >> 32)));
      const ImVec2 top = ImGui::GetCursorScreenPos();
      // A Selectable's own rectangle reaches past the visible width.
      const float width = ImGui::GetContentRegionAvail().x;
      // The Selectable comes first and covers the whole row; icon, name and badges are then
      // painted over it. An empty selected_id compares unequal to every id, so no row is
      // highlighted without a selection.
      if (ImGui::Selectable("##row", selected_id == u.id, ImGuiSelectableFlags_None, ImVec2(0, row_h)))
        clicked_id = u.id;
      // The overlay below moves the cursor around. This position is restored at the end of the row
      // so that the next one starts where the clipper expects it.
      const ImVec2 after = ImGui::GetCursorScreenPos();
      const float icon = ImGui::GetFontSize() * 1.4f;
      icons::DrawIcon(ImGui::GetWindowDrawList(), "users", ImVec2(top.x + 2, top.y + (row_h - icon) * 0.5f), icon,
                      ImGui::GetColorU32(ImGuiCol_Text));
      const UserBadge status = RowStatusBadge(u), role = RowRoleBadge(u);
      ImGui::PushFont(ui::BoldFont());  // the role badge is bold
      // Measured while the bold font is pushed, since bold text has other widths; the status badge
      // is measured after the pop in the regular font it is drawn with.
      const float role_w = ImGui::CalcTextSize(role.text.c_str()).x;
      ImGui::PopFont();
      const float badges_w = ImGui::CalcTextSize(status.text.c_str()).x + role_w + ImGui::GetStyle().ItemSpacing.x + 4;
      ImGui::SetCursorScreenPos(ImVec2(top.x + icon + 8, top.y));
      // Cuts long names off before the badges: with a width of 300 and badges of 120 the text ends
      // at 300 - 120 - 8 = 172. The final true intersects this with the list's own clipping, so
      // half-scrolled rows do not spill out.
      ImGui::PushClipRect(top, ImVec2(top.x + std::max(0.0f, width - badges_w - 8), top.y + row_h), true);
      ui::Label(u.display_name, {.bold = true});
      ImGui::SetCursorScreenPos(ImVec2(top.x + icon + 8, top.y + line));
      ui::Label(fmt::format("@{} (ID: {})", u.username, u.id), {.importance = Importance::kLow});
      ImGui::PopClipRect();
      ImGui::SetCursorScreenPos(ImVec2(top.x + width - badges_w, top.y + (row_h - line) * 0.5f));
      Badge(status, false);
      ImGui::SameLine();
      Badge(role, true);
      ImGui::SetCursorScreenPos(after);
      ImGui::PopID();
    }
  }
}

void AdminUsersView::Draw() {
  std::vector<types::UserDTO> rows;
  std::optional<types::UserDTO> selected;
  {
    // The lock covers only the copying. The frame then works on one consistent snapshot, and
    // threads calling SetUsers or SetSearch do not wait for the drawing.
    std::lock_guard lock(mu_);
    rows = filtered_users_;
    selected = selected_user_;
  }
  bool create = false, refresh = false, searched = false;
  std::optional<int64_t> clicked_id;
  std::optional<AdminUserAction> action;

  ImGui::AlignTextToFramePadding();
  ui::Label("User Management", {.bold = true});
  const float create_w = ImGui::CalcTextSize("Create User").x + ImGui::GetFontSize() * 3;
  const float refresh_w = ImGui::CalcTextSize("Refresh").x + ImGui::GetFontSize() * 3;
  // An offset of 0 makes SameLine continue right after the previous item, so in a narrow window
  // the buttons follow the title.
  ImGui::SameLine(
      std::max(0.0f, ImGui::GetWindowContentRegionMax().x - create_w - refresh_w - ImGui::GetStyle().ItemSpacing.x));
  create = ui::IconButton("add", "Create User", "create_user", Importance::kHigh, ImVec2(create_w, 0));
  ImGui::SameLine();
  refresh = ui::IconButton("refresh", "Refresh", "refresh_users", Importance::kNormal, ImVec2(refresh_w, 0));

  // Children sized to the split's height, so the tab body itself never scrolls.
  const float split_h = ImGui::GetContentRegionAvail().y;
  // Takes the cell padding above and below off the split's height: 500 with a padding of 2 gives
  // 496. The floor of 1 matters because BeginChild reads zero or a negative height as "relative to
  // the remaining space".
  const float pane_h = std::max(1.0f, split_h - ImGui::GetStyle().CellPadding.y * 2);
  const float split_top = ImGui::GetCursorScreenPos().y;
  if (ImGui::BeginTable("##users_split", 2, ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV,
                        ImVec2(0, split_h))) {
    // The two weights are the initial shares, 38% and 62%; the divider can be dragged because the
    // table is resizable.
    ImGui::TableSetupColumn("list", ImGuiTableColumnFlags_WidthStretch, 0.38f);
    ImGui::TableSetupColumn("detail", ImGuiTableColumnFlags_WidthStretch, 0.62f);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::SetNextItemWidth(-1);
    searched = ImGui::InputTextWithHint("##search_users", "Search users by name, role...", &search_entry_);
    // What is left of the pane below the search field: if the cursor now stands 27 below
    // split_top, a pane of 496 leaves 469 for the list.
    const float list_h = std::max(1.0f, pane_h - (ImGui::GetCursorScreenPos().y - split_top));
    if (ImGui::BeginChild("##user_list", ImVec2(0, list_h))) {
      DrawList(rows, selected ? std::optional<int64_t>(selected->id) : std::nullopt, clicked_id);
    }
    // EndChild is called whether or not BeginChild returned true, as ImGui demands; EndTable, by
    // contrast, belongs inside its if.
    ImGui::EndChild();
    ImGui::TableNextColumn();
    if (ImGui::BeginChild("##user_detail", ImVec2(0, pane_h))) {
      if (selected)
        action = DrawDetail(*selected);
      else
        DrawPlaceholder();
    }
    ImGui::EndChild();
    ImGui::EndTable();
  }

  // Acted on after drawing, with no lock held: dialogs and callbacks may
  // take their time or change the view.
  if (searched) SetSearch(search_entry_);
  if (clicked_id) SelectUser(*clicked_id);
  if (create) CreateUserClicked();
  if (refresh) RefreshClicked();
  // Uses the copy this frame displayed and not the current selection, so the action applies to the
  // account whose buttons were pressed even if the selection has changed since.
  if (action && selected) ActionClicked(*action, *selected);
}

std::shared_ptr<AdminUsersView> NewAdminUsersView(AdminUsersCallbacks cb, ui::Window* parent) {
  return std::make_shared<AdminUsersView>(std::move(cb), parent);
}

}  // namespace ostrel::views
