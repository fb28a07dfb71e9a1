// The notification providers tab (administrators only; the shell decides)
// and the add-provider dialog. The list holds built-in sample entries made
// when the view is built; nothing is fetched and no action changes it, not
// even a provider saved through the dialog.
// Thread-safe: the entries sit behind the view's lock.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/ui/dialogs.h"
#include "client/ui/window.h"
#include "client/views/callbacks.h"
#include "client/views/incidents_view_kit.h"

namespace ostrel::views {

struct NotificationChannelItem {
  int64_t id = 0;  // 0 for a provider just entered in the dialog
  std::string name;
  std::string type;  // one of kNotificationProviderTypes
  bool is_default = false;
};

inline constexpr std::array<std::string_view, 6> kNotificationProviderTypes = {"webhook",  "discord", "slack",
                                                                               "telegram", "smtp",    "gotify"};

struct NotificationChannelRow {
  std::string name;   // "Name" or "Name (Default)"
  std::string badge;  // "[WEBHOOK]"
};

NotificationChannelRow MakeNotificationChannelRow(const NotificationChannelItem& item);

std::vector<NotificationChannelItem> SampleNotificationChannels();

// The add-provider dialog's checks in order: the first failure's message,
// or an empty text. The target is only checked, never kept.
std::string CheckNotificationProvider(std::string_view name, std::string_view type, std::string_view target);

// The line under the tab's title: the entries below are built in.
inline constexpr char kNotificationsSampleNote[] =
    "Sample entries: this server offers no list of notification providers.";

class AdminNotificationsView : public SampleListView<NotificationChannelItem, AdminNotificationsCallbacks> {
 public:
  AdminNotificationsView(AdminNotificationsCallbacks cb, std::vector<NotificationChannelItem> channels);

  void Draw() override;

  std::vector<NotificationChannelItem> Channels() const { return Items(); }
};

std::shared_ptr<AdminNotificationsView> NewAdminNotificationsView(AdminNotificationsCallbacks cb);

// "Add Notification Provider": the inputs are public so tests type as a
// user would.
class AddNotificationProviderDialog : public ui::Dialog {
 public:
  struct Input {
    std::string name;
    size_t type = 0;  // index into kNotificationProviderTypes
    std::string target;
    bool is_default = false;
  };
  explicit AddNotificationProviderDialog(std::function<void(const NotificationChannelItem&)> on_submit)
      : on_submit_(std::move(on_submit)) {}
  std::string Title() const override { return "Add Notification Provider"; }
  ImVec2 Size() const override { return ImVec2(480, 360); }
  void DrawContent(ui::DialogFrame& frame) override;

  Input& input() { return input_; }
  const std::string& error() const { return error_; }
  const std::string& target_hint() const { return target_hint_; }
  // The user picks another type: the target's hint follows it.
  void SelectType(size_t index);
  // "Save Provider": on a failed check sets the error line and stays open;
  // otherwise hides the dialog, then submits. Returns success.
  bool Save();

 private:
  // Runs the checks; on success the call to make once the dialog is closed.
  std::function<void()> Check();
  const std::function<void(const NotificationChannelItem&)> on_submit_;
  Input input_;
  std::string error_;
  std::string target_hint_ = "https://hooks.example.com/services/...";
};

// Does nothing without a window; returns at once. on_submit may be empty.
void ShowAddNotificationProviderModal(ui::Window* parent,
                                      std::function<void(const NotificationChannelItem&)> on_submit);

}  // namespace ostrel::views
