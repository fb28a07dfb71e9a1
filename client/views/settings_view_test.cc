/*
 * Checks the settings view through its public methods, with recording callbacks in place of the
 * shell and headless windows where dialogs matter. Most tests follow one pattern: build a view,
 * clear the calls its constructor made, act, then compare the recorded calls and the view's own
 * state. The last test alone runs Draw, inside a headless ImGui context.
 */
#include "client/views/settings_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/internal/prefs/store.h"
#include "client/ui/headless.h"
#include "client/views/message_dialogs.h"

namespace ostrel::views {
namespace {

// Writes each callback down as one line of text, so a single vector comparison checks which
// callbacks ran, with what values, how often and in what order.
struct Recorder {
  std::vector<std::string> calls;
  // The lambdas capture this, so the Recorder must outlive the view and stay at its address; the
  // tests declare it before the view. OnOpenDownloads is left unset.
  SettingsCallbacks Callbacks(bool dark, bool compact, std::string zone) {
    SettingsCallbacks cb;
    cb.OnThemeChange = [this](bool d) { calls.push_back(std::string("theme ") + (d ? "dark" : "light")); };
    cb.OnDensityChange = [this](bool c) { calls.push_back(std::string("density ") + (c ? "compact" : "standard")); };
    cb.OnTimezoneChange = [this](const std::string& z) { calls.push_back("zone " + z); };
    cb.OnChangePassword = [this](const std::string& cur, const std::string& next) {
      calls.push_back("password " + cur + " " + next);
    };
    cb.OnEnrollTOTP = [this] { calls.push_back("totp"); };
    cb.OnCheckUpdate = [this] { calls.push_back("check"); };
    cb.InitialThemeDark = dark;
    cb.InitialDensityCompact = compact;
    cb.InitialTimezone = std::move(zone);
    return cb;
  }
};

// Each row gives the three initial values, then the indexes expected and the calls expected from
// construction alone.
TEST(SettingsView, InitialChoicesRunTheirCallbacksOnceInOrder) {
  struct Case {
    bool dark, compact;
    std::string zone;
    int theme, density, zone_index;
    std::vector<std::string> calls;
  };
  // The first and third rows differ only in the zone: with none the theme falls to dark, with
  // "UTC" the same false means light. The second row shows that compact density has that effect
  // too.
  const std::vector<Case> cases = {
      {false, false, "", 0, 0, 1, {"theme dark", "density standard", "zone Local Browser/System"}},
      {false, true, "", 1, 1, 1, {"theme light", "density compact", "zone Local Browser/System"}},
      {false, false, "UTC", 1, 0, 0, {"theme light", "density standard", "zone UTC"}},
      {true, true, "Asia/Tokyo", 0, 1, 4, {"theme dark", "density compact", "zone Asia/Tokyo"}},
      // A zone that is not offered selects nothing and reports nothing.
      {true, false, "Mars/Olympus", 0, 0, -1, {"theme dark", "density standard"}},
  };
  for (const auto& c : cases) {
    // Names the zone in a failure message, as the loop shares its assertions among the rows.
    SCOPED_TRACE(c.zone);
    Recorder rec;
    auto view = NewSettingsView(nullptr, std::nullopt, rec.Callbacks(c.dark, c.compact, c.zone));
    // Equality of the whole vector also fails on a repeated or reordered call.
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(view->theme(), c.theme);
    EXPECT_EQ(view->density(), c.density);
    EXPECT_EQ(view->zone(), c.zone_index);
  }
}

TEST(SettingsView, ChoicesGoToTheShellAtOnce) {
  Recorder rec;
  auto view = NewSettingsView(nullptr, std::nullopt, rec.Callbacks(true, false, "UTC"));
  // Drops the three calls from construction, so that only the picks below are compared.
  rec.calls.clear();
  view->SelectTheme(1);
  view->SelectDensity(1);
  view->SelectZone(3);
  // The list has five zones, so index 9 is refused: no call is recorded and zone() stays at 3.
  view->SelectZone(9);  // not a choice
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"theme light", "density compact", "zone Europe/London"}));
  EXPECT_EQ(view->zone(), 3);
}

// The table covers the pure check; the second half runs the same rules through the view and its
// callback.
TEST(SettingsView, PasswordChecksInOrderAndNoSuccessClaimed) {
  struct Case {
    std::string current, replacement, want;
  } cases[] = {
      {"", "x", "⚠️ Current password cannot be empty."},
      {"", "long enough password", "⚠️ Current password cannot be empty."},
      {"old", "elevenchars", "⚠️ New password must be at least 12 characters."},
      {"old", "ääääää", ""},  // six two-byte letters are 12 bytes
      {"same-password-12", "same-password-12", "⚠️ New password must be different from current password."},
      {"old", "new-password-12", ""},
  };
  for (const auto& c : cases) {
    // The replacement is printed on failure because it tells the rows apart where the current
    // password repeats.
    EXPECT_EQ(CheckPasswordChange(c.current, c.replacement), c.want) << c.replacement;
  }

  // A real window is given so that a success dialog, if the view raised one, would show up in its
  // dialogs.
  auto window = ui::Window::Headless();
  Recorder rec;
  auto view = NewSettingsView(window.get(), std::nullopt, rec.Callbacks(true, false, ""));
  rec.calls.clear();
  // Five bytes fail the length rule, so the click must set the error and stop before the callback.
  view->SetPasswordInputs("old", "short");
  view->ChangePasswordClicked();
  EXPECT_EQ(view->PasswordError(), "⚠️ New password must be at least 12 characters.");
  EXPECT_TRUE(rec.calls.empty());
  // The same view is used again, which shows that a passing attempt clears the earlier error.
  view->SetPasswordInputs("old", "new-password-12");
  view->ChangePasswordClicked();
  EXPECT_EQ(view->PasswordError(), "");
  view->SetupTotpClicked();
  // One password call in total: the refused attempt left no trace, and both entries arrive in the
  // order current, new.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"password old new-password-12", "totp"}));
  // The view itself tells of no success: what happened is the shell's to say.
  EXPECT_TRUE(window->dialogs().Empty());
}

// Keeps the copied text in a public field, so the tests need no system clipboard.
class FakeClipboard : public ui::Clipboard {
 public:
  void SetText(const std::string& t) override { text = t; }
  std::string GetText() override { return text; }
  std::string text;
};

// Follows a topic from the store to the card's settings, then to the copied link and the dialog
// that confirms it.
TEST(SettingsView, PushCardShowsTheStoredTopicAndCopiesItsLink) {
  auto window = ui::Window::Headless();
  auto view = NewSettingsView(window.get(), std::nullopt, {});
  // Before SetPushSettings the view holds what loading without a store gives.
  EXPECT_EQ(view->push().topic, prefs::LoadPushSettings(nullptr).topic);

  // The store as the shell keeps it (in memory here: an empty path).
  auto store = prefs::Store::Open("");
  // Update's result converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(store->Update(
      [](prefs::Store::Editor& e) { e.SetString(prefs::kKeyPushTopic, "os_ntfy_sec_00112233445566778899aabb"); }));
  view->SetPushSettings(prefs::LoadPushSettings(store.get()));
  EXPECT_EQ(view->push().topic, "os_ntfy_sec_00112233445566778899aabb");

  FakeClipboard clip;
  view->CopyLinkClicked(&clip);
  // The link is the base address, a slash and the topic just stored, so a view still holding the
  // default topic would fail here.
  EXPECT_EQ(clip.text, std::string(prefs::kDefaultPushBaseUrl) + "/os_ntfy_sec_00112233445566778899aabb");
  auto stack = window->dialogs().Stack();
  ASSERT_EQ(stack.size(), 1u);
  // The stack holds dialogs by a base type; the cast proves the kind and gives access to
  // message().
  auto info = std::dynamic_pointer_cast<MessageDialog>(stack[0]);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Title(), "Copied");
  EXPECT_EQ(info->message(), "ntfy subscription link copied to clipboard!");

  // Without a window the button does nothing.
  FakeClipboard other;
  NewSettingsView(nullptr, std::nullopt, {})->CopyLinkClicked(&other);
  EXPECT_EQ(other.text, "");
}

TEST(SettingsView, DownloadsUseTheCallbackElseThePage) {
  auto window = ui::Window::Headless();
  std::vector<std::string> opened;
  // Records the address and returns an empty Error instead of starting a browser. All three views
  // below share it, and so share the opened list.
  auto opener = [&](std::string_view url) {
    opened.emplace_back(url);
    return Error();
  };
  int called = 0;
  SettingsCallbacks cb;
  cb.OnOpenDownloads = [&] { ++called; };
  auto with_callback = NewSettingsView(window.get(), std::nullopt, cb);
  // The opener and a good page are set as well, so an empty list proves that the callback replaced
  // the fallback and did not merely run beside it.
  with_callback->SetUrlOpener(opener);
  with_callback->SetDownloadsPage("https://downloads.example/downloads.html");
  with_callback->OpenDownloadsClicked();
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(opened.empty());

  auto fallback = NewSettingsView(window.get(), std::nullopt, {});
  fallback->SetUrlOpener(opener);
  // Text that is no address must be dropped before it reaches the opener.
  fallback->SetDownloadsPage("not an address");
  fallback->OpenDownloadsClicked();
  EXPECT_TRUE(opened.empty());
  // The same view with a good page opens it, so the refusal above was due to the address alone.
  fallback->SetDownloadsPage("https://downloads.example/downloads.html");
  fallback->OpenDownloadsClicked();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://downloads.example/downloads.html"}));

  auto no_window = NewSettingsView(nullptr, std::nullopt, {});
  no_window->SetUrlOpener(opener);
  no_window->SetDownloadsPage("https://downloads.example/downloads.html");
  no_window->OpenDownloadsClicked();
  // Still the one entry from the fallback view: without a window nothing was added.
  EXPECT_EQ(opened.size(), 1u);
}

// Without a user the name and the role both read "user" and the second factor reads as disabled;
// with one, all three come from the record.
TEST(SettingsView, ProfileWithAndWithoutUser) {
  auto anonymous = NewSettingsView(nullptr, std::nullopt, {});
  EXPECT_EQ(anonymous->ProfileUsername(), "user");
  EXPECT_EQ(anonymous->ProfileRole(), "user");
  EXPECT_EQ(anonymous->TotpStatus(), "Disabled");
  types::UserDTO u;
  u.username = "kim";
  u.role = "admin";
  u.totp_required = true;
  auto view = NewSettingsView(nullptr, u, {});
  EXPECT_EQ(view->ProfileUsername(), "kim");
  EXPECT_EQ(view->ProfileRole(), "admin");
  EXPECT_EQ(view->TotpStatus(), "Enabled");
}

TEST(SettingsView, Draws) {
  // Set up before any ImGui call, since those need a current context.
  ui::HeadlessContext ctx;
  auto window = ui::Window::Headless();
  auto view = NewSettingsView(window.get(), std::nullopt, {});
  // Two frames, so that Draw also runs on state ImGui kept from the first. Nothing is clicked, and
  // no result is compared: the test is that drawing completes.
  for (int i = 0; i < 2; ++i)
    ctx.Frame([&] {
      ImGui::Begin("host");
      view->Draw();
      ImGui::End();
    });
}

}  // namespace
}  // namespace ostrel::views
