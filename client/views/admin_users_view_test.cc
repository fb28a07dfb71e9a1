/*
 * Exercises the account administration screen at three levels: the plain check and format
 * functions, the view's list and selection without a window, and whole dialog flows in a headless
 * window. A flow goes from a click on the view to the dialog on top of the window's stack, through
 * Submit or Answer to a callback, and on to a result dialog that is answered before the next step.
 * Recorder takes the shell's place: it logs each call as one line of text and returns a preset
 * error. The last test draws ImGui frames with several dialogs open.
 */
#include "client/views/admin_users_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "client/ui/headless.h"
#include "client/views/error_dialog.h"
#include "client/views/message_dialogs.h"

namespace ostrel::views {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Both times are dereferenced unchecked, so the literals must stay valid RFC 3339. Nothing sets
// disabled_at or totp_required here, so the account reads as active until a test changes it.
types::UserDTO User(int64_t id, std::string username, std::string display_name, std::string role) {
  types::UserDTO u;
  u.id = id;
  u.username = std::move(username);
  u.display_name = std::move(display_name);
  u.role = std::move(role);
  u.created_at = *Time::ParseRfc3339("2024-03-01T08:09:10Z");
  u.updated_at = *Time::ParseRfc3339("2024-03-02T23:59:59+02:00");
  return u;
}

// Searches from the back of the stack, and the first dialog that is not hidden decides. If that
// one is of another type the cast gives null and nothing below it is tried, which lets a caller
// find out which kind of dialog has just opened.
template <typename D>
std::shared_ptr<D> Top(ui::Window* w) {
  auto stack = w->dialogs().Stack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it)
    if (!(*it)->IsHidden()) return std::dynamic_pointer_cast<D>(*it);
  return nullptr;
}

// Hidden entries do not count, so a dismissed dialog reads as closed whether or not it is still in
// the stack.
size_t OpenDialogs(ui::Window* w) {
  size_t n = 0;
  for (const auto& d : w->dialogs().Stack()) n += d->IsHidden() ? 0 : 1;
  return n;
}

TEST(AdminUsersChecks, CreateDialogChecksInOrder) {
  const std::string pw = "twelve-bytes";
  struct Case {
    std::string username, password, display_name;
    std::string want_error;  // empty: passes
    std::string want_username = "";
  };
  // Rows that break several rules at once pin the order of the checks: "ab" with password "x" must
  // report the username's length, not the password's. Username length is counted in bytes: eleven
  // "漢" at 3 bytes each make 33, one over the limit, though they are only 11 characters. The
  // no-break and ideographic spaces show that trimming is not limited to ASCII blanks.
  const std::vector<Case> cases = {
      {"   ", "x", "", "⚠️ Username is required."},
      {"\u00a0\u3000", pw, "", "⚠️ Username is required."},
      {"ab", "x", "", "⚠️ Username must be between 3 and 32 characters."},
      {Repeat("a", 33), pw, "", "⚠️ Username must be between 3 and 32 characters."},
      {Repeat("漢", 11), pw, "", "⚠️ Username must be between 3 and 32 characters."},
      {"a b", "x", "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"a\tb", pw, "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"ops/1", pw, "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"ops@x", pw, "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"ops:x", pw, "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"ops;x", pw, "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"ops\\x", pw, "", "⚠️ Username cannot contain spaces or special characters (/ @ : ; \\)."},
      {"abc", "eleven-byte", "", "⚠️ Password must be at least 12 characters."},
      {"abc", pw, Repeat("d", 65), "⚠️ Display name cannot exceed 64 characters."},
      {"abc", pw, "", "", "abc"},
      {Repeat("a", 32), pw, Repeat("d", 64), "", Repeat("a", 32)},
      {" operator1 ", "  ten-chars ", "", "", "operator1"},  // blanks count in the password
      {"\u00a0operator1\u2003", pw, "", "", "operator1"},
      {"a\x01z", pw, "", "", "a\x01z"},  // other control characters are not refused
  };
  for (const auto& c : cases) {
    CreateUserForm f;
    f.username = c.username;
    f.password = c.password;
    f.display_name = c.display_name;
    auto r = CheckCreateUser(f);
    SCOPED_TRACE(c.username);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->username, c.want_username);
    EXPECT_EQ(r->password, c.password);  // untrimmed
    // An empty display name is replaced by the trimmed username, so " operator1 " yields
    // "operator1" in both fields.
    EXPECT_EQ(r->display_name, c.display_name.empty() ? c.want_username : c.display_name);
  }
}

TEST(AdminUsersChecks, CreateRoleFallsBackToUser) {
  // Designated initializers must follow the order in which the members are declared; members left
  // out keep their defaults.
  CreateUserForm f{.username = "abc", .display_name = "", .password = "twelve-bytes", .role = "admin"};
  EXPECT_EQ(CheckCreateUser(f)->role, "admin");
  // An unknown role is not an error: the check still succeeds and hands out the lesser role.
  f.role = "superuser";
  EXPECT_EQ(CheckCreateUser(f)->role, "user");
  f.must_change_password = false;
  EXPECT_FALSE(CheckCreateUser(f)->must_change_password);
}

TEST(AdminUsersChecks, EditAndResetPassword) {
  types::UserDTO u = User(7, "kim", "Kim Lee", "auditor");
  EditUserForm f = EditFormFor(u);
  EXPECT_EQ(f.role, "");  // neither option: nothing selected, sent as is
  EXPECT_EQ(f.status, "Active");
  // Blanks alone count as no display name, so the username "kim" takes its place.
  f.display_name = "  ";
  auto r = CheckEditUser(u, f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->display_name, "kim");
  EXPECT_EQ(r->role, "");
  EXPECT_FALSE(r->disabled);
  // The limit of 64 is in bytes here too, so 33 two-byte letters are refused although 33
  // characters would seem to fit.
  f.display_name = Repeat("é", 33);  // 66 bytes
  EXPECT_EQ(CheckEditUser(u, f).error().Text(), "⚠️ Display name cannot exceed 64 characters.");
  u.disabled_at = Time::Now();
  // The form holds its own status text, so it has to be rebuilt after disabled_at changes; the
  // check then turns that text back into the disabled flag.
  f = EditFormFor(u);
  EXPECT_TRUE(CheckEditUser(u, f)->disabled);

  // The first row breaks both rules, so the length check has to win. The second differs only in
  // the case of the last letter, so the comparison must be exact.
  struct Case {
    std::string password, confirmation, want;
  } cases[] = {
      {"eleven-byte", "different", "⚠️ Password must be at least 12 characters."},
      {"twelve-bytes", "twelve-byteS", "⚠️ Passwords do not match."},
      {"twelve-bytes", "twelve-bytes", ""},
  };
  for (const auto& c : cases) {
    const Error err = CheckResetPassword({c.password, c.confirmation, true});
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.password;
  }
}

TEST(AdminUsersList, FilterIgnoresCaseAndBlanks) {
  const std::vector<types::UserDTO> users = {User(1, "root", "Root", "admin"),
                                             User(2, "ops", "Administrative Bot", "user"),
                                             User(3, "ädmin", "Ä", "user"), User(4, "kim", "Kim", "user")};
  auto ids = [](const std::vector<types::UserDTO>& v) {
    std::vector<int64_t> out;
    for (const auto& u : v) out.push_back(u.id);
    return out;
  };
  // Account 1 can match only through its role, as neither of its names contains "admin", and
  // account 2 matches through its display name. "ädmin" stays out because accents are not
  // stripped.
  EXPECT_EQ(ids(FilterUsers(users, " Admin ")), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(FilterUsers(users, " \t ")), (std::vector<int64_t>{1, 2, 3, 4}));
  // Case folding has to reach beyond ASCII: the capital Ä in the query must find the small one in
  // the username.
  EXPECT_EQ(ids(FilterUsers(users, "ÄDMIN")), (std::vector<int64_t>{3}));
  EXPECT_EQ(ids(FilterUsers(users, "zzz")), (std::vector<int64_t>{}));
}

TEST(AdminUsersList, BadgesFollowRoleAndState) {
  types::UserDTO u = User(1, "root", "Root", "admin");
  EXPECT_EQ(RowRoleBadge(u).text, "[ADMIN]");
  EXPECT_EQ(RowRoleBadge(u).importance, ui::Importance::kHigh);
  u.role = "Admin";  // only exactly "admin" stands out
  EXPECT_EQ(RowRoleBadge(u).importance, ui::Importance::kLow);
  EXPECT_EQ(RowStatusBadge(u).text, "[ACTIVE]");
  // The flags accumulate on the same record, so these steps also check precedence: 2FA replaces
  // active, and disabled wins although totp_required is still set.
  u.totp_required = true;
  EXPECT_EQ(RowStatusBadge(u).text, "[2FA]");
  u.disabled_at = Time::Now();
  EXPECT_EQ(RowStatusBadge(u).text, "[DISABLED]");
  EXPECT_EQ(RowStatusBadge(u).importance, ui::Importance::kDanger);
}

// The clock digits are never shifted to the local zone; only the suffix depends on it. TZ is
// pinned to Berlin because an offset that Berlin uses at that moment is printed by name: +02:00 is
// CEST in July, but in January Berlin is at +01:00, so the same offset stays "+0200".
TEST(AdminUsersList, TimesKeepTheirOwnZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may overwrite the storage getenv returned. After that, old serves
  // only to tell whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // The C library takes up a changed TZ on tzset, so it is called after setting the variable and
  // again after restoring it.
  tzset();
  // These are EXPECT and not ASSERT because a failed ASSERT would return early and leave the
  // Berlin zone in place for later tests.
  EXPECT_EQ(FormatAccountTime(*Time::ParseRfc3339("2024-03-01T08:09:10Z")), "2024-03-01 08:09:10 UTC");
  EXPECT_EQ(FormatAccountTime(*Time::ParseRfc3339("2024-07-01T08:09:10+02:00")), "2024-07-01 08:09:10 CEST");
  EXPECT_EQ(FormatAccountTime(*Time::ParseRfc3339("2024-01-01T08:09:10+02:00")), "2024-01-01 08:09:10 +0200");
  EXPECT_EQ(FormatAccountTime(*Time::ParseRfc3339("2024-01-01T08:09:10-03:30")), "2024-01-01 08:09:10 -0330");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(AdminUsersView, SetUsersKeepsOrClearsTheSelection) {
  // No window is needed, as nothing in this test opens a dialog.
  auto view = NewAdminUsersView({}, nullptr);
  view->SetUsers({User(1, "root", "Root", "admin"), User(2, "kim", "Kim", "user")});
  view->SelectUser(2);
  ASSERT_TRUE(view->Selected());
  EXPECT_EQ(view->Selected()->display_name, "Kim");

  // Searching never touches the selection, even when it hides the account.
  view->SetSearch("root");
  EXPECT_EQ(view->FilteredUsers().size(), 1u);
  EXPECT_EQ(view->Selected()->id, 2);
  view->SelectUser(2);  // not shown: nothing changes
  EXPECT_EQ(view->Selected()->id, 2);

  // Same id, new values: the fresh copy; the stored search still applies.
  types::UserDTO changed = User(2, "kim", "Kim Lee", "admin");
  // "root" is still the search, so accounts 1 and 3 ("rooty") match and the list has 2 entries,
  // while the selected account 2 stays hidden.
  view->SetUsers({User(1, "root", "Root", "admin"), changed, User(3, "rooty", "R", "user")});
  EXPECT_EQ(view->Selected()->display_name, "Kim Lee");
  EXPECT_EQ(view->FilteredUsers().size(), 2u);

  // Account 2 is missing from the new list, so there is no fresh copy to show and the selection
  // ends.
  view->SetUsers({User(1, "root", "Root", "admin")});
  EXPECT_FALSE(view->Selected());
}

// Records what each callback got and answers with the error it is given.
struct Recorder {
  // A default Error means success, so the callbacks report success until a test assigns a failure.
  Error answer;
  std::vector<std::string> calls;
  // The callbacks capture this, so the Recorder must stay in place and outlive the view that holds
  // them. The tests declare it before the view, which makes it the last of the two to be
  // destroyed.
  AdminUsersCallbacks Callbacks() {
    AdminUsersCallbacks cb;
    cb.OnCreateUser = [this](const types::CreateUserRequest& r) {
      calls.push_back("create " + r.username + " " + r.display_name + " " + r.role + " " + r.password);
      return answer;
    };
    // The two flags are logged side by side without a blank, disabled first: "update 42 Kim Lee
    // user 11" means both are set.
    cb.OnUpdateUser = [this](int64_t id, const std::string& name, const types::UserRole& role, bool disabled,
                             bool totp) {
      calls.push_back("update " + std::to_string(id) + " " + name + " " + role + " " + std::to_string(disabled) +
                      std::to_string(totp));
      return answer;
    };
    cb.OnResetPassword = [this](int64_t id, const std::string& pw, bool must) {
      calls.push_back("password " + std::to_string(id) + " " + pw + " " + std::to_string(must));
      return answer;
    };
    cb.OnReset2FA = [this](int64_t id) {
      calls.push_back("2fa " + std::to_string(id));
      return answer;
    };
    cb.OnRevokeSessions = [this](int64_t id) {
      calls.push_back("revoke " + std::to_string(id));
      return answer;
    };
    cb.OnDeleteUser = [this](int64_t id) {
      calls.push_back("delete " + std::to_string(id));
      return answer;
    };
    cb.OnRefresh = [this] { calls.push_back("refresh"); };
    return cb;
  }
};

TEST(AdminUsersView, ActionsReportSuccessAndErrors) {
  auto window = ui::Window::Headless();
  Recorder rec;
  auto view = NewAdminUsersView(rec.Callbacks(), window.get());
  const types::UserDTO kim = User(42, "kim", "Kim Lee", "user");
  view->SetUsers({kim});
  view->SelectUser(42);

  // Create: a failed check keeps the dialog open with its input and calls nothing.
  view->CreateUserClicked();
  auto create = Top<CreateUserDialog>(window.get());
  ASSERT_NE(create, nullptr);
  create->form.username = " operator1 ";
  create->form.password = "short";
  EXPECT_FALSE(create->Submit());
  EXPECT_EQ(create->error_line, "⚠️ Password must be at least 12 characters.");
  EXPECT_FALSE(create->IsHidden());
  EXPECT_TRUE(rec.calls.empty());
  create->form.password = "long enough pw";
  EXPECT_TRUE(create->Submit());
  EXPECT_TRUE(create->IsHidden());
  ASSERT_EQ(rec.calls.size(), 1u);
  // The request carries the checked values: the username is trimmed, the empty display name has
  // become the username, and the role comes from the form's default.
  EXPECT_EQ(rec.calls[0], "create operator1 operator1 user long enough pw");
  auto info = Top<MessageDialog>(window.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Title(), "User Created");
  EXPECT_EQ(info->message(), "User account 'operator1' created successfully.");
  // Dismissed so that no visible leftover can be taken for the dialog of the next step.
  info->Answer(true);

  // Each action on the account the pane showed, with its success texts.
  struct Case {
    AdminUserAction action;
    std::string call, title, message;
  } cases[] = {
      {AdminUserAction::kEdit, "update 42 Kim Lee user 11", "User Updated", "User 'kim' updated successfully."},
      {AdminUserAction::kResetPassword, "password 42 twelve-bytes 1", "Password Reset",
       "Password for 'kim' has been reset successfully."},
      {AdminUserAction::kReset2FA, "2fa 42", "2FA Reset", "Two-Factor Authentication for 'kim' has been cleared."},
      {AdminUserAction::kRevokeSessions, "revoke 42", "Sessions Revoked",
       "All active sessions for 'kim' have been terminated."},
      {AdminUserAction::kDelete, "delete 42", "User Deleted", "User account 'kim' has been removed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // Cleared for each action, so the count of 1 below proves that this action made exactly one
    // call.
    rec.calls.clear();
    view->ActionClicked(c.action, kim);
    // The dialog that opened picks the branch: editing and password reset have their own forms,
    // and the other three actions share the confirmation dialog.
    if (auto edit = Top<EditUserDialog>(window.get())) {
      EXPECT_EQ(edit->Title(), "Edit User: kim");
      edit->form.status = "Disabled";
      edit->form.totp_required = true;
      EXPECT_TRUE(edit->Submit());
    } else if (auto reset = Top<ResetPasswordDialog>(window.get())) {
      // The form's must-change flag is left alone, so the trailing 1 in the expected call also
      // shows that it is on by default.
      reset->form.password = reset->form.confirmation = "twelve-bytes";
      EXPECT_TRUE(reset->Submit());
    } else {
      auto confirm = Top<AdminUsersConfirmDialog>(window.get());
      ASSERT_NE(confirm, nullptr);
      confirm->Answer(true);
    }
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], c.call);
    auto done = Top<MessageDialog>(window.get());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->Title(), c.title);
    EXPECT_EQ(done->message(), c.message);
    done->Answer(true);
  }

  // A failing request: the error dialog with the shell's text; the view's
  // list and selection stay as they were.
  rec.calls.clear();
  // Wrapping puts the context and ": " in front of the cause, which gives the full text expected
  // below.
  rec.answer = Error::Wrap("deleting user 42", Error::New("forbidden: cannot delete yourself"));
  view->ActionClicked(AdminUserAction::kDelete, kim);
  Top<AdminUsersConfirmDialog>(window.get())->Answer(true);
  auto err = Top<ErrorDialog>(window.get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->content().message, "deleting user 42: forbidden: cannot delete yourself");
  EXPECT_EQ(Top<MessageDialog>(window.get()), nullptr);
  // The delete in the loop above succeeded, and account 42 is still listed. The view does not edit
  // its own list after an action; new contents arrive through SetUsers.
  EXPECT_EQ(view->FilteredUsers().size(), 1u);
  EXPECT_EQ(view->Selected()->id, 42);

  view->RefreshClicked();
  EXPECT_EQ(rec.calls.back(), "refresh");
}

TEST(AdminUsersView, DismissingOrNoCallbackCallsAndShowsNothing) {
  auto window = ui::Window::Headless();
  Recorder rec;
  auto view = NewAdminUsersView(rec.Callbacks(), window.get());
  const types::UserDTO kim = User(42, "kim", "Kim Lee", "user");

  // SetUsers was not called, so the dialog must be built from the account passed in and not from
  // the view's list or selection.
  view->ActionClicked(AdminUserAction::kRevokeSessions, kim);
  auto confirm = Top<AdminUsersConfirmDialog>(window.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->Title(), "Revoke User Sessions");
  EXPECT_EQ(confirm->confirm_label(), "Revoke All Sessions");
  EXPECT_EQ(confirm->text(),
            "Are you sure you want to terminate all active sessions for 'Kim Lee' (@kim)?\n\n"
            "The user will be disconnected and required to authenticate again.");
  // A refusal runs no callback and opens no result dialog either.
  confirm->Answer(false);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(OpenDialogs(window.get()), 0u);

  // With empty callbacks the confirmation still opens, but confirming it must neither crash nor
  // report a success that did not happen.
  auto bare = NewAdminUsersView({}, window.get());
  bare->ActionClicked(AdminUserAction::kDelete, kim);
  Top<AdminUsersConfirmDialog>(window.get())->Answer(true);
  EXPECT_EQ(OpenDialogs(window.get()), 0u);

  // Without a window nothing opens at all.
  auto orphan = NewAdminUsersView(rec.Callbacks(), nullptr);
  orphan->CreateUserClicked();
  orphan->ActionClicked(AdminUserAction::kEdit, kim);
  EXPECT_TRUE(rec.calls.empty());
}

// The view and its dialogs drawn in a real ImGui frame: ImGui's own checks
// catch unbalanced Begin/End and id clashes.
TEST(AdminUsersView, DrawsListDetailAndDialogs) {
  // ImGui needs a current context to draw, so this is created before anything else and destroyed
  // last.
  ui::HeadlessContext ctx;
  auto window = ui::Window::Headless();
  auto view = NewAdminUsersView({}, window.get());
  // The window takes a Screen as content, so this adapter passes the drawing on to the view.
  struct Host : ui::Screen {
    std::shared_ptr<View> v;
    void Draw() override { v->Draw(); }
  };
  auto host = std::make_shared<Host>();
  host->v = view;
  window->SetContent(host);
  ctx.Frame([&] { window->DrawFrame(); });  // placeholder, empty list
  types::UserDTO root = User(1, "root", "Root", "admin");
  // A disabled account that is also selected takes the drawing through the disabled state in both
  // the list and the detail pane.
  root.disabled_at = Time::Now();
  view->SetUsers({root, User(2, "kim", "Kim", "user")});
  view->SelectUser(1);
  view->CreateUserClicked();
  view->ActionClicked(AdminUserAction::kResetPassword, root);
  view->ActionClicked(AdminUserAction::kDelete, root);
  // More than one frame, as ImGui settles the size and position of new windows over several.
  for (int i = 0; i < 3; ++i) ctx.Frame([&] { window->DrawFrame(); });
  // Create, password reset and delete confirmation: drawing alone must not close any of them.
  EXPECT_EQ(OpenDialogs(window.get()), 3u);
}

}  // namespace
}  // namespace ostrel::views
