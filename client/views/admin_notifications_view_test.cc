/*
 * Tests the add-provider checks, the dialog built on them and the sample list. A table drives
 * CheckNotificationProvider directly; the dialog tests then set the public inputs and call
 * SelectType and Save on a headless window, so no frame is drawn. The last test compares the
 * sample channels with their row texts.
 */
#include "client/views/admin_notifications_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::views {
namespace {

// The full texts are compared, so a case also shows which check refused the input, not merely that
// one did.
constexpr char kNameEmpty[] = "⚠️ Provider name cannot be empty.";
constexpr char kNameLong[] = "⚠️ Provider name cannot exceed 64 characters.";
constexpr char kTargetEmpty[] = "⚠️ Target URL, Host, or Bot Token is required.";
constexpr char kScheme[] = "⚠️ Target URL must start with http:// or https://";
constexpr char kPort[] = "⚠️ SMTP port must be a valid number between 1 and 65535.";

TEST(AddNotificationProvider, ChecksInOrder) {
  // The longest name accepted; one more byte is refused.
  const std::string n64(64, 'n');
  // 63 ASCII bytes and one two-byte letter: 65 bytes, though 64 characters.
  const std::string n65_bytes = std::string(63, 'n') + "é";
  struct Case {
    std::string name, type, target, want;
  };
  // Several cases break two rules at once to pin the order: an empty name with an empty target
  // reports the name, and so does a 65-byte name with an empty target. The smtp cases cover both
  // ends of the port range. "+25" passes as a number, but ": 25" fails, because trimming the
  // target does not reach the space after the colon.
  const Case cases[] = {
      {"", "webhook", "", kNameEmpty},
      {"  \t ", "webhook", "x", kNameEmpty},
      {n64, "webhook", "", kTargetEmpty},
      {" " + n64 + " ", "webhook", "https://h", ""},
      {n64 + "n", "webhook", "", kNameLong},
      {n65_bytes, "webhook", "https://h", kNameLong},
      {"n", "webhook", "   ", kTargetEmpty},
      {"n", "webhook", "HTTPS://h", kScheme},
      {"n", "webhook", "ftp://h", kScheme},
      {"n", "webhook", "  http://h  ", ""},
      {"n", "discord", "h", kScheme},
      {"n", "slack", "h", kScheme},
      {"n", "gotify", "h", kScheme},
      {"n", "telegram", "123456:ABC", ""},
      {"n", "smtp", "mail.example.com", ""},
      {"n", "smtp", "mail.example.com:587", ""},
      {"n", "smtp", "mail.example.com:+25", ""},
      {"n", "smtp", "mail.example.com:65535", ""},
      {"n", "smtp", "a:b:c", ""},
      {"n", "smtp", "mail.example.com:0", kPort},
      {"n", "smtp", "mail.example.com:65536", kPort},
      {"n", "smtp", "mail.example.com:abc", kPort},
      {"n", "smtp", "mail.example.com:", kPort},
      {"n", "smtp", ":1", ""},
      {"n", "smtp", "mail.example.com: 25", kPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.type + "|" + c.target);
    EXPECT_EQ(CheckNotificationProvider(c.name, c.type, c.target), c.want);
  }
}

TEST(AddNotificationProvider, HintFollowsTheChosenType) {
  AddNotificationProviderDialog dialog({});
  // The hint before a selection differs from the one SelectType(0) gives, although the type index
  // is 0 in both cases.
  const std::string initial = dialog.target_hint();
  EXPECT_TRUE(initial.starts_with("https://")) << initial;
  EXPECT_NE(initial.find("/services/..."), std::string::npos) << initial;
  struct Case {
    size_t type;
    std::string hint;
  };
  // Indices into kNotificationProviderTypes: 4 is smtp, 3 telegram, 0 webhook and 5 gotify. One
  // dialog goes through them in turn, so webhook is checked as a real change from telegram.
  const Case cases[] = {
      {4, "smtp.example.com:587"}, {3, "Telegram Chat ID / Bot Token"}, {0, "https://..."}, {5, "https://..."}};
  for (const Case& c : cases) {
    dialog.SelectType(c.type);
    EXPECT_EQ(dialog.target_hint(), c.hint);
    EXPECT_EQ(dialog.input().type, c.type);
  }
}

TEST(AddNotificationProvider, SaveSubmitsWithoutTheTargetAndListsNothing) {
  // Without a window the callback must not run; if it did, it would fail the test.
  ShowAddNotificationProviderModal(nullptr, [](const NotificationChannelItem&) { FAIL() << "no window"; });
  auto window = ui::Window::Headless();
  std::vector<NotificationChannelItem> got;
  ShowAddNotificationProviderModal(window.get(), [&](const NotificationChannelItem& c) { got.push_back(c); });
  auto stack = window->dialogs().Stack();
  // Needed before stack[0] is read.
  ASSERT_EQ(stack.size(), 1u);
  auto dialog = std::dynamic_pointer_cast<AddNotificationProviderDialog>(stack[0]);
  ASSERT_NE(dialog, nullptr);

  dialog->input().name = " Mail ";
  // Index 4 is smtp, so the target below is split at its colon and the empty port is refused.
  dialog->SelectType(4);
  dialog->input().target = "mail.example.com:";
  EXPECT_FALSE(dialog->Save());
  EXPECT_EQ(dialog->error(), kPort);
  // A refused save leaves the dialog open and submits nothing, so the input can be corrected.
  EXPECT_FALSE(dialog->IsHidden());
  EXPECT_TRUE(got.empty());

  // Continues with the same dialog: name and type are kept from the failed attempt, and only the
  // target is corrected.
  dialog->input().target = "mail.example.com:587";
  dialog->input().is_default = true;
  EXPECT_TRUE(dialog->Save());
  EXPECT_TRUE(dialog->IsHidden());
  ASSERT_EQ(got.size(), 1u);
  // The id stays 0 for an entered provider, and the name arrives without the spaces typed around
  // it.
  EXPECT_EQ(got[0].id, 0);
  EXPECT_EQ(got[0].name, "Mail");
  EXPECT_EQ(got[0].type, "smtp");
  EXPECT_TRUE(got[0].is_default);

  int added = 0;
  auto view = NewAdminNotificationsView({.OnAddProvider = [&] { ++added; }});
  FindViewButton(view->header_buttons(), "Add Provider")->on_press();
  EXPECT_EQ(added, 1);
  // Neither the save above nor the button press adds an entry: the three samples remain.
  EXPECT_EQ(view->Channels().size(), 3u);
}

TEST(AdminNotificationsView, SampleRows) {
  // Channels() returns a copy, so the list outlives the temporary view.
  const std::vector<NotificationChannelItem> channels = NewAdminNotificationsView({})->Channels();
  // Guards the indexing of want, which has three entries.
  ASSERT_EQ(channels.size(), 3u);
  // Only the first sample is a default channel, so only its name gets the suffix.
  const std::pair<std::string, std::string> want[] = {{"Primary Ops Webhook (Default)", "[WEBHOOK]"},
                                                      {"On-Call Telegram Group", "[TELEGRAM]"},
                                                      {"Incident Discord Room", "[DISCORD]"}};
  for (size_t i = 0; i < channels.size(); ++i) {
    const NotificationChannelRow row = MakeNotificationChannelRow(channels[i]);
    EXPECT_EQ(row.name, want[i].first);
    EXPECT_EQ(row.badge, want[i].second);
  }
}

}  // namespace
}  // namespace ostrel::views
