// The administrators' user management tab: a searchable account list, the
// selected account's details and six actions, each through a dialog whose
// input is checked here and then handed to one of the shell's callbacks.
//
// The view never calls the server. A callback's error goes to the error
// dialog, its success to an information dialog; the changed list comes back
// through SetUsers. SetUsers and SetSearch may be called from any thread;
// Draw and the action methods belong to the UI thread and call callbacks
// and open dialogs with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/ui/dialogs.h"
#include "client/ui/theme.h"
#include "client/ui/window.h"
#include "client/views/callbacks.h"
#include "client/views/view.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

// The accounts whose lower-cased username, display name or role contains the
// trimmed, lower-cased query, in their order; all of them for a blank query.
std::vector<types::UserDTO> FilterUsers(const std::vector<types::UserDTO>& users, const std::string& query);

// What a list row and the detail pane's badges show.
struct UserBadge {
  std::string text;
  ui::Importance importance = ui::Importance::kNormal;
};
UserBadge RowRoleBadge(const types::UserDTO& u);
UserBadge RowStatusBadge(const types::UserDTO& u);
// "YYYY-MM-DD HH:MM:SS ZONE" in the zone the time carries.
std::string FormatAccountTime(const Time& t);

// The create dialog's input as typed.
struct CreateUserForm {
  std::string username;
  std::string display_name;
  std::string password;
  std::string role = "user";
  bool must_change_password = true;
};
// The request to send, or an error whose text is the first failed check's
// message.
Result<types::CreateUserRequest> CheckCreateUser(const CreateUserForm& form);

struct EditUserForm {
  std::string display_name;
  std::string role;  // "" when the account's role is neither option
  std::string status = "Active";
  bool totp_required = false;
};
struct EditUserResult {
  std::string display_name;
  types::UserRole role;
  bool disabled = false;
  bool totp_required = false;
};
EditUserForm EditFormFor(const types::UserDTO& user);
Result<EditUserResult> CheckEditUser(const types::UserDTO& user, const EditUserForm& form);

struct ResetPasswordForm {
  std::string password;
  std::string confirmation;
  bool must_change_password = true;
};
// The error's text is the first failed check's message.
Error CheckResetPassword(const ResetPasswordForm& form);

// A form dialog: its input, its error line and Submit, which checks the
// input and, when it passes, closes the dialog and hands the result on
// (once: a closed dialog hands nothing on).
// UI thread only; tests drive it through the public fields and Submit.
class CreateUserDialog : public ui::Dialog {
 public:
  explicit CreateUserDialog(std::function<void(const types::CreateUserRequest&)> on_submit);
  std::string Title() const override { return "Create New User Account"; }
  ImVec2 Size() const override { return ImVec2(460, 360); }
  void DrawContent(ui::DialogFrame& frame) override;
  // Returns whether the input passed (the dialog is then closed).
  bool Submit();

  CreateUserForm form;
  std::string error_line;  // empty while no check has failed

 private:
  // Runs the checks; on success the call to make once the dialog is closed.
  std::function<void()> Check();
  std::function<void(const types::CreateUserRequest&)> on_submit_;
};

class EditUserDialog : public ui::Dialog {
 public:
  EditUserDialog(types::UserDTO user, std::function<void(const EditUserResult&)> on_submit);
  std::string Title() const override { return "Edit User: " + user_.username; }
  ImVec2 Size() const override { return ImVec2(460, 360); }
  void DrawContent(ui::DialogFrame& frame) override;
  bool Submit();

  EditUserForm form;
  std::string error_line;

 private:
  std::function<void()> Check();
  const types::UserDTO user_;
  std::function<void(const EditUserResult&)> on_submit_;
};

class ResetPasswordDialog : public ui::Dialog {
 public:
  ResetPasswordDialog(types::UserDTO user,
                      std::function<void(const std::string& password, bool must_change)> on_submit);
  std::string Title() const override { return "Administrative Password Reset"; }
  ImVec2 Size() const override { return ImVec2(480, 360); }
  void DrawContent(ui::DialogFrame& frame) override;
  bool Submit();

  ResetPasswordForm form;
  std::string error_line;

 private:
  std::function<void()> Check();
  const types::UserDTO user_;
  std::function<void(const std::string&, bool)> on_submit_;
};

// A confirmation with its own button texts; confirming closes it and then
// calls on_confirm, dismissing only closes it.
class AdminUsersConfirmDialog : public ui::Dialog {
 public:
  AdminUsersConfirmDialog(std::string title, std::string text, std::string confirm_label, ImVec2 size,
                          std::function<void()> on_confirm);
  std::string Title() const override { return title_; }
  ImVec2 Size() const override { return size_; }
  void DrawContent(ui::DialogFrame& frame) override;
  const std::string& text() const { return text_; }
  const std::string& confirm_label() const { return confirm_label_; }
  // Presses a button as a user would.
  void Answer(bool confirm);

 private:
  const std::string title_, text_, confirm_label_;
  const ImVec2 size_;
  const std::function<void()> on_confirm_;
};

// Each shows its dialog over parent and does nothing without one.
void ShowCreateUserModal(ui::Window* parent, std::function<void(const types::CreateUserRequest&)> on_submit);
void ShowEditUserModal(ui::Window* parent, const types::UserDTO& user,
                       std::function<void(const EditUserResult&)> on_submit);
void ShowResetPasswordModal(ui::Window* parent, const types::UserDTO& user,
                            std::function<void(const std::string& password, bool must_change)> on_submit);
void ShowReset2FAModal(ui::Window* parent, const types::UserDTO& user, std::function<void()> on_confirm);
void ShowRevokeSessionsModal(ui::Window* parent, const types::UserDTO& user, std::function<void()> on_confirm);
void ShowDeleteUserModal(ui::Window* parent, const types::UserDTO& user, std::function<void()> on_confirm);

enum class AdminUserAction { kEdit, kResetPassword, kReset2FA, kRevokeSessions, kDelete };

class AdminUsersView : public View {
 public:
  AdminUsersView(AdminUsersCallbacks cb, ui::Window* parent);

  // Any thread: replaces the list, keeps the stored search, and keeps the
  // selection refreshed while its id is still listed (else clears it).
  void SetUsers(std::vector<types::UserDTO> users);
  // Any thread: the search entry's text as typed; never touches the selection.
  void SetSearch(std::string query);
  // Any thread: selects (a copy of) the shown account with this id; an id
  // no longer shown changes nothing.
  void SelectUser(int64_t id);

  std::vector<types::UserDTO> FilteredUsers() const;
  std::optional<types::UserDTO> Selected() const;
  std::string SearchQuery() const;

  // UI thread: the header's buttons and the detail pane's actions, user
  // being the account the pane showed. Without a parent they do nothing.
  void CreateUserClicked();
  void RefreshClicked();
  void ActionClicked(AdminUserAction action, const types::UserDTO& user);

  void Draw() override;

 private:
  void ApplyFilterLocked();
  void DrawList(const std::vector<types::UserDTO>& rows, std::optional<int64_t> selected_id,
                std::optional<int64_t>& clicked_id);

  std::string search_entry_;  // UI thread: the search entry's text

  ui::Window* const parent_;
  const AdminUsersCallbacks callbacks_;

  mutable std::mutex mu_;  // guards the fields below
  std::vector<types::UserDTO> users_;
  std::vector<types::UserDTO> filtered_users_;
  std::optional<types::UserDTO> selected_user_;  // a copy, never a pointer into the lists
  std::string search_query_;
};

std::shared_ptr<AdminUsersView> NewAdminUsersView(AdminUsersCallbacks cb, ui::Window* parent);

}  // namespace ostrel::views
