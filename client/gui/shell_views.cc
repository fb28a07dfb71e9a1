/*
 * Assembles what the signed-in shell shows for one session, all of it hung on a single ShellViews
 * object. BuildShellViews wires the callbacks first, then creates the views that receive them,
 * then the tab list and at last the screen that takes the tabs. That order matters: a view built
 * before its callbacks are assigned would be given default-constructed ones. The user's role goes
 * to several of the views and decides whether the administrator's tabs are added.
 */
#include "client/gui/shell_views.h"

#include <string>
#include <utility>
#include <vector>

#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/internal/prefs/push.h"
#include "client/views/admin_audit_view.h"
#include "client/views/admin_notifications_view.h"
#include "client/views/admin_users_view.h"
#include "client/views/dashboard_view.h"
#include "client/views/incidents_view.h"
#include "client/views/maintenance_view.h"
#include "client/views/monitor_detail_view.h"
#include "client/views/settings_view.h"
#include "client/views/status_page_view.h"
#include "client/widgets/heartbeat_strip.h"
#include "client/widgets/latency_chart.h"
#include "client/widgets/qr_code.h"

namespace ostrel::gui {
namespace {

constexpr int kStripBlocks = 50;
constexpr float kCodePictureSize = 180;

// Runs while the view pointers in v are still null. The detail actions alone get v itself, so they
// can use its views only when they are invoked, not while being made.
void WireActions(Shell& shell, const std::shared_ptr<ShellViews>& v) {
  v->detail_cb = MonitorDetailActions(shell, v);
  v->dashboard_cb = DashboardActions(shell);
  v->incidents_cb = IncidentsActions(shell);
  v->maintenance_cb = MaintenanceActions(shell);
  v->settings_cb = SettingsActions(shell);
  v->users_cb = UsersActions(shell);
  v->notifications_cb = NotificationsActions(shell);
  v->audit_cb = AuditActions(shell);
}

void BuildMonitorViews(ShellViews& v, const types::UserRole& role, ui::Window* win) {
  v.detail = views::NewMonitorDetailView(role, v.detail_cb);
  v.dashboard = views::NewDashboardView(role, v.dashboard_cb);
  v.hb_widget = std::make_shared<widgets::HeartbeatStripWidget>(kStripBlocks);
  v.chart_widget = std::make_shared<widgets::LatencyChartWidget>();
  v.detail->SetHeartbeatWidget(v.hb_widget);
  v.detail->SetLatencyChartWidget(v.chart_widget);
  v.detail->SetWindow(win);
  // The dashboard is given the detail view, so the detail view has to be created first.
  v.dashboard->SetDetail(v.detail);
}

void BuildSettingsView(ShellViews& v, const Session& s, ui::Window* win, prefs::Store* store) {
  v.settings = views::NewSettingsView(win, s.user, v.settings_cb);
  // Loaded once, so the form and the QR picture start from the same settings.
  const prefs::PushSettings push = prefs::LoadPushSettings(store);
  v.settings->SetPushSettings(push);
  v.qr_widget = std::make_shared<widgets::QRCodeWidget>(push.SubscriptionAddress(), kCodePictureSize);
  v.settings->SetQRWidget(v.qr_widget);
}

// The tabs every user sees, then the administrator's.
std::vector<ShellTab> BuildTabs(ShellViews& v, bool admin, ui::Window* win) {
  std::vector<ShellTab> tabs = {
      {"Dashboard", "dashboard", v.dashboard},       {"Incidents", "incidents", v.incidents},
      {"Maintenance", "maintenance", v.maintenance}, {"Status Pages", "status_page", v.status_pages},
      {"Settings", "settings", v.settings},
  };
  // For other roles the three admin pointers stay null, and code reaching them through ShellViews
  // must allow for that. A plain user gets five tabs, an administrator eight.
  if (admin) {
    v.admin_users = views::NewAdminUsersView(v.users_cb, win);
    v.admin_notifications = views::NewAdminNotificationsView(v.notifications_cb);
    v.admin_audit = views::NewAdminAuditView(v.audit_cb);
    tabs.push_back({"Users (Admin)", "users", v.admin_users, "Users"});
    tabs.push_back({"Notifications (Admin)", "notifications", v.admin_notifications, "Notifications"});
    tabs.push_back({"Audit Log (Admin)", "audit", v.admin_audit, "Audit Log"});
  }
  return tabs;
}

// Falls back in steps: the display name, then the username if that is empty, then "User" for a
// session without a user.
std::string DisplayName(const Session& s) {
  if (!s.user) return "User";
  return s.user->display_name.empty() ? s.user->username : s.user->display_name;
}

}  // namespace

std::shared_ptr<ShellViews> BuildShellViews(Shell& shell, const Session& s) {
  auto v = std::make_shared<ShellViews>();
  // A session without a user counts as a plain user and so gets no admin tabs.
  const types::UserRole role = s.user ? s.user->role : types::UserRole(types::kRoleUser);
  ui::Window* win = shell.window();
  WireActions(shell, v);
  BuildMonitorViews(*v, role, win);
  v->incidents = views::NewIncidentsView(role, v->incidents_cb);
  v->maintenance = views::NewMaintenanceView(role, v->maintenance_cb);
  BuildSettingsView(*v, s, win, shell.store());
  v->status_pages = views::NewStatusPageView(win, role);
  std::vector<ShellTab> tabs = BuildTabs(*v, role == types::kRoleAdmin, win);

  // The actions go into the screen, which v owns. Capturing v itself would close a cycle and keep
  // the whole set of views alive after sign-out, hence the weak pointer. The shell is captured by
  // reference and must outlive these actions.
  std::weak_ptr<ShellViews> weak = v;
  ShellActions actions;
  actions.sign_out = [&shell] { shell.SignOut(); };
  actions.refresh = [&shell] { shell.FetchMonitors(Shell::FetchCause::kUser); };
  actions.focus_search = [weak] {
    if (auto held = weak.lock()) held->dashboard->FocusSearch();
  };
  // A user shown as "Ann" with role "admin" is titled "Ann (admin)".
  v->screen = std::make_shared<ShellScreen>(DisplayName(s) + " (" + role + ")", std::move(tabs), std::move(actions),
                                            &win->dialogs());
  return v;
}

}  // namespace ostrel::gui
