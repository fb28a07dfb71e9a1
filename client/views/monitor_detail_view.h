// The monitor detail view: one monitor's header, target and timing lines,
// actions by role and type, device telemetry cards, heartbeat strip, metric
// cards, latency chart and event log.
//
// Per monitor it keeps the newest latency samples, heartbeats, event lines
// and the last TLS certificate the shell hands it, so switching monitors
// shows their history at once. It never talks to the server: every action
// calls one of the shell's callbacks with the monitor the actions were built
// for. Setters may be called from any thread; Draw runs on the UI thread.
// Lock order: the view's lock, then a widget's (only the strip's MaxBars is
// read under the view's lock).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/ui/dialogs.h"
#include "client/ui/theme.h"
#include "client/ui/window.h"
#include "client/views/callbacks.h"
#include "client/views/monitor_health.h"
#include "client/views/view.h"
#include "client/widgets/heartbeat.h"
#include "client/widgets/heartbeat_strip.h"
#include "client/widgets/latency_chart.h"
#include "core/pkg/runtime/time.h"
#include "core/pkg/types/names.h"
#include "core/pkg/types/records.h"
#include "core/pkg/types/tls_certificate.h"

namespace ostrel::views {

// "1d 1h 1m", "1h 0m 0s", "0m 59s"; "0s" for 0 or less.
std::string FormatUptimeSeconds(int64_t seconds);
// Whether the config (an object, or a JSON string holding one) has a
// monitoring_mode of "snmp", blanks and case ignored.
bool IsSNMPMonitor(std::string_view config);
// The config as the target line shows it: every credential masked.
std::string MaskedTargetConfig(std::string_view config);

// The event log's filter: every line, errors only, or state changes only.
enum class EventFilter { kAll, kErrors, kChanges };
// "All Events", "Errors Only", "State Changes".
std::string_view EventFilterLabel(EventFilter f);
// Event lines are "[HH:MM:SS] text".
bool EventPassesFilter(std::string_view line, EventFilter filter);
ui::Importance EventImportance(std::string_view line);

// How many heartbeats the strip shows.
enum class BeatsChoice { k30 = 30, k50 = 50, k100 = 100 };
// "30 Beats", "50 Beats", "100 Beats".
std::string_view BeatsChoiceLabel(BeatsChoice b);

struct MetricCard {
  std::string title;
  std::string subtitle;
  std::string content;
};

struct DeviceCards {
  MetricCard model{"Device Model", "N/A", "Hardware"};
  MetricCard uptime{"Device Uptime", "--", "System"};
  MetricCard cpu{"CPU Load", "--", "Processor"};
  MetricCard memory{"Memory Usage", "--", "RAM"};
};
DeviceCards BuildDeviceCards(const types::DeviceTelemetryDTO& t);

// The two uptime cards, back from ref (a newer heartbeat moves it). A card
// over a window the held heartbeats cover names it ("Uptime (24h)",
// "Uptime (30d)"): "99.50%" and "from 12 heartbeats", or "--" and "not
// enough data" without any. A window they do not cover gets no card of its
// own; instead one card, titled "Uptime", says what they do cover: "since
// sign-in | from 2 heartbeats" (HeldSpan::Text). While they cover not even
// a day, that card comes first and the second says what it waits for:
// "Uptime (24h)", "--", "needs 24h of heartbeats".
std::array<MetricCard, 2> BuildUptimeCards(std::span<const widgets::HeartbeatData> beats, Time ref,
                                           const HeldSpan& held);
// The latency card from the samples the view holds: "last 12 up checks".
MetricCard BuildLatencyCard(std::span<const widgets::LatencyPoint> points);
// Whether a monitor's checks meet a certificate: a TLS monitor, or a target
// URL whose scheme is https (the type name alone says nothing: an "http"
// monitor may watch an https:// address and the other way round).
bool UsesTls(const types::MonitorDTO& m);
// The header's health badge: "● [OPERATIONAL]", "■ [DOWN]", "○ [PENDING]", ...
RowStatus HealthBadge(const types::MonitorDTO& m, std::string_view health);

struct CertCard {
  MetricCard card{"TLS Expiry", "Awaiting Check", "Certificate"};
  bool view_enabled = false;
};
// cert may be null; monitor is the shown one, when any.
CertCard BuildCertCard(const types::TLSCertificateDTO* cert, const types::MonitorDTO* monitor);

enum class DetailAction { kCheckNow, kSnmpReadOnly, kRebootDevice, kPause, kResume, kEdit, kClone, kDelete };
// The action buttons for a monitor, in the order they stand.
std::vector<DetailAction> ActionsFor(const types::UserRole& role, const types::MonitorDTO& m);
std::string ActionLabel(DetailAction a);

// "Confirm Device Reboot": an optional reason, then Cancel or Confirm Reboot.
class RebootDialog : public ui::Dialog {
 public:
  RebootDialog(types::MonitorDTO monitor, std::function<void(const types::MonitorDTO&, const std::string&)> on_confirm);
  std::string Title() const override { return "Confirm Device Reboot"; }
  ImVec2 Size() const override { return ImVec2(480, 220); }
  void DrawContent(ui::DialogFrame& frame) override;

  const std::string& warning() const { return warning_; }
  // As a user would: type a reason, press a button. UI thread.
  void SetReason(std::string_view reason);
  // Closes the dialog, then hands over the monitor and the trimmed reason.
  void Confirm();
  void Cancel() { Hide(); }

 private:
  const types::MonitorDTO monitor_;
  const std::function<void(const types::MonitorDTO&, const std::string&)> on_confirm_;
  const std::string warning_;
  std::array<char, 512> reason_{};  // UI thread
};

inline constexpr char kNoEventsText[] = "No check events recorded yet.";
inline constexpr size_t kDetailMaxLatency = 60;
inline constexpr size_t kDetailMaxEvents = 100;
inline constexpr int kDetailDefaultBeats = 50;

// What the view shows, copied out for drawing and for tests.
struct MonitorDetailState {
  bool visible = true;
  std::optional<types::MonitorDTO> monitor;
  std::string title = "Monitor Name";
  std::string type_badge = "[HTTP]";
  std::string status_badge = "○ [PENDING]";
  ui::Importance status_importance = ui::Importance::kLow;
  std::string status_note;  // a tooltip of the badge, when any
  std::string target = "Target: http://localhost:8080";
  std::string interval = "Interval: 60s | Timeout: 10s | Retries: 1";
  std::vector<DetailAction> actions;
  std::optional<types::MonitorDTO> actions_monitor;  // the monitor the actions were built for
  bool device_visible = false;
  DeviceCards device;
  CertCard cert{.view_enabled = true};
  std::array<MetricCard, 2> uptime{MetricCard{"Uptime (24h)", "--", "not enough data"},
                                   MetricCard{"Uptime (30d)", "--", "not enough data"}};
  MetricCard latency{"Latency Metrics", "--", "not enough data"};
  bool outage_banner = false;
  EventFilter event_filter = EventFilter::kAll;
  BeatsChoice beats = BeatsChoice::k50;
  std::vector<std::string> shown_events;  // after the filter, newest first
};

class MonitorDetailView : public View {
 public:
  MonitorDetailView(types::UserRole role, MonitorDetailCallbacks cb);

  // UI thread.
  void Draw() override;

  // Any thread.
  void SetHeartbeatWidget(std::shared_ptr<widgets::HeartbeatStripWidget> strip);
  void SetLatencyChartWidget(std::shared_ptr<widgets::LatencyChartWidget> chart);
  // The parent of the dialogs and owner of the clipboard; must outlive the view.
  void SetWindow(ui::Window* window);
  // Shows the monitor; none hides the view.
  void SetMonitor(std::optional<types::MonitorDTO> monitor);
  // A heartbeat that measured a response time (MeasuredResponse) is also a
  // latency sample; a failed check is none. The second report of one check
  // (a manual result and its live heartbeat) adds nothing: AddCheckReport.
  void AddMonitorHeartbeat(int64_t id, const widgets::HeartbeatData& hb);
  // Stamps the line with the local time of day.
  void AddMonitorEvent(int64_t id, const std::string& line);
  // Applied only when the reading is for the shown monitor.
  void SetDeviceTelemetry(const types::DeviceTelemetryDTO& t);
  void SetCertificateInfo(int64_t id, const types::TLSCertificateDTO& cert);

  // What the controls do; UI thread in the window, any thread in tests.
  // An action of the bar, for the monitor it was built for; nothing when the
  // bar holds no such action.
  void Press(DetailAction a);
  void ChooseEventFilter(EventFilter filter);
  // The strip's maximum; the view's buffers are cut at the next heartbeat.
  void ChooseBeats(BeatsChoice beats);
  // The shown monitor's event lines, newest first, joined by line feeds.
  std::string DiagnosticsText() const;
  // To the window's clipboard, then "Copied"; nothing without a window.
  void CopyDiagnostics();
  // The certificate dialog, or an information dialog without a certificate.
  void ViewCertificate();
  // The outage banner's button: OnAckIncident with the shown monitor.
  void AcknowledgeOutage();

  MonitorDetailState State() const;
  std::vector<widgets::HeartbeatData> Heartbeats(int64_t id) const;
  std::vector<widgets::LatencyPoint> Latencies(int64_t id) const;
  std::vector<std::string> Events(int64_t id) const;

 private:
  void ApplyFilterLocked();
  // The badge, the banner and the uptime cards of the shown monitor.
  void RefreshHealthLocked();
  void RefreshLatencyLocked();
  bool IsShownLocked(int64_t id) const { return state_.monitor && state_.monitor->id == id; }

  // What the view keeps of one monitor, shown or not.
  struct Trail {
    HeldBeats held;  // for the figures
    // The newest this many of held are the strip's: each heartbeat counts
    // against the strip's maximum when it arrives, so choosing more blocks
    // later brings no dropped ones back.
    size_t strip_count = 0;
    std::vector<widgets::LatencyPoint> latency;  // the newest kDetailMaxLatency, oldest first
    std::vector<std::string> events;             // the newest kDetailMaxEvents, newest first
    std::optional<types::TLSCertificateDTO> cert;

    std::span<const widgets::HeartbeatData> StripBeats() const {
      return std::span(held.beats).last(std::min(strip_count, held.beats.size()));
    }
  };

  const types::UserRole role_;
  const MonitorDetailCallbacks cb_;
  const Time signed_in_ = Time::Now();  // the view is built at each sign-in

  mutable std::mutex mu_;  // guards the fields below
  MonitorDetailState state_;
  std::shared_ptr<widgets::HeartbeatStripWidget> strip_;
  std::shared_ptr<widgets::LatencyChartWidget> chart_;
  ui::Window* window_ = nullptr;
  std::map<int64_t, Trail> trails_;
  std::vector<std::string> current_events_;  // the shown monitor's, newest first
};

std::shared_ptr<MonitorDetailView> NewMonitorDetailView(const types::UserRole& role, MonitorDetailCallbacks cb);

}  // namespace ostrel::views
