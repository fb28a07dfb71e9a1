/*
 * Keeps what the detail view knows about each monitor and draws the selected one. Incoming
 * heartbeats, events and certificates go into a trail per monitor id, selected or not, so
 * SetMonitor can fill the view from what was recorded earlier. Under mu_, the setters rebuild the
 * affected parts of state_, a snapshot of ready texts and flags; the widgets are fed after
 * unlocking. Draw copies that snapshot, draws without the lock, and only then turns the frame's
 * clicks into calls such as Press or ChooseBeats. Methods ending in Locked expect the caller to
 * hold mu_.
 */
#include "client/views/monitor_detail_view.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "client/ui/controls.h"
#include "client/ui/fonts.h"
#include "client/ui/ui_queue.h"
#include "client/views/certificate_dialog.h"
#include "client/views/message_dialogs.h"
#include "client/views/view_text.h"
#include "client/widgets/pixels.h"

namespace ostrel::views {

namespace {

// For lists ordered oldest first: with five entries and n = 3, the first two are erased. The size
// test also keeps end() - n inside the vector. Events run the other way, newest first, and are cut
// with resize instead.
template <typename T>
void KeepNewest(std::vector<T>& v, size_t n) {
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace

MonitorDetailView::MonitorDetailView(types::UserRole role, MonitorDetailCallbacks cb)
    : role_(std::move(role)), cb_(std::move(cb)) {}

// The new strip is not filled here; it gets the recorded beats with the next SetMonitor. The inner
// block ends the lock before the UI is woken.
void MonitorDetailView::SetHeartbeatWidget(std::shared_ptr<widgets::HeartbeatStripWidget> strip) {
  {
    std::lock_guard lock(mu_);
    strip_ = std::move(strip);
  }
  ui::Wake();
}

void MonitorDetailView::SetLatencyChartWidget(std::shared_ptr<widgets::LatencyChartWidget> chart) {
  {
    std::lock_guard lock(mu_);
    chart_ = std::move(chart);
  }
  ui::Wake();
}

// The pointer is not owned, so the window has to outlive its use here or be replaced by null.
void MonitorDetailView::SetWindow(ui::Window* window) {
  std::lock_guard lock(mu_);
  window_ = window;
}

// Rebuilds the shown lines from scratch and keeps their order. It has to run after each change of
// current_events_ or of the filter, or the list on screen goes stale.
void MonitorDetailView::ApplyFilterLocked() {
  state_.shown_events.clear();
  for (const auto& line : current_events_) {
    if (EventPassesFilter(line, state_.event_filter)) state_.shown_events.push_back(line);
  }
}

// Derives badge, note, outage banner and uptime cards from the selected monitor and its recorded
// beats. It reads state_.monitor, so a new selection must be stored before the call.
void MonitorDetailView::RefreshHealthLocked() {
  if (!state_.monitor) return;
  const types::MonitorDTO& m = *state_.monitor;
  const Trail& trail = trails_[m.id];
  const std::vector<widgets::HeartbeatData>& beats = trail.held.beats;
  const std::string health = KnownHealth(m, beats);
  const RowStatus badge = HealthBadge(m, health);
  state_.status_badge = badge.pill + " [" + badge.word + "]";
  state_.status_importance = badge.importance;
  state_.status_note = ServerChecksType(m.type) ? "" : kNotCheckedNote;
  // A paused monitor shows no banner even if its last known health is down. AcknowledgeOutage
  // relies on this flag as well.
  state_.outage_banner = m.enabled && health == types::kHealthDown;
  const Time now = Time::Now();
  state_.uptime = BuildUptimeCards(beats, now, trail.held.Span(signed_in_));
}

void MonitorDetailView::RefreshLatencyLocked() {
  if (!state_.monitor) return;
  state_.latency = BuildLatencyCard(trails_[state_.monitor->id].latency);
}

// Passing no monitor hides the view but keeps the trails, so selecting a monitor again brings its
// history back. The strip and chart copies stay null on that path, and the widgets are left alone.
void MonitorDetailView::SetMonitor(std::optional<types::MonitorDTO> monitor) {
  std::shared_ptr<widgets::HeartbeatStripWidget> strip;
  std::shared_ptr<widgets::LatencyChartWidget> chart;
  std::vector<widgets::HeartbeatData> beats;
  std::vector<widgets::LatencyPoint> points;
  bool other_monitor = false;
  {
    std::lock_guard lock(mu_);
    if (!monitor) {
      state_.monitor.reset();
      state_.visible = false;
    } else {
      const types::MonitorDTO& m = *monitor;
      // A reading belongs to the monitor it was taken from: another
      // selection starts from the empty cards.
      other_monitor = !state_.monitor || state_.monitor->id != m.id;
      if (other_monitor) state_.device = DeviceCards{};
      state_.visible = true;
      state_.title = m.name;
      state_.type_badge = "[" + UnicodeToUpper(m.type) + "]";
      state_.target =
          "Target / Config: " + (m.config.empty() ? std::string("Configured Endpoint") : MaskedTargetConfig(m.config));
      state_.interval = fmt::format("Interval: {}s | Timeout: {}s | Retries: {} | UpsideDown: {}", m.interval_s,
                                    m.timeout_s, m.retries, m.upside_down);
      const Trail& trail = trails_[m.id];
      state_.cert = BuildCertCard(trail.cert ? &*trail.cert : nullptr, &m);
      state_.device_visible = m.type == "mikrotik" || m.type == "unifi";
      state_.actions = ActionsFor(role_, m);
      state_.actions_monitor = m;
      // The selection and its events must be in place before the three calls that follow, because
      // those read state_.monitor and current_events_ rather than m.
      state_.monitor = m;
      current_events_ = trail.events;
      ApplyFilterLocked();
      RefreshHealthLocked();
      RefreshLatencyLocked();
      strip = strip_;
      chart = chart_;
      // The span points into the trail, which may change once the lock is gone, so the beats are
      // copied out here.
      const std::span<const widgets::HeartbeatData> shown = trail.StripBeats();
      beats.assign(shown.begin(), shown.end());
      points = trail.latency;
    }
  }
  // Widgets take their own locks: never under the view's.
  if (chart) chart->SetPoints(points);
  if (strip) {
    strip->SetHeartbeats(beats);
    // A tapped block's line describes the monitor it was tapped on.
    if (other_monitor) strip->ShowHint();
  }
  ui::Wake();
}

// Records a beat for any monitor, but refreshes the cards and widgets only for the selected one. A
// beat that is already held ends the call before anything is counted twice.
void MonitorDetailView::AddMonitorHeartbeat(int64_t id, const widgets::HeartbeatData& hb) {
  std::shared_ptr<widgets::HeartbeatStripWidget> strip;
  std::shared_ptr<widgets::LatencyChartWidget> chart;
  const bool measured = MeasuredResponse(hb);
  const widgets::LatencyPoint point{hb.timestamp, static_cast<double>(hb.latency_ms)};
  {
    std::lock_guard lock(mu_);
    Trail& trail = trails_[id];
    if (!trail.held.Add(hb)) return;  // this check is held already
    // The one widget read under the view's lock (view, then widget).
    const int max_bars = strip_ ? strip_->MaxBars() : kDetailDefaultBeats;
    // Counts how many of the newest beats the strip shows, up to its bar limit: at 50 bars, 49
    // becomes 50 and stays there; after a switch to 30, the next beat brings it down to 30. The
    // inner max matters because a negative limit would turn into a huge size_t.
    trail.strip_count = std::min(trail.strip_count + 1, static_cast<size_t>(std::max(max_bars, 1)));
    // Only a measured response adds a latency point, so other beats do not distort the averages
    // and percentiles.
    if (measured) {
      trail.latency.push_back(point);
      KeepNewest(trail.latency, kDetailMaxLatency);
    }
    if (!IsShownLocked(id)) return;
    RefreshHealthLocked();
    if (measured) RefreshLatencyLocked();
    strip = strip_;
    chart = chart_;
  }
  // The widgets already hold the earlier data of the selected monitor, so the one new beat or
  // point is enough.
  if (strip) strip->AddHeartbeat(hb);
  if (chart && measured) chart->AddPoint(point);
  ui::Wake();
}

// Stamps the line with the local time of its arrival. The prefix has to keep the exact shape
// WithoutTimePrefix cuts off, two digits per field and a space after the bracket; otherwise the
// digits of the clock would take part in filtering and colouring.
void MonitorDetailView::AddMonitorEvent(int64_t id, const std::string& line) {
  const Time::Civil now = Time::Now().Local().ToCivil();
  std::string stamped = fmt::format("[{:02}:{:02}:{:02}] {}", now.hour, now.minute, now.second, line);
  {
    std::lock_guard lock(mu_);
    auto& lines = trails_[id].events;
    // The newest line goes to the front, so the resize below drops the oldest from the back.
    lines.insert(lines.begin(), std::move(stamped));
    if (lines.size() > kDetailMaxEvents) lines.resize(kDetailMaxEvents);
    if (!IsShownLocked(id)) return;
    current_events_ = lines;
    ApplyFilterLocked();
  }
  ui::Wake();
}

// Readings are not kept in the trail: one for a monitor that is not selected is dropped, and its
// cards stay empty until the next reading after it is selected.
void MonitorDetailView::SetDeviceTelemetry(const types::DeviceTelemetryDTO& t) {
  {
    std::lock_guard lock(mu_);
    if (!IsShownLocked(t.monitor_id)) return;
    state_.device = BuildDeviceCards(t);
    // A reading shows the cards even when SetMonitor had hidden them because of the monitor's
    // type.
    state_.device_visible = true;
  }
  ui::Wake();
}

void MonitorDetailView::SetCertificateInfo(int64_t id, const types::TLSCertificateDTO& cert) {
  {
    std::lock_guard lock(mu_);
    // Stored before the selection test, so a certificate that arrives for another monitor is there
    // when that one is selected.
    trails_[id].cert = cert;
    if (!IsShownLocked(id)) return;
    state_.cert = BuildCertCard(&cert, &*state_.monitor);
  }
  ui::Wake();
}

// Takes what it needs under the lock and acts after releasing it, so a callback may call back into
// the view.
void MonitorDetailView::Press(DetailAction a) {
  types::MonitorDTO m;
  ui::Window* window;
  {
    std::lock_guard lock(mu_);
    if (!state_.actions_monitor) return;
    // The button was drawn from an earlier snapshot, and the selection may have changed since. An
    // action the current role and monitor do not offer is ignored, for example kDelete for a role
    // other than admin.
    if (std::find(state_.actions.begin(), state_.actions.end(), a) == state_.actions.end()) return;
    m = *state_.actions_monitor;
    window = window_;
  }
  // A callback that was not set turns the press into a no-op.
  auto call = [&m](const std::function<void(const types::MonitorDTO&)>& fn) {
    if (fn) fn(m);
  };
  switch (a) {
    case DetailAction::kCheckNow: call(cb_.OnManualCheck); break;
    case DetailAction::kSnmpReadOnly:
      ShowInformation("SNMP Read-Only Monitor",
                      "This device is monitored via SNMP (unauthenticated / community). Device reboot actions "
                      "require REST API authentication.",
                      window);
      break;
    case DetailAction::kRebootDevice:
      // Nothing is rebooted at this point: OnDeviceReboot runs only once the dialog is confirmed,
      // with the dialog's own copy of the monitor.
      if (window != nullptr) window->dialogs().Show(std::make_shared<RebootDialog>(m, cb_.OnDeviceReboot));
      break;
    case DetailAction::kPause:
    // Both share one callback, which can tell the direction from the enabled flag of the monitor
    // it receives.
    case DetailAction::kResume: call(cb_.OnTogglePause); break;
    case DetailAction::kEdit: call(cb_.OnEdit); break;
    case DetailAction::kClone: call(cb_.OnClone); break;
    case DetailAction::kDelete: call(cb_.OnDelete); break;
  }
}

void MonitorDetailView::ChooseEventFilter(EventFilter filter) {
  {
    std::lock_guard lock(mu_);
    state_.event_filter = filter;
    ApplyFilterLocked();
  }
  ui::Wake();
}

void MonitorDetailView::ChooseBeats(BeatsChoice beats) {
  std::shared_ptr<widgets::HeartbeatStripWidget> strip;
  {
    std::lock_guard lock(mu_);
    state_.beats = beats;
    strip = strip_;
  }
  // The buffers are cut at the next heartbeat, never here.
  if (strip) strip->SetMaxBars(static_cast<int>(beats));
  ui::Wake();
}

// Joins all current lines, whatever the filter hides, newest first and without a trailing line
// break.
std::string MonitorDetailView::DiagnosticsText() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (size_t i = 0; i < current_events_.size(); ++i) {
    if (i > 0) text += '\n';
    text += current_events_[i];
  }
  return text;
}

void MonitorDetailView::CopyDiagnostics() {
  // DiagnosticsText takes mu_ itself, so it has to be called before the block that locks it here.
  const std::string text = DiagnosticsText();
  ui::Window* window;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  if (window == nullptr || window->clipboard() == nullptr) return;
  window->clipboard()->SetText(text);
  ShowInformation("Copied", "Sanitized check events copied to clipboard!", window);
}

void MonitorDetailView::ViewCertificate() {
  std::optional<types::TLSCertificateDTO> cert;
  ui::Window* window;
  {
    std::lock_guard lock(mu_);
    window = window_;
    if (state_.monitor) {
      // find is used because operator[] would add an empty trail just for looking.
      auto it = trails_.find(state_.monitor->id);
      if (it != trails_.end()) cert = it->second.cert;
    }
  }
  if (window == nullptr) return;
  if (cert) {
    ShowCertificateDialog(&*cert, window);
  } else {
    ShowInformation("Certificate Information", "No TLS certificate information available for this monitor yet.",
                    window);
  }
}

void MonitorDetailView::AcknowledgeOutage() {
  types::MonitorDTO m;
  {
    std::lock_guard lock(mu_);
    // Both tests are needed: clearing the selection resets the monitor but leaves the banner flag
    // as it was.
    if (!state_.outage_banner || !state_.monitor) return;
    m = *state_.monitor;
  }
  if (cb_.OnAckIncident) cb_.OnAckIncident(m);
}

MonitorDetailState MonitorDetailView::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Returns only the beats the strip shows, which can be fewer than the trail holds. An unknown id
// gives an empty list and creates no trail.
std::vector<widgets::HeartbeatData> MonitorDetailView::Heartbeats(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = trails_.find(id);
  if (it == trails_.end()) return {};
  const std::span<const widgets::HeartbeatData> shown = it->second.StripBeats();
  return {shown.begin(), shown.end()};
}

std::vector<widgets::LatencyPoint> MonitorDetailView::Latencies(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = trails_.find(id);
  return it == trails_.end() ? std::vector<widgets::LatencyPoint>{} : it->second.latency;
}

std::vector<std::string> MonitorDetailView::Events(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = trails_.find(id);
  return it == trails_.end() ? std::vector<std::string>{} : it->second.events;
}

namespace {

ui::Importance ActionImportance(DetailAction a) {
  switch (a) {
    case DetailAction::kSnmpReadOnly: return ui::Importance::kLow;
    case DetailAction::kRebootDevice: return ui::Importance::kHigh;
    case DetailAction::kDelete: return ui::Importance::kDanger;
    default: return ui::Importance::kNormal;
  }
}

const char* ActionIcon(DetailAction a) {
  switch (a) {
    case DetailAction::kCheckNow: return "refresh";
    case DetailAction::kSnmpReadOnly: return "snmp";
    case DetailAction::kRebootDevice: return "reboot";
    case DetailAction::kPause: return "pause";
    case DetailAction::kResume: return "play";
    case DetailAction::kEdit: return "edit";
    case DetailAction::kClone: return "copy";
    case DetailAction::kDelete: return "delete";
  }
  return "";
}

// An icon button whose text takes the colour of a low or danger importance.
bool ImportanceButton(std::string_view icon, std::string_view text, std::string_view id, ui::Importance importance) {
  // One flag decides both the push and the pop, so the style stack balances for every importance.
  const bool tinted = importance == ui::Importance::kLow || importance == ui::Importance::kDanger;
  if (tinted) ImGui::PushStyleColor(ImGuiCol_Text, ui::ImportanceColor(importance));
  const bool pressed = ui::IconButton(icon, text, id, importance);
  if (tinted) ImGui::PopStyleColor();
  return pressed;
}

// Title, subtitle and content of a card; the caller adds anything below.
// A narrow card breaks its lines between the parts of a value ("Avg: 40ms |
// p50: 41ms"), and inside a part only when it is too wide alone.
void DrawCardText(const MetricCard& c) {
  ImGui::PushFont(ui::BoldFont());
  ui::FittedText(c.title, ImGui::GetContentRegionAvail().x, ImGui::GetStyleColorVec4(ImGuiCol_Text));
  ImGui::PopFont();
  ui::PartsText(c.subtitle, " | ", ui::ImportanceColor(ui::Importance::kLow));
  ui::PartsText(c.content, " | ", ImGui::GetStyleColorVec4(ImGuiCol_Text));
}

// A drop-down over the values of an enum, each shown by label(); chosen is
// set when one is picked.
template <typename E, typename Label>
void Combo(const char* id, E current, std::initializer_list<E> entries, Label label, std::optional<E>& chosen) {
  // The width is measured from one fixed label, so the drop-downs are equally wide. The RightAlign
  // calls repeat this expression, and the two must change together.
  ImGui::SetNextItemWidth(ImGui::CalcTextSize("State Changes").x + ImGui::GetFrameHeight() * 2);
  // label() may return a view without a terminating zero, hence the temporary string; it lives
  // until the call has returned.
  if (ImGui::BeginCombo(id, std::string(label(current)).c_str())) {
    for (E e : entries) {
      if (ImGui::Selectable(std::string(label(e)).c_str(), current == e)) chosen = e;
    }
    ImGui::EndCombo();
  }
}

void RightAlign(float width) {
  // In a window narrower than the width, x would fall left of the cursor; the max below stops it
  // there.
  const float x = ImGui::GetWindowContentRegionMax().x - width;
  ImGui::SameLine(std::max(x, ImGui::GetCursorPosX()));
}

// What the user asked for in one frame; run after drawing, no lock held.
struct DetailIntents {
  std::optional<DetailAction> pressed;
  std::optional<BeatsChoice> chosen_beats;
  std::optional<EventFilter> chosen_filter;
  bool copy = false, view_cert = false, ack = false;
};

// Title, badges, target and interval, the action buttons and the outage line.
void DrawHeader(const MonitorDetailState& s, DetailIntents& intents) {
  ui::Label(s.title, {.bold = true});
  ImGui::SameLine();
  ui::Label(s.type_badge, {.importance = ui::Importance::kLow, .bold = true});
  ImGui::SameLine();
  ui::Label(s.status_badge, {.importance = s.status_importance, .bold = true});
  // IsItemHovered asks about the item drawn last, so this must directly follow the status badge.
  // The "%s" keeps a percent sign in the note from being read as a format.
  if (!s.status_note.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", s.status_note.c_str());
  ui::Label(s.target, {.wrap = true});
  ui::Label(s.interval, {.importance = ui::Importance::kLow});

  for (size_t i = 0; i < s.actions.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const DetailAction a = s.actions[i];
    if (ImportanceButton(ActionIcon(a), ActionLabel(a), "action", ActionImportance(a))) intents.pressed = a;
  }
  if (s.outage_banner) {
    ui::Label("⚠️ Active Outage Incident Detected on this monitor!", {.importance = ui::Importance::kDanger});
    ImGui::SameLine();
    if (ui::IconButton("verify", "Acknowledge Incident", "ack")) intents.ack = true;
  }
}

void DrawDeviceCards(const MonitorDetailState& s) {
  ui::Label("Network Infrastructure Telemetry", {.bold = true});
  if (ImGui::BeginTable("device_cards", 4, ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingStretchSame)) {
    for (const MetricCard* c : {&s.device.model, &s.device.uptime, &s.device.cpu, &s.device.memory}) {
      ImGui::TableNextColumn();
      DrawCardText(*c);
    }
    ImGui::EndTable();
  }
}

void DrawHeartbeatHistory(widgets::HeartbeatStripWidget* strip, BeatsChoice beats, DetailIntents& intents) {
  ui::Label("Heartbeat History", {.bold = true});
  RightAlign(ImGui::CalcTextSize("State Changes").x + ImGui::GetFrameHeight() * 2);
  Combo("##beats", beats, {BeatsChoice::k30, BeatsChoice::k50, BeatsChoice::k100}, BeatsChoiceLabel,
        intents.chosen_beats);
  // There is no strip until SetHeartbeatWidget provides one; a label holds its place.
  if (strip) {
    strip->Draw();
  } else {
    ui::Label("Heartbeat History Strip", {.importance = ui::Importance::kLow});
  }
}

// Uptime, latency and certificate cards in one row.
void DrawMetricCards(const MonitorDetailState& s, DetailIntents& intents) {
  // The four columns take the two uptime cards, latency and the certificate. EndTable may only be
  // called when BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable("metric_cards", 4, ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_SizingStretchSame)) {
    return;
  }
  for (const MetricCard* c : {&s.uptime[0], &s.uptime[1], &s.latency}) {
    ImGui::TableNextColumn();
    DrawCardText(*c);
  }
  ImGui::TableNextColumn();
  DrawCardText(s.cert.card);
  // A disabled button does not report a press, so view_cert stays false while there is no
  // certificate to open.
  ImGui::BeginDisabled(!s.cert.view_enabled);
  if (ImportanceButton("tls", "View Cert", "view_cert", ui::Importance::kLow)) intents.view_cert = true;
  ImGui::EndDisabled();
  ImGui::EndTable();
}

void DrawLatencyTrend(widgets::LatencyChartWidget* chart) {
  ui::Label("Response Time Trend (ms)", {.bold = true});
  if (chart) {
    chart->Draw();
  } else {
    ui::Label("Response Time Latency Chart", {.importance = ui::Importance::kLow});
  }
}

// The event filter, Copy Diagnostics and the event lines filling the rest.
void DrawEvents(const MonitorDetailState& s, DetailIntents& intents) {
  ui::Label("Recent Heartbeats & Check Events", {.bold = true});
  const float copy_w = ImGui::CalcTextSize("      Copy Diagnostics").x + ImGui::GetStyle().FramePadding.x * 2;
  // The drop-down and the copy button share the line, so the space reserved is both widths plus
  // the gap between them.
  RightAlign(ImGui::CalcTextSize("State Changes").x + ImGui::GetFrameHeight() * 2 + ImGui::GetStyle().ItemSpacing.x +
             copy_w);
  Combo("##event_filter", s.event_filter, {EventFilter::kAll, EventFilter::kErrors, EventFilter::kChanges},
        EventFilterLabel, intents.chosen_filter);
  ImGui::SameLine();
  if (ui::IconButton("copy", "Copy Diagnostics", "copy_diagnostics")) intents.copy = true;
  // The list takes the height that is left but never less than 140 pixels; in a low window the
  // outer child scrolls instead.
  ImGui::BeginChild("events", ImVec2(0, std::max(140.0f, ImGui::GetContentRegionAvail().y)), true);
  if (s.shown_events.empty()) {
    ui::Label(kNoEventsText, {.importance = ui::Importance::kLow});
  } else {
    for (const auto& line : s.shown_events) ui::Label(line, {.importance = EventImportance(line), .wrap = true});
  }
  // EndChild is due whatever BeginChild returned, unlike the tables and drop-downs.
  ImGui::EndChild();
}

}  // namespace

void MonitorDetailView::Draw() {
  MonitorDetailState s;
  std::shared_ptr<widgets::HeartbeatStripWidget> strip;
  std::shared_ptr<widgets::LatencyChartWidget> chart;
  {
    std::lock_guard lock(mu_);
    // Working on a copy keeps the texts consistent for the whole frame while other calls change
    // state_. The shared pointers likewise keep both widgets alive until the frame is done, even
    // if they are replaced meanwhile.
    s = state_;
    strip = strip_;
    chart = chart_;
  }
  if (!s.visible) return;

  DetailIntents intents;
  ImGui::BeginChild("monitor_detail", ImVec2(0, 0), false);
  DrawHeader(s, intents);
  ImGui::Separator();
  if (s.device_visible) DrawDeviceCards(s);
  DrawHeartbeatHistory(strip.get(), s.beats, intents);
  ImGui::Separator();
  DrawMetricCards(s, intents);
  ImGui::Separator();
  DrawLatencyTrend(chart.get());
  ImGui::Separator();
  DrawEvents(s, intents);
  ImGui::EndChild();

  // Intents run after drawing, no lock held.
  if (intents.chosen_beats) ChooseBeats(*intents.chosen_beats);
  if (intents.chosen_filter) ChooseEventFilter(*intents.chosen_filter);
  // Press, like the other handlers here, locks mu_ itself and reads the current state again
  // instead of relying on the snapshot s.
  if (intents.pressed) Press(*intents.pressed);
  if (intents.copy) CopyDiagnostics();
  if (intents.view_cert) ViewCertificate();
  if (intents.ack) AcknowledgeOutage();
}

std::shared_ptr<MonitorDetailView> NewMonitorDetailView(const types::UserRole& role, MonitorDetailCallbacks cb) {
  return std::make_shared<MonitorDetailView>(role, std::move(cb));
}

}  // namespace ostrel::views
