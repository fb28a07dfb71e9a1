// The views, widgets and view callbacks of one signed-in session, built anew
// at every sign-in. The admin views exist for role "admin" only.
#pragma once

#include <memory>

#include "client/gui/session.h"
#include "client/gui/shell_screen.h"
#include "client/views/callbacks.h"

namespace ostrel::views {
class AdminAuditView;
class AdminNotificationsView;
class AdminUsersView;
class DashboardView;
class IncidentsView;
class MaintenanceView;
class MonitorDetailView;
class SettingsView;
class StatusPageView;
}  // namespace ostrel::views

namespace ostrel::widgets {
class HeartbeatStripWidget;
class LatencyChartWidget;
class QRCodeWidget;
}  // namespace ostrel::widgets

namespace ostrel::gui {

class Shell;

struct ShellViews {
  std::shared_ptr<ShellScreen> screen;
  std::shared_ptr<views::DashboardView> dashboard;
  std::shared_ptr<views::MonitorDetailView> detail;
  std::shared_ptr<widgets::HeartbeatStripWidget> hb_widget;
  std::shared_ptr<widgets::LatencyChartWidget> chart_widget;
  std::shared_ptr<widgets::QRCodeWidget> qr_widget;
  std::shared_ptr<views::IncidentsView> incidents;
  std::shared_ptr<views::MaintenanceView> maintenance;
  std::shared_ptr<views::SettingsView> settings;
  std::shared_ptr<views::StatusPageView> status_pages;
  std::shared_ptr<views::AdminUsersView> admin_users;  // role "admin" only, as the two below
  std::shared_ptr<views::AdminNotificationsView> admin_notifications;
  std::shared_ptr<views::AdminAuditView> admin_audit;
  views::MonitorDetailCallbacks detail_cb;
  views::DashboardCallbacks dashboard_cb;
  views::IncidentsCallbacks incidents_cb;
  views::MaintenanceCallbacks maintenance_cb;
  views::SettingsCallbacks settings_cb;
  views::AdminUsersCallbacks users_cb;
  views::AdminNotificationsCallbacks notifications_cb;
  views::AdminAuditCallbacks audit_cb;
};

// Builds every view of session s with its callbacks wired to shell, the
// tabs the user's role may see and the screen holding them.
std::shared_ptr<ShellViews> BuildShellViews(Shell& shell, const Session& s);

}  // namespace ostrel::gui
