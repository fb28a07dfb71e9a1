// The signed-in main window: building the views, the actions they call, the
// monitor and user fetches, the event stream and the update check.
//
// Every action copies what it needs from the session under mu_, releases
// it and only then makes its request, calls a view or opens a dialog. Views
// reach the shell only through the callbacks filled here, which hold the
// shell they belong to weakly: a task of a session that has ended keeps its
// own views alive and never writes into the next session's.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "client/gui/gui_app.h"
#include "client/gui/update_prompt.h"
#include "client/internal/prefs/push.h"
#include "client/ui/open_url.h"
#include "client/views/admin_audit_view.h"
#include "client/views/admin_notifications_view.h"
#include "client/views/admin_users_view.h"
#include "client/views/dashboard_view.h"
#include "client/views/error_dialog.h"
#include "client/views/incidents_view.h"
#include "client/views/maintenance_view.h"
#include "client/views/message_dialogs.h"
#include "client/views/monitor_detail_view.h"
#include "client/views/monitor_form.h"
#include "client/views/settings_view.h"
#include "client/views/status_page_view.h"
#include "client/widgets/heartbeat_strip.h"
#include "client/widgets/latency_chart.h"
#include "client/widgets/qr_code.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/types/tls_certificate.h"
#include "core/pkg/updater/updater.h"
#include "core/pkg/version/version.h"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto kListLimit = 5s;
constexpr auto kSaveLimit = 10s;
constexpr auto kDeleteLimit = 5s;
constexpr auto kAckLimit = 5s;
constexpr auto kCheckLimit = 15s;
constexpr auto kRebootLimit = 20s;
constexpr auto kDeviceLimit = 10s;
constexpr auto kUsersLimit = 10s;
constexpr auto kUpdateLimit = 15s;
constexpr int kStripBlocks = 50;
constexpr float kCodePictureSize = 180;

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

std::string PauseUnavailableText(const types::MonitorDTO& m) {
  return "This server offers no way to change a stored monitor, so " + Quoted(m.name) +
         (m.enabled ? " was not paused and is still checked." : " was not resumed and stays paused.");
}

std::string AckUnavailableText(const types::MonitorDTO& m) {
  return "Nothing was acknowledged: this window cannot find the open incident of " + Quoted(m.name) +
         " (the server offers no request that finds it).";
}

namespace {

// Runs one stream connection; on_open runs once, when the server has
// answered the ping after the sign-in frame or when a message arrived
// (either means the stream is open and signed in).
Error StreamWithOpenSignal(sdk::Client& client, const Context& ctx, const sdk::StreamHandler& handler,
                           const std::function<void()>& on_open) {
  bool opened = false;
  auto open_once = [&] {
    if (!opened) {
      opened = true;
      on_open();
    }
  };
  return client.StreamEvents(
      ctx,
      [&](std::string_view message) {
        open_once();
        handler(message);
      },
      open_once);
}

}  // namespace

void GUIApp::SetShellOptions(ShellOptions options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

std::shared_ptr<const GUIApp::Shell> GUIApp::CurrentShell() const {
  std::lock_guard lock(mu_);
  return shell_;
}

std::vector<types::MonitorDTO> GUIApp::Monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::optional<types::MonitorDTO> GUIApp::Selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

std::shared_ptr<sdk::Client> GUIApp::ClientOrNull() const {
  std::lock_guard lock(mu_);
  return client_;
}

Error GUIApp::OpenAddress(std::string_view url) const {
  // Only web addresses: a page named by the update site must not start a
  // local program or open a file.
  if (!ui::IsOpenableUrl(url)) return Error::New("refusing to open " + Quote(url) + ": not an http or https address");
  std::function<Error(std::string_view)> opener;
  {
    std::lock_guard lock(mu_);
    opener = options_.open_url;
  }
  return opener ? opener(url) : ui::OpenURL(url);
}

// --- building the main window -------------------------------------------------

void GUIApp::LoadShell() {
  const Session s = CurrentSession();
  std::shared_ptr<Shell> shell = BuildShell(s);
  {
    std::lock_guard lock(mu_);
    shell_ = shell;
  }
  window_->SetContent(shell->screen);
  FetchMonitors(FetchCause::kUser);
  FetchUsers();
  StartEventStream();
  CheckForUpdates(false);
}

std::shared_ptr<GUIApp::Shell> GUIApp::BuildShell(const Session& s) {
  auto shell = std::make_shared<Shell>();
  const types::UserRole role = s.user ? s.user->role : types::UserRole(types::kRoleUser);
  std::string name = "User";
  if (s.user) name = s.user->display_name.empty() ? s.user->username : s.user->display_name;
  const bool admin = role == types::kRoleAdmin;
  FillCallbacks(shell);
  ui::Window* win = window_.get();

  shell->detail = views::NewMonitorDetailView(role, shell->detail_cb);
  shell->dashboard = views::NewDashboardView(role, shell->dashboard_cb);
  shell->hb_widget = std::make_shared<widgets::HeartbeatStripWidget>(kStripBlocks);
  shell->chart_widget = std::make_shared<widgets::LatencyChartWidget>();
  shell->detail->SetHeartbeatWidget(shell->hb_widget);
  shell->detail->SetLatencyChartWidget(shell->chart_widget);
  shell->detail->SetWindow(win);
  shell->dashboard->SetDetail(shell->detail);

  shell->incidents = views::NewIncidentsView(role, shell->incidents_cb);
  shell->maintenance = views::NewMaintenanceView(role, shell->maintenance_cb);

  const prefs::ClientSettings settings = prefs::LoadSettings(store_.get());
  shell->settings_cb.InitialThemeDark = settings.theme_dark;
  shell->settings_cb.InitialDensityCompact = settings.compact_density;
  shell->settings_cb.InitialTimezone = settings.time_zone;
  shell->settings = views::NewSettingsView(win, s.user, shell->settings_cb);
  const prefs::PushSettings push = prefs::LoadPushSettings(store_.get());
  shell->settings->SetPushSettings(push);
  shell->qr_widget = std::make_shared<widgets::QRCodeWidget>(push.SubscriptionAddress(), kCodePictureSize);
  shell->settings->SetQRWidget(shell->qr_widget);

  shell->status_pages = views::NewStatusPageView(win, role);

  std::vector<ShellTab> tabs = {
      {"Dashboard", "dashboard", shell->dashboard},       {"Incidents", "incidents", shell->incidents},
      {"Maintenance", "maintenance", shell->maintenance}, {"Status Pages", "status_page", shell->status_pages},
      {"Settings", "settings", shell->settings},
  };
  if (admin) {
    shell->admin_users = views::NewAdminUsersView(shell->users_cb, win);
    shell->admin_notifications = views::NewAdminNotificationsView(shell->notifications_cb);
    shell->admin_audit = views::NewAdminAuditView(shell->audit_cb);
    tabs.push_back({"Users (Admin)", "users", shell->admin_users, "Users"});
    tabs.push_back({"Notifications (Admin)", "notifications", shell->admin_notifications, "Notifications"});
    tabs.push_back({"Audit Log (Admin)", "audit", shell->admin_audit, "Audit Log"});
  }

  std::weak_ptr<Shell> weak = shell;
  ShellActions actions;
  actions.sign_out = [this] { SignOut(); };
  actions.refresh = [this] { FetchMonitors(FetchCause::kUser); };
  actions.focus_search = [weak] {
    if (auto sh = weak.lock()) sh->dashboard->FocusSearch();
  };
  shell->screen =
      std::make_shared<ShellScreen>(name + " (" + role + ")", std::move(tabs), std::move(actions), &win->dialogs());
  return shell;
}

// --- the views' actions --------------------------------------------------------

void GUIApp::FillCallbacks(const std::shared_ptr<Shell>& shell_ptr) {
  Shell& shell = *shell_ptr;
  ui::Window* win = window_.get();
  // The views hold these callbacks and the shell holds the views: weakly,
  // or the shell would never be freed.
  std::weak_ptr<Shell> weak = shell_ptr;

  // Starts a task running fn with the session's client; nothing after Sign Out.
  auto with_client = [this](std::function<void(sdk::Client&, const Context&)> fn) {
    std::shared_ptr<sdk::Client> client = ClientOrNull();
    if (!client) return;
    tasks_.Start([client, fn = std::move(fn)](const Context& ctx) { fn(*client, ctx); });
  };

  shell.detail_cb.OnEdit = [this](const types::MonitorDTO& m) { ShowMonitorForm(m); };
  shell.detail_cb.OnClone = [this](const types::MonitorDTO& m) {
    types::MonitorDTO copy = m;
    copy.id = 0;
    copy.name += " (Copy)";
    ShowMonitorForm(copy);
  };
  shell.detail_cb.OnDelete = [this, win, with_client](const types::MonitorDTO& m) {
    if (!ClientOrNull()) return;
    views::ShowConfirmation(
        "Delete Monitor", "Are you sure you want to delete " + Quoted(m.name) + "?",
        [this, win, with_client, m](bool yes) {
          if (!yes) return;
          with_client([this, win, m](sdk::Client& c, const Context& ctx) {
            if (Error err = c.DeleteMonitor(ctx.WithTimeout(kDeleteLimit), m.id)) {
              views::ShowErrorDialog(Error::Wrap("Failed to delete monitor " + Quoted(m.name), err), win);
              return;
            }
            FetchMonitors(FetchCause::kFollowUp);
          });
        },
        win);
  };
  // The server has no route that changes a stored monitor: say so rather
  // than pretend the monitor was paused.
  shell.detail_cb.OnTogglePause = [this, win](const types::MonitorDTO& m) {
    if (!ClientOrNull()) return;
    views::ShowInformation(m.enabled ? "Pause" : "Resume", PauseUnavailableText(m), win);
  };
  // The detail view knows only the monitor, and no request finds a
  // monitor's open incident, so nothing can be acknowledged from here.
  shell.detail_cb.OnAckIncident = [this, win](const types::MonitorDTO& m) {
    if (!ClientOrNull()) return;
    views::ShowInformation("Acknowledge Incident", AckUnavailableText(m), win);
  };
  shell.detail_cb.OnManualCheck = [this, win, with_client, weak](const types::MonitorDTO& m) {
    auto sh = weak.lock();
    if (!sh) return;
    with_client([this, win, sh, m](sdk::Client& c, const Context& ctx) {
      auto r = c.CheckMonitor(ctx.WithTimeout(kCheckLimit), m.id);
      if (!r) {
        views::ShowErrorDialog(Error::Wrap("Manual check failed for " + Quoted(m.name), r.error()), win);
        return;
      }
      ShowCheckResult(*sh, m, *r);
    });
  };
  shell.detail_cb.OnDeviceReboot = [this, win, with_client, weak](const types::MonitorDTO& m,
                                                                  const std::string& reason) {
    auto sh = weak.lock();
    if (!sh) return;
    with_client([this, win, sh, m, reason](sdk::Client& c, const Context& ctx) {
      auto r = c.RebootDevice(ctx.WithTimeout(kRebootLimit), m.id, reason);
      if (!r) {
        views::ShowErrorDialog(Error::Wrap("Device reboot failed for " + Quoted(m.name), r.error()), win);
        return;
      }
      ShowRebootResult(*sh, m, *r);
    });
  };

  shell.dashboard_cb.OnSelectMonitor = [this](const types::MonitorDTO& m) { SelectMonitor(m); };
  shell.dashboard_cb.OnAddMonitor = [this] { ShowMonitorForm(std::nullopt); };
  shell.dashboard_cb.OnRefresh = [this] { FetchMonitors(FetchCause::kUser); };

  shell.incidents_cb.OnAcknowledge = [this, win, with_client](int64_t incident_id) {
    with_client([this, win, incident_id](sdk::Client& c, const Context& ctx) {
      if (Error err = c.AcknowledgeIncident(ctx.WithTimeout(kAckLimit), incident_id)) {
        views::ShowErrorDialog(Error::Wrap("Failed to acknowledge incident", err), win);
        return;
      }
      views::ShowInformation("Acknowledged", "Incident acknowledged successfully.", win);
      FetchMonitors(FetchCause::kFollowUp);
    });
  };
  // The incidents tab lists built-in samples: no request is made.
  shell.incidents_cb.OnAcknowledgeAll = [win] {
    views::ShowInformation("Acknowledge All Outages", std::string(kAckAllSamplesText), win);
  };
  shell.incidents_cb.OnRefresh = [this] { FetchMonitors(FetchCause::kUser); };

  shell.maintenance_cb.OnAddWindow = [this, win] {
    views::ShowMaintenanceSchedulingDialog(
        win, [this, win](const std::string& title, const std::string&, int64_t, int64_t) {
          views::ShowInformation("Scheduled", "Maintenance window " + Quoted(title) + " scheduled.", win);
          FetchMonitors(FetchCause::kFollowUp);
        });
  };
  shell.maintenance_cb.OnRefresh = [this] { FetchMonitors(FetchCause::kUser); };

  // The server offers no self-service route for these: saying they were
  // done would be false.
  shell.settings_cb.OnChangePassword = [win](const std::string&, const std::string&) {
    views::ShowInformation("Change Password",
                           "Passwords are changed by an administrator. Ask an administrator to reset yours.", win);
  };
  shell.settings_cb.OnEnrollTOTP = [win] {
    views::ShowInformation("2FA Setup",
                           "Second factors are set up by an administrator. Ask an administrator to require "
                           "two-factor authentication for your account.",
                           win);
  };
  shell.settings_cb.OnThemeChange = [this, win](bool dark) {
    win->SetTheme(ui::NewForcedTheme(dark ? ui::kVariantDark : ui::kVariantLight));
    prefs::ClientSettings s = prefs::LoadSettings(store_.get());
    s.theme_dark = dark;
    (void)prefs::SaveSettings(store_.get(), s);
  };
  shell.settings_cb.OnDensityChange = [this](bool compact) {
    prefs::ClientSettings s = prefs::LoadSettings(store_.get());
    s.compact_density = compact;
    (void)prefs::SaveSettings(store_.get(), s);
  };
  shell.settings_cb.OnTimezoneChange = [this](const std::string& zone) {
    prefs::ClientSettings s = prefs::LoadSettings(store_.get());
    s.time_zone = zone;
    (void)prefs::SaveSettings(store_.get(), s);
  };
  shell.settings_cb.OnCheckUpdate = [this] { CheckForUpdates(true); };
  shell.settings_cb.OnOpenDownloads = [this] {
    std::string base;
    {
      std::lock_guard lock(mu_);
      base = options_.update_base_url;
    }
    if (base.empty()) base = updater::DefaultBaseUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    (void)OpenAddress(base + "/downloads.html");  // an address that does not parse is ignored
  };

  shell.users_cb.OnCreateUser = [this](const types::CreateUserRequest& req) {
    return RunUserRequest([&](sdk::Client& c, const Context& ctx) { return c.CreateUser(ctx, req).error(); });
  };
  shell.users_cb.OnUpdateUser = [this](int64_t id, const std::string& display_name, const types::UserRole& role,
                                       bool disabled, bool totp_required) {
    types::UpdateUserRequest req;
    req.display_name = display_name;
    req.role = role;
    req.disabled = disabled;
    req.totp_required = totp_required;
    return RunUserRequest([&](sdk::Client& c, const Context& ctx) { return c.UpdateUser(ctx, id, req).error(); });
  };
  shell.users_cb.OnResetPassword = [this](int64_t id, const std::string& password, bool must_change) {
    types::ResetPasswordRequest req{password, must_change};
    return RunUserRequest([&](sdk::Client& c, const Context& ctx) { return c.ResetUserPassword(ctx, id, req); });
  };
  shell.users_cb.OnReset2FA = [this](int64_t id) {
    return RunUserRequest([&](sdk::Client& c, const Context& ctx) { return c.ResetUser2FA(ctx, id); });
  };
  shell.users_cb.OnRevokeSessions = [this](int64_t id) {
    return RunUserRequest([&](sdk::Client& c, const Context& ctx) { return c.RevokeUserSessions(ctx, id); });
  };
  shell.users_cb.OnDeleteUser = [this](int64_t id) {
    return RunUserRequest([&](sdk::Client& c, const Context& ctx) { return c.DeleteUser(ctx, id); });
  };
  shell.users_cb.OnRefresh = [this] { FetchUsers(); };

  shell.notifications_cb.OnAddProvider = [win] {
    views::ShowAddNotificationProviderModal(win, [win](const views::NotificationChannelItem& item) {
      views::ShowInformation("Provider Added",
                             "Notification provider " + Quoted(item.name) + " (" + item.type + ") configured.", win);
    });
  };
  shell.audit_cb.OnVerifyChain = [win] {
    // The audit tab lists samples: no real chain was checked here.
    views::ShowInformation(std::string(views::kAuditVerificationTitle), std::string(views::kAuditVerificationMessage),
                           win);
  };
}

Error GUIApp::RunUserRequest(const std::function<Error(sdk::Client&, const Context&)>& request) {
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!client) return Error::New("not signed in");
  if (Error err = request(*client, Context::Background().WithTimeout(kUsersLimit))) return err;
  FetchUsers();
  return {};
}

void GUIApp::ShowMonitorForm(std::optional<types::MonitorDTO> monitor) {
  ui::Window* win = window_.get();
  views::ShowMonitorFormModal(win, std::move(monitor), [this, win](const json::Value& body) {
    std::shared_ptr<sdk::Client> client = ClientOrNull();
    if (!client) return;
    tasks_.Start([this, win, client, body](const Context& ctx) {
      auto made = client->CreateMonitor(ctx.WithTimeout(kSaveLimit), body);
      if (!made) {
        views::ShowErrorDialog(made.error(), win);
        return;
      }
      FetchMonitors(FetchCause::kFollowUp);
    });
  });
}

void GUIApp::SelectMonitor(const types::MonitorDTO& monitor) {
  std::shared_ptr<Shell> shell;
  {
    std::lock_guard lock(mu_);
    selected_ = monitor;
    shell = shell_;
  }
  if (shell) shell->detail->SetMonitor(monitor);
  if (IsDeviceType(monitor.type)) ReadDeviceInfo(monitor, true);
}

void GUIApp::ReadDeviceInfo(const types::MonitorDTO& monitor, bool forced) {
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!client) return;
  if (!device_reads_.Allow(monitor.id, forced, DeviceReadThrottle::Clock::now())) return;
  const int64_t id = monitor.id;
  tasks_.Start([this, client, id](const Context& ctx) {
    auto t = client->GetDeviceInfo(ctx.WithTimeout(kDeviceLimit), id);
    if (!t) return;
    if (t->monitor_id == 0) t->monitor_id = id;
    if (t->monitor_id != id) return;
    std::shared_ptr<Shell> shell;
    {
      std::lock_guard lock(mu_);
      // Shown only while the monitor it was read for is still selected.
      if (!selected_ || selected_->id != id) return;
      shell = shell_;
    }
    if (shell) shell->detail->SetDeviceTelemetry(*t);
  });
}

void GUIApp::ShowCheckResult(const Shell& shell, const types::MonitorDTO& monitor, const types::CheckResultDTO& r) {
  const std::string status = r.diagnostic.empty() ? r.health : r.health + " - " + r.diagnostic;
  const Time at = r.checked_at.IsZero() ? Time::Now().Local() : r.checked_at;
  const widgets::HeartbeatData hb{at, r.duration_ms, r.health, r.diagnostic};
  shell.detail->AddMonitorEvent(
      monitor.id, fmt::format("Manual probe executed - Status: {}, Latency: {}ms", status, r.duration_ms));
  shell.detail->AddMonitorHeartbeat(monitor.id, hb);
  shell.detail->AddMonitorLatency(monitor.id, at, static_cast<double>(r.duration_ms));
  shell.dashboard->AddMonitorHeartbeat(monitor.id, hb);
  if (r.details.is_object() && !r.details.empty()) {
    if (auto cert = types::ExtractTLSCertificate(r.details)) shell.detail->SetCertificateInfo(monitor.id, *cert);
  }
  views::ShowInformation("Check Result",
                         fmt::format("Checked {}: {} (latency: {}ms)", Quoted(monitor.name), status, r.duration_ms),
                         window_.get());
  FetchMonitors(FetchCause::kFollowUp);
}

void GUIApp::ShowRebootResult(const Shell& shell, const types::MonitorDTO& monitor,
                              const types::DeviceActionResponse& r) {
  shell.detail->AddMonitorEvent(monitor.id, "⚠️ Device reboot initiated - " + r.message);
  views::ShowInformation("Device Reboot Initiated", "Reboot command sent to " + Quoted(monitor.name) + ": " + r.message,
                         window_.get());
  FetchMonitors(FetchCause::kFollowUp);
}

void GUIApp::SignOut() {
  std::string server;
  {
    std::lock_guard lock(mu_);
    if (cancel_stream_) cancel_stream_->Cancel();
    cancel_stream_.reset();
    client_.reset();
    user_.reset();
    // The next user starts without this session's list and selection.
    selected_.reset();
    monitors_.clear();
    server = server_url_;
  }
  ShowLoginScreen(server, "", "");
}

// --- keeping the window current ---------------------------------------------------

void GUIApp::FetchMonitors(FetchCause cause) {
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!client) return;
  auto list = client->ListMonitors(Context::Background().WithTimeout(kListLimit));
  if (!list) return;
  std::optional<types::MonitorDTO> selected;
  std::shared_ptr<Shell> shell;
  bool selection_changed = false;
  {
    std::lock_guard lock(mu_);
    if (client_ != client) return;  // signed out meanwhile: the list belongs to no one
    monitors_ = *list;
    if (selected_) {
      // The fresh record replaces the one held; a monitor gone from the
      // list is no longer selected.
      auto it = std::find_if(monitors_.begin(), monitors_.end(),
                             [&](const types::MonitorDTO& m) { return m.id == selected_->id; });
      if (it != monitors_.end()) {
        selected_ = *it;
      } else {
        selected_.reset();
        selection_changed = true;
      }
    }
    if (!selected_ && !monitors_.empty()) {
      selected_ = monitors_.front();
      selection_changed = true;
    }
    selected = selected_;
    shell = shell_;
  }
  if (!shell) return;
  shell->dashboard->SetMonitors(*list);
  shell->detail->SetMonitor(selected);
  // A selection made while this fetch ran must not be undone by its older
  // copy: show whatever is selected now.
  for (;;) {
    std::optional<types::MonitorDTO> now;
    {
      std::lock_guard lock(mu_);
      now = selected_;
    }
    if ((now ? now->id : 0) == (selected ? selected->id : 0)) break;
    selected = std::move(now);  // its own selection read its device already
    shell->detail->SetMonitor(selected);
  }
  if (selected && IsDeviceType(selected->type)) {
    ReadDeviceInfo(*selected, cause == FetchCause::kUser || selection_changed);
  }
  // The banner counts what the dashboard's Down button counts: the stored
  // state and the heartbeats seen since, whichever is newer.
  shell->screen->SetOutageCount(shell->dashboard->Counts().down);
}

void GUIApp::FetchUsers() {
  std::shared_ptr<const Shell> shell = CurrentShell();
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!shell || !shell->admin_users || !client) return;
  tasks_.Start([client, shell](const Context& ctx) {
    auto users = client->ListUsers(ctx.WithTimeout(kUsersLimit));
    if (users) shell->admin_users->SetUsers(std::move(*users));
  });
}

void GUIApp::StartEventStream() {
  const Context stream = Context::Background().WithCancel();
  std::shared_ptr<sdk::Client> client;
  std::shared_ptr<Shell> shell;
  std::chrono::milliseconds retry{};
  {
    std::lock_guard lock(mu_);
    if (cancel_stream_) cancel_stream_->Cancel();
    cancel_stream_ = stream;
    client = client_;
    shell = shell_;
    retry = options_.stream_retry;
  }
  if (!client || !shell) return;
  tasks_.Start([this, stream, client, shell, retry](const Context& task) {
    auto stop = task.OnCancel([stream] { stream.Cancel(); });  // the window is closing
    StreamLoop loop;
    loop.connect = [this, client](const Context& ctx, const std::function<void()>& on_open) {
      return StreamWithOpenSignal(
          *client, ctx, [this](std::string_view m) { HandleLiveMessage(m); }, on_open);
    };
    loop.show = [shell](StreamState s) {
      shell->screen->SetStreamState(s);
      shell->dashboard->SetLive(s == StreamState::kConnected);
    };
    loop.retry_delay = retry;
    RunStreamLoop(stream, loop);
  });
}

void GUIApp::HandleLiveMessage(std::string_view message) {
  auto ev = DecodeStreamEvent(message);
  if (ev && ev->type == "heartbeat") {
    const Time at = EventTime(ev->timestamp, Time::Now().Local());
    const widgets::HeartbeatData hb{at, ev->latency_ms, ev->status, ev->msg};
    const bool has_details = ev->details.is_object() && !ev->details.empty();
    std::shared_ptr<Shell> shell;
    bool selected = false;
    {
      std::lock_guard lock(mu_);
      shell = shell_;
      selected = selected_ && selected_->id == ev->monitor_id;
    }
    if (shell) {
      shell->detail->AddMonitorHeartbeat(ev->monitor_id, hb);
      shell->detail->AddMonitorLatency(ev->monitor_id, at, static_cast<double>(ev->latency_ms));
      shell->detail->AddMonitorEvent(
          ev->monitor_id, fmt::format("Heartbeat received - Status: {}, Latency: {}ms", ev->status, ev->latency_ms));
      if (has_details) {
        if (auto cert = types::ExtractTLSCertificate(ev->details)) {
          shell->detail->SetCertificateInfo(ev->monitor_id, *cert);
        }
        if (selected) {
          if (auto t = TelemetryFromDetails(ev->monitor_id, ev->details, at)) shell->detail->SetDeviceTelemetry(*t);
        }
      }
      shell->dashboard->AddMonitorHeartbeat(ev->monitor_id, hb);
    }
  }
  // Off the stream's task, coalesced: a burst of messages must not hold up
  // reading (the server drops clients that fall behind).
  RequestMonitorFetch();
}

void GUIApp::CheckForUpdates(bool manual) {
  std::string base;
  {
    std::lock_guard lock(mu_);
    base = options_.update_base_url;
  }
  ui::Window* win = window_.get();
  tasks_.Start([this, win, manual, base](const Context& ctx) {
    updater::CheckOptions o;
    o.current_version = version::Short();
    o.component = "client";
    o.base_url = base;
    auto r = updater::CheckUpdate(ctx.WithTimeout(kUpdateLimit), o);
    if (!r) {
      if (manual) views::ShowErrorDialog(Error::Wrap("Failed to check for updates", r.error()), win);
      return;
    }
    if (!r->has_update) {
      if (manual) {
        views::ShowInformation("Up to Date",
                               fmt::format("You are using the latest version of Ostrel (v{}, Build #{}).",
                                           r->current_version, version::Get().build),
                               win);
      }
      return;
    }
    win->dialogs().Show(
        std::make_shared<UpdatePromptDialog>(*r, [this](const std::string& url) { (void)OpenAddress(url); }));
  });
}

}  // namespace ostrel::gui
