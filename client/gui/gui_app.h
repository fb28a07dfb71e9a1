// The window session: one per process. It opens the main window in the saved
// geometry and theme, brings the user through sign-in (and the second factor
// when the server asks for one) and then hands the session to the shell.
//
// The loop runs on the main thread. Sign-in and second-factor requests run as
// tasks of the session's TaskGroup and change screens and dialogs through
// their thread-safe models; mu_ guards the session fields only and is never
// held across a request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/gui/live_events.h"
#include "client/gui/shell_screen.h"
#include "client/internal/prefs/prefs.h"
#include "client/ui/tasks.h"
#include "client/ui/window.h"
#include "client/views/callbacks.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/types/records.h"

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

inline constexpr char kWindowTitle[] = "Ostrel - Self-Hosted Monitoring";

// What the actions that make no request say instead of claiming an effect.
std::string PauseUnavailableText(const types::MonitorDTO& m);
std::string AckUnavailableText(const types::MonitorDTO& m);
inline constexpr char kAckAllSamplesText[] =
    "This tab lists built-in sample entries only: no request was sent and no incident on the server was "
    "acknowledged.";

class GUIApp {
 public:
  // UI thread: opens the window and the preference store of this user.
  static Result<std::unique_ptr<GUIApp>> NewGUIApp();
  // Over a given window and store (tests pass a headless window). Sizes the
  // window from the store, applies the saved theme and saves the geometry
  // when the window closes.
  GUIApp(std::unique_ptr<ui::Window> window, std::unique_ptr<prefs::Store> store);
  ~GUIApp();  // stops and joins every task
  GUIApp(const GUIApp&) = delete;
  GUIApp& operator=(const GUIApp&) = delete;

  // UI thread: shows the first screen (empty server or user take the saved
  // ones), runs the loop and returns once the window has closed and every
  // task has ended.
  void RunGUI(std::string server, std::string user, std::string password);
  // The first screen alone, without running the loop.
  void ShowFirstScreen(std::string server, std::string user, std::string password);

  // Any thread.
  void ShowLoadingScreen(const std::string& message);
  void ShowLoginScreen(const std::string& server, const std::string& user, const std::string& error);
  // Task: signs in. A server asking for a second factor opens the code
  // dialog and counts as no error; success stores the session, saves the
  // server and user name (never the password) and loads the shell.
  Error PerformLogin(const Context& ctx, const std::string& server, const std::string& user,
                     const std::string& password);
  void PromptTOTP(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user);
  // Stores a completed sign-in and moves on to the shell.
  void CompleteSignIn(std::shared_ptr<sdk::Client> client, const std::string& server, const std::string& user,
                      const std::optional<types::UserDTO>& signed_in);
  // The signed-in main window; see shell.cc. Builds every view for the
  // stored session, shows it, fetches the monitor list on the calling task,
  // then starts the user-list fetch, the event stream and a silent update
  // check. Every sign-in builds everything anew.
  void LoadShell();
  // UI thread: the monitor form over the window; its save creates a monitor.
  void ShowMonitorForm(std::optional<types::MonitorDTO> monitor);

  // Why a monitor list is fetched: a user's refresh (or a new selection)
  // reads a selected device at once, other fetches at most every 30 s.
  enum class FetchCause { kUser, kFollowUp, kLive };
  // Reloads the monitor list on the calling thread (at most about 5 s).
  void FetchMonitors(FetchCause cause = FetchCause::kUser);
  // Asks for a list fetch on a background task; bursts are coalesced.
  void RequestMonitorFetch() { live_fetches_.Request(); }
  // Starts a task that reloads the users view (administrators only).
  void FetchUsers();
  // Stops the running event stream, if any, and starts a new one.
  void StartEventStream();
  // Starts a task asking the update site for a newer client; silent mode
  // only speaks up when there is one.
  void CheckForUpdates(bool manual);
  // One live message, on the stream's task.
  void HandleLiveMessage(std::string_view message);
  // UI thread: back to the sign-in screen; no request is sent.
  void SignOut();

  // Test hooks, set before signing in.
  struct ShellOptions {
    std::string update_base_url;  // empty: the updater's default site
    std::chrono::milliseconds stream_retry{3000};
    std::function<Error(std::string_view url)> open_url;  // empty: the system browser
  };
  void SetShellOptions(ShellOptions options);

  // The views, widgets and callbacks of one signed-in session.
  struct Shell {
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
  // The current session's shell, or null before the first LoadShell.
  std::shared_ptr<const Shell> CurrentShell() const;
  std::vector<types::MonitorDTO> Monitors() const;
  std::optional<types::MonitorDTO> Selected() const;

  struct Session {
    std::string server_url;
    std::shared_ptr<sdk::Client> client;
    std::optional<types::UserDTO> user;
  };
  Session CurrentSession() const;

  ui::Window* window() { return window_.get(); }
  prefs::Store* store() { return store_.get(); }
  ui::TaskGroup& tasks() { return tasks_; }

 private:
  std::shared_ptr<Shell> BuildShell(const Session& s);
  void FillCallbacks(const std::shared_ptr<Shell>& shell);
  void SelectMonitor(const types::MonitorDTO& monitor);
  // Reads a device's telemetry on a task, shown only while it stays selected.
  void ReadDeviceInfo(const types::MonitorDTO& monitor, bool forced);
  void ShowCheckResult(const Shell& shell, const types::MonitorDTO& monitor, const types::CheckResultDTO& r);
  void ShowRebootResult(const Shell& shell, const types::MonitorDTO& monitor, const types::DeviceActionResponse& r);
  // The session's client, or null after Sign Out.
  std::shared_ptr<sdk::Client> ClientOrNull() const;
  // Runs a users request on the calling thread and reloads the users.
  Error RunUserRequest(const std::function<Error(sdk::Client&, const Context&)>& request);
  Error OpenAddress(std::string_view url) const;

  const std::unique_ptr<ui::Window> window_;
  const std::unique_ptr<prefs::Store> store_;

  mutable std::mutex mu_;  // guards the session fields below; never held across I/O
  std::string server_url_;
  std::shared_ptr<sdk::Client> client_;
  std::optional<types::UserDTO> user_;
  std::vector<types::MonitorDTO> monitors_;
  std::optional<types::MonitorDTO> selected_;
  std::optional<Context> cancel_stream_;  // the event stream's context
  std::shared_ptr<Shell> shell_;
  ShellOptions options_;

  DeviceReadThrottle device_reads_;
  FetchCoalescer live_fetches_{
      [this] { FetchMonitors(FetchCause::kLive); },
      [this](std::function<void()> fn) { return tasks_.Start([fn = std::move(fn)](const Context&) { fn(); }); }};

  ui::TaskGroup tasks_;  // last member: joined first, before the fields tasks use
};

}  // namespace ostrel::gui
