// What each view's buttons do in the signed-in window: one function per view
// returns its callbacks, wired to the shell. Actions that make no request say
// so instead of claiming an effect.
#pragma once

#include <memory>
#include <string>

#include "client/views/callbacks.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {
struct NotificationChannelItem;
}  // namespace ostrel::views

namespace ostrel::gui {

class Shell;
struct ShellViews;

// The monitor detail view's actions. They reach the views weakly: the views
// hold these callbacks and the shell's views hold the views, so a strong
// hold would never be freed.
views::MonitorDetailCallbacks MonitorDetailActions(Shell& shell, std::weak_ptr<ShellViews> views);
views::DashboardCallbacks DashboardActions(Shell& shell);
views::IncidentsCallbacks IncidentsActions(Shell& shell);
views::MaintenanceCallbacks MaintenanceActions(Shell& shell);
// Also the settings the view starts from, read from the preference store.
views::SettingsCallbacks SettingsActions(Shell& shell);
views::AdminUsersCallbacks UsersActions(Shell& shell);
views::AdminNotificationsCallbacks NotificationsActions(Shell& shell);
views::AdminAuditCallbacks AuditActions(Shell& shell);

// What the actions that make no request say instead of claiming an effect.
std::string PauseUnavailableText(const types::MonitorDTO& m);
std::string ProviderNotSavedText(const views::NotificationChannelItem& item);
std::string MaintenanceNotSavedText(const std::string& title);
std::string AckUnavailableText(const types::MonitorDTO& m);
inline constexpr char kAckAllSamplesText[] =
    "This tab lists built-in sample entries only: no request was sent and no incident on the server was "
    "acknowledged.";

// A name as the dialogs quote it.
inline std::string Quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace ostrel::gui
