/*
 * Draws a list of sample notification channels and runs the dialog that takes in a new one. The
 * view hands its entries to the base class and turns a copy of them into rows while drawing. The
 * dialog's Save and its drawn button both go through Check, which validates the input and returns
 * the submit call to make later, or an empty function when the input is refused.
 */
#include "client/views/admin_notifications_view.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "client/ui/controls.h"
#include "client/views/view_text.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {
namespace {

// Telegram and smtp are absent, so their targets need no http prefix.
bool NeedsHttpTarget(std::string_view type) {
  return type == "webhook" || type == "discord" || type == "slack" || type == "gotify";
}

// Split at every ':' keeping empty fields, so "host:" is two parts.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    // After a trailing ':' from equals the length, where find gives npos and substr an empty part,
    // so the loop ends with that last empty field. The parts are views into s and are valid only
    // as long as its text is.
    const size_t at = s.find(':', from);
    parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

const char* TargetHintFor(std::string_view type) {
  if (type == "smtp") return "smtp.example.com:587";
  if (type == "telegram") return "Telegram Chat ID / Bot Token";
  return "https://...";
}

}  // namespace

NotificationChannelRow MakeNotificationChannelRow(const NotificationChannelItem& item) {
  return {item.name + (item.is_default ? " (Default)" : ""), "[" + UnicodeToUpper(item.type) + "]"};
}

std::vector<NotificationChannelItem> SampleNotificationChannels() {
  return {
      {1, "Primary Ops Webhook", "webhook", true},
      {2, "On-Call Telegram Group", "telegram", false},
      {3, "Incident Discord Room", "discord", false},
  };
}

std::string CheckNotificationProvider(std::string_view name, std::string_view type, std::string_view target) {
  // Trimming comes first, so a blank name counts as empty and outer spaces don't use up the length
  // limit. The limit counts UTF-8 bytes: 63 ASCII letters plus one two-byte letter make 65 and are
  // refused.
  name = TrimSpace(name);
  if (name.empty()) return "⚠️ Provider name cannot be empty.";
  if (name.size() > 64) return "⚠️ Provider name cannot exceed 64 characters.";
  target = TrimSpace(target);
  if (target.empty()) return "⚠️ Target URL, Host, or Bot Token is required.";
  if (NeedsHttpTarget(type) && !target.starts_with("http://") && !target.starts_with("https://")) {
    return "⚠️ Target URL must start with http:// or https://";
  }
  if (type == "smtp") {
    const std::vector<std::string_view> parts = SplitColons(target);
    // Only exactly two parts are read as host and port. "mail.example.com" gives one part and
    // "a:b:c" three, and both pass with no port check; "mail.example.com:" gives an empty second
    // part, which fails to parse.
    if (parts.size() == 2) {
      const Result<int64_t> port = ParseInt64(parts[1]);
      // ok() is tested first because the value may be read only after a successful parse.
      if (!port.ok() || *port < 1 || *port > 65535)
        return "⚠️ SMTP port must be a valid number between 1 and 65535.";
    }
  }
  return "";
}

AdminNotificationsView::AdminNotificationsView(AdminNotificationsCallbacks cb,
                                               std::vector<NotificationChannelItem> channels)
    : SampleListView(std::move(cb), std::move(channels)) {
  // Reads the handlers from callbacks_, since cb has already been moved into the base class.
  header_ = {
      {"Add Provider", "add", ui::Importance::kNormal, callbacks_.OnAddProvider},
      {"Refresh", "refresh", ui::Importance::kNormal, callbacks_.OnRefresh},
  };
}

void AdminNotificationsView::Draw() {
  // One copy serves the whole frame, so the row count and the indices used in the row callback
  // agree.
  const std::vector<NotificationChannelItem> items = Channels();
  const ViewButton* pressed = DrawViewHeader("Notification Providers (Admin Only)", kNotificationsSampleNote, header_);
  DrawRowList("channels", {28, 0, 120}, items.size(), [&](size_t i) {
    const NotificationChannelRow row = MakeNotificationChannelRow(items[i]);
    // The entry's id keeps ImGui identifiers of different rows apart; each push needs the PopID at
    // the row's end.
    ImGui::PushID(static_cast<int>(items[i].id));
    ImGui::TableNextColumn();
    DrawLineIcon("notifications");
    ImGui::TableNextColumn();
    ui::Label(row.name, {.bold = true});
    ImGui::TableNextColumn();
    ui::Label(row.badge, {.importance = ui::Importance::kLow, .bold = true});
    ImGui::PopID();
  });
  // The handler runs after the list is drawn, not in the middle of it. The second test matters
  // because calling an empty std::function throws.
  if (pressed != nullptr && pressed->on_press) pressed->on_press();
}

std::shared_ptr<AdminNotificationsView> NewAdminNotificationsView(AdminNotificationsCallbacks cb) {
  return std::make_shared<AdminNotificationsView>(std::move(cb), SampleNotificationChannels());
}

void AddNotificationProviderDialog::SelectType(size_t index) {
  // An index past the end leaves both the type and the hint as they were.
  if (index >= kNotificationProviderTypes.size()) return;
  input_.type = index;
  target_hint_ = TargetHintFor(kNotificationProviderTypes[index]);
}

std::function<void()> AddNotificationProviderDialog::Check() {
  // Tests and callers can write input_.type directly, so it is clamped: with six types, an index
  // of 9 is read as 5.
  const std::string_view type =
      kNotificationProviderTypes[std::min(input_.type, kNotificationProviderTypes.size() - 1)];
  // Overwritten on every check, so a success also clears the message of an earlier failure.
  error_ = CheckNotificationProvider(input_.name, type, input_.target);
  if (!error_.empty()) return {};
  // The call may run after the dialog is gone: it holds its own copies.
  NotificationChannelItem item{0, std::string(TrimSpace(input_.name)), std::string(type), input_.is_default};
  // The returned function is non-empty even when on_submit_ is empty, which is why fn is tested
  // inside: an empty result has to mean a failed check and nothing else.
  return [fn = on_submit_, item = std::move(item)] {
    if (fn) fn(item);
  };
}

bool AddNotificationProviderDialog::Save() {
  return SubmitCheckedDialog(*this, [this] { return Check(); });
}

void AddNotificationProviderDialog::DrawContent(ui::DialogFrame& frame) {
  DrawFormLabel("Channel Name");
  ImGui::InputTextWithHint("##name", "e.g. Ops Slack Channel", &input_.name);
  DrawFormLabel("Provider Type");
  // Copied into a string because ImGui wants a null-terminated text, which a string_view does not
  // promise.
  const std::string current(kNotificationProviderTypes[std::min(input_.type, kNotificationProviderTypes.size() - 1)]);
  if (ImGui::BeginCombo("##type", current.c_str())) {
    for (size_t i = 0; i < kNotificationProviderTypes.size(); ++i) {
      const std::string name(kNotificationProviderTypes[i]);
      // Only a user's pick changes the hint, never the initial selection.
      if (ImGui::Selectable(name.c_str(), i == input_.type) && i != input_.type) SelectType(i);
    }
    // Belongs inside the if: ImGui allows EndCombo only when BeginCombo returned true.
    ImGui::EndCombo();
  }
  DrawFormLabel("Target URL / Host");
  ImGui::InputTextWithHint("##target", target_hint_.c_str(), &input_.target);
  // The box's long text needs the dialog's whole width: it goes below its label.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Default");
  ImGui::Checkbox("Set as default notification channel for new monitors", &input_.is_default);
  DrawDialogErrorLine(error_);

  // Uses the same Check as Save, so a click and a test's call follow the same rules.
  DrawCheckedDialogButtons(frame, "add", "Save Provider", [this] { return Check(); });
}

void ShowAddNotificationProviderModal(ui::Window* parent,
                                      std::function<void(const NotificationChannelItem&)> on_submit) {
  if (parent == nullptr) return;
  // The dialog keeps on_submit after this function returns, so whatever it captures by reference
  // must live until the submit has run.
  parent->dialogs().Show(std::make_shared<AddNotificationProviderDialog>(std::move(on_submit)));
}

}  // namespace ostrel::views
