// The monitor detail view's actions: edit, clone, delete, manual check and
// device reboot; pause and acknowledge only say why nothing was done.
#include <fmt/format.h>

#include <chrono>

#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/dashboard_view.h"
#include "client/views/error_dialog.h"
#include "client/views/message_dialogs.h"
#include "client/views/monitor_detail_view.h"
#include "client/widgets/heartbeat.h"
#include "core/pkg/types/names.h"
#include "core/pkg/types/tls_certificate.h"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

// Each limit bounds a single request through its context; the time a user spends in a dialog does
// not count.
constexpr auto kDeleteLimit = 5s;
constexpr auto kCheckLimit = 15s;
constexpr auto kRebootLimit = 20s;

// Spreads one manual check over the event log, both heartbeat displays, the certificate panel and
// a dialog, then refetches the monitors. All of them draw on the same status text or heartbeat, so
// they agree.
void ShowCheckResult(Shell& shell, const ShellViews& sv, const types::MonitorDTO& monitor,
                     const types::CheckResultDTO& r) {
  const std::string status = r.diagnostic.empty() ? r.health : r.health + " - " + r.diagnostic;
  // A result without a time is stamped with the current local time, once, so both views get the
  // same moment.
  const Time at = r.checked_at.IsZero() ? Time::Now().Local() : r.checked_at;
  // The server also sends this check live: the views keep one of the two.
  const widgets::HeartbeatData hb{at, r.duration_ms, r.health, r.diagnostic, widgets::CheckReport::kManualResult};
  sv.detail->AddMonitorEvent(monitor.id, fmt::format("Manual probe executed - Status: {}, {}", status,
                                                     widgets::LatencyText(hb, "Latency", "ms")));
  sv.detail->AddMonitorHeartbeat(monitor.id, hb);
  sv.dashboard->AddMonitorHeartbeat(monitor.id, hb);
  // Details may be absent or not an object. Without a certificate in them, the one already shown
  // is left alone.
  if (r.details.is_object() && !r.details.empty()) {
    if (auto cert = types::ExtractTLSCertificate(r.details)) sv.detail->SetCertificateInfo(monitor.id, *cert);
  }
  const std::string message =
      fmt::format("Checked {}: {} ({})", Quoted(monitor.name), status, widgets::LatencyText(hb, "latency", "ms"));
  if (r.health == types::kHealthUp) {
    views::ShowInformation("Check Result", message, shell.window());
  } else {
    views::ShowWarning("Check Result", message, shell.window());
  }
  shell.FetchMonitors(Shell::FetchCause::kFollowUp);
}

void ShowRebootResult(Shell& shell, const ShellViews& sv, const types::MonitorDTO& monitor,
                      const types::DeviceActionResponse& r) {
  sv.detail->AddMonitorEvent(monitor.id, "⚠️ Device reboot initiated - " + r.message);
  views::ShowInformation("Device Reboot Initiated", "Reboot command sent to " + Quoted(monitor.name) + ": " + r.message,
                         shell.window());
  shell.FetchMonitors(Shell::FetchCause::kFollowUp);
}

// Asks before deleting. Without a client it returns at once, so no question appears that could not
// be acted on.
void DeleteMonitor(Shell& shell, const types::MonitorDTO& m) {
  if (!shell.ClientOrNull()) return;
  ui::Window* win = shell.window();
  views::ShowConfirmation(
      "Delete Monitor", "Are you sure you want to delete " + Quoted(m.name) + "?",
      [&shell, win, m](bool yes) {
        if (!yes) return;
        shell.WithClient([&shell, win, m](sdk::Client& c, const Context& ctx) {
          // An Error tests true when it holds a failure. In that case the list is not refetched,
          // as nothing was deleted.
          if (Error err = c.DeleteMonitor(ctx.WithTimeout(kDeleteLimit), m.id)) {
            views::ShowErrorDialog(Error::Wrap("Failed to delete monitor " + Quoted(m.name), err), win);
            return;
          }
          shell.FetchMonitors(Shell::FetchCause::kFollowUp);
        });
      },
      win);
}

}  // namespace

// The wording follows the stored state: an enabled monitor was asked to pause, a disabled one to
// resume.
std::string PauseUnavailableText(const types::MonitorDTO& m) {
  return "This server offers no way to change a stored monitor, so " + Quoted(m.name) +
         (m.enabled ? " was not paused and is still checked." : " was not resumed and stays paused.");
}

std::string AckUnavailableText(const types::MonitorDTO& m) {
  return "Nothing was acknowledged: this window cannot find the open incident of " + Quoted(m.name) +
         " (the server offers no request that finds it).";
}

// The callbacks hold the shell by reference, so it must outlive them. They hold the views weakly,
// so they do not keep them alive by themselves.
views::MonitorDetailCallbacks MonitorDetailActions(Shell& shell, std::weak_ptr<ShellViews> weak) {
  views::MonitorDetailCallbacks cb;
  cb.OnEdit = [&shell](const types::MonitorDTO& m) { shell.ShowMonitorForm(m); };
  cb.OnClone = [&shell](const types::MonitorDTO& m) {
    types::MonitorDTO copy = m;
    // Clearing the id keeps the copy from carrying the original's identity into the form. A
    // monitor "db" is offered as "db (Copy)".
    copy.id = 0;
    copy.name += " (Copy)";
    shell.ShowMonitorForm(copy);
  };
  cb.OnDelete = [&shell](const types::MonitorDTO& m) { DeleteMonitor(shell, m); };
  // The server has no route that changes a stored monitor: say so rather
  // than pretend the monitor was paused.
  cb.OnTogglePause = [&shell](const types::MonitorDTO& m) {
    if (!shell.ClientOrNull()) return;
    views::ShowWarning(m.enabled ? "Pause" : "Resume", PauseUnavailableText(m), shell.window());
  };
  // The detail view knows only the monitor, and no request finds a
  // monitor's open incident, so nothing can be acknowledged from here.
  cb.OnAckIncident = [&shell](const types::MonitorDTO& m) {
    if (!shell.ClientOrNull()) return;
    views::ShowWarning("Acknowledge Incident", AckUnavailableText(m), shell.window());
  };
  cb.OnManualCheck = [&shell, weak](const types::MonitorDTO& m) {
    // Nothing is sent once the views are gone. Otherwise the strong pointer passes into the
    // request's lambda and keeps them alive until the result has been shown.
    auto sv = weak.lock();
    if (!sv) return;
    shell.WithClient([&shell, sv, m](sdk::Client& c, const Context& ctx) {
      auto r = c.CheckMonitor(ctx.WithTimeout(kCheckLimit), m.id);
      // A failed check ends in the error dialog and adds no heartbeat or event, so a request error
      // is not recorded as a monitor being down.
      if (!r) {
        views::ShowErrorDialog(Error::Wrap("Manual check failed for " + Quoted(m.name), r.error()), shell.window());
        return;
      }
      ShowCheckResult(shell, *sv, m, *r);
    });
  };
  cb.OnDeviceReboot = [&shell, weak](const types::MonitorDTO& m, const std::string& reason) {
    auto sv = weak.lock();
    if (!sv) return;
    // The monitor and reason are copied too, since both arrive as references that may not last as
    // long as the request.
    shell.WithClient([&shell, sv, m, reason](sdk::Client& c, const Context& ctx) {
      auto r = c.RebootDevice(ctx.WithTimeout(kRebootLimit), m.id, reason);
      if (!r) {
        views::ShowErrorDialog(Error::Wrap("Device reboot failed for " + Quoted(m.name), r.error()), shell.window());
        return;
      }
      ShowRebootResult(shell, *sv, m, *r);
    });
  };
  return cb;
}

}  // namespace ostrel::gui
