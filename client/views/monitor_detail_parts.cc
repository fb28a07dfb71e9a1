// The detail view's pure pieces: texts, cards, masking, the event filter,
// the actions by role and type, and the reboot dialog.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "client/ui/controls.h"
#include "client/views/monitor_detail_view.h"
#include "client/views/view_text.h"
#include "client/widgets/pixels.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/types/config_mask.h"

namespace ostrel::views {

namespace {

// The match is exact, case included, so "MikroTik" is not a device type here; UsesTls, by
// contrast, folds the case of the type it tests.
bool IsDeviceType(std::string_view type) { return type == "mikrotik" || type == "unifi"; }

// "[12:40:05] text" without its time of day, so that the digits of the clock
// never decide a filter or a colour.
std::string_view WithoutTimePrefix(std::string_view line) {
  constexpr std::string_view kShape = "[00:00:00] ";
  if (line.size() < kShape.size()) return line;
  // A '0' in the shape accepts any digit, and every other character must match itself. "[12:40:05]
  // up" gives "up", while "[12:40] service up" has a bracket where the second colon belongs and
  // comes back whole. Ranges are not checked, so "[99:99:99] " is cut as well.
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i], got = line[i];
    if (want == '0' ? (got < '0' || got > '9') : got != want) return line;
  }
  return line.substr(kShape.size());
}

// An HTTP client or server error code: a number of exactly three digits
// starting with 4 or 5 that is not a latency ("404ms").
bool HasHttpErrorCode(std::string_view text) {
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // Each run of digits is judged as a whole. "http 503" holds the run "503" and passes; "1404" is
  // one run of four digits, so its last three are never taken for a 404.
  for (size_t i = 0; i < text.size();) {
    if (!digit(i)) {
      ++i;
      continue;
    }
    size_t end = i;
    while (digit(end)) ++end;
    // A dot touching the run marks it as part of a larger number: neither the 500 in "1.500" nor
    // the 404 in "404.25" counts.
    const bool decimal = (i > 0 && text[i - 1] == '.') || (end < text.size() && text[end] == '.');
    // Spaces after the run are skipped on a separate view, so "450 ms" is a latency just like
    // "450ms" and the scan position stays untouched.
    std::string_view rest = text.substr(end);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const bool latency = rest.substr(0, 2) == "ms";
    if (end - i == 3 && (text[i] == '4' || text[i] == '5') && !decimal && !latency) return true;
    i = end;
  }
  return false;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return Contains(text, p); });
}

// The words are in lower case, so the caller has to fold the text first, as EventPassesFilter
// does.
bool LooksLikeError(std::string_view lower_text) {
  return ContainsAny(lower_text, {"error", "fail", "down", "outage"}) || HasHttpErrorCode(lower_text);
}

}  // namespace

// The largest unit present decides the form, and seconds are dropped once there are days: 90061
// gives "1d 1h 1m", 3661 gives "1h 1m 1s" and 59 gives "0m 59s". Zero and negative input give
// "0s".
std::string FormatUptimeSeconds(int64_t seconds) {
  if (seconds <= 0) return "0s";
  const int64_t days = seconds / 86400, hours = (seconds % 86400) / 3600, minutes = (seconds % 3600) / 60,
                rest = seconds % 60;
  if (days != 0) return fmt::format("{}d {}h {}m", days, hours, minutes);
  if (hours != 0) return fmt::format("{}h {}m {}s", hours, minutes, rest);
  return fmt::format("{}m {}s", minutes, rest);
}

// A blank config, one that yields no object, and a missing or non-string mode all count as not
// SNMP. For a device type, ActionsFor then offers the reboot to an admin.
bool IsSNMPMonitor(std::string_view config) {
  if (TrimSpace(config).empty()) return false;
  auto obj = ConfigObject(config);
  if (!obj) return false;
  auto it = obj->find("monitoring_mode");
  if (it == obj->end() || !it->is_string()) return false;
  return EqualFold(TrimSpace(it->get_ref<const std::string&>()), "snmp");
}

std::string MaskedTargetConfig(std::string_view config) {
  auto obj = ConfigObject(config);
  if (!obj) return std::string(config);
  // These keys are hidden whatever they hold; the shared rules then catch
  // credentials under other names, in headers, URLs and connection strings.
  for (const char* key :
       {"password", "api_token", "token", "bearer_token", "basic_auth_pass", "snmp_community", "dsn"}) {
    // The check comes first because operator[] would insert a missing key, and the text would then
    // show a field the config does not have. The type of the old value does not matter: a number
    // or an object is replaced too.
    if (obj->contains(key)) (*obj)[key] = types::kCredentialMask;
  }
  types::MaskConfigCredentials(*obj);
  // Shown, not sent: "<" stays "<"; bytes that are not UTF-8 never throw here.
  return obj->dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string_view EventFilterLabel(EventFilter f) {
  switch (f) {
    case EventFilter::kAll: return "All Events";
    case EventFilter::kErrors: return "Errors Only";
    case EventFilter::kChanges: return "State Changes";
  }
  return "";
}

// Folding once here lets the word lists stay in lower case. The filters overlap: "State: UP ->
// DOWN" passes kErrors through "down" and kChanges through "state".
bool EventPassesFilter(std::string_view line, EventFilter filter) {
  const std::string text = UnicodeToLower(WithoutTimePrefix(line));
  switch (filter) {
    case EventFilter::kAll: return true;
    case EventFilter::kErrors: return LooksLikeError(text);
    case EventFilter::kChanges: return ContainsAny(text, {"state", "initialized", "transition", "ack"});
  }
  return true;
}

std::string_view BeatsChoiceLabel(BeatsChoice b) {
  switch (b) {
    case BeatsChoice::k30: return "30 Beats";
    case BeatsChoice::k50: return "50 Beats";
    case BeatsChoice::k100: return "100 Beats";
  }
  return "";
}

// Danger is tested first, so a line with both "state" and "down" gets kDanger, not kWarning. These
// word lists are separate from the filter's: "outage" alone passes kErrors but stays kNormal here,
// and a word added to one place does not reach the other.
ui::Importance EventImportance(std::string_view line) {
  const std::string text = UnicodeToLower(WithoutTimePrefix(line));
  if (ContainsAny(text, {"error", "down", "fail"}) || HasHttpErrorCode(text)) return ui::Importance::kDanger;
  if (ContainsAny(text, {"state", "ack", "reboot", "⚠️"})) return ui::Importance::kWarning;
  return ui::Importance::kNormal;
}

DeviceCards BuildDeviceCards(const types::DeviceTelemetryDTO& t) {
  DeviceCards c;
  c.model.title = t.model.empty() ? UnicodeToUpper(t.device_type) : t.model;
  c.model.subtitle = t.firmware_version.empty() ? "Device Model" : "Firmware: " + t.firmware_version;
  c.uptime.title = FormatUptimeSeconds(t.uptime_seconds);
  c.uptime.subtitle = "System Uptime";
  c.cpu.title = fmt::format("{:.1f}%", t.cpu_load_percent);
  c.cpu.subtitle = "CPU Load";
  if (t.temperature_c) c.cpu.subtitle += fmt::format(" | Temp: {:.1f}°C", *t.temperature_c);
  // Without a positive total there is nothing to divide by, so the card falls back to plain
  // labels.
  if (t.memory_total_bytes <= 0) {
    c.memory.title = "Memory Utilization";
    c.memory.subtitle = "RAM Usage";
  } else {
    const double used = static_cast<double>(t.memory_used_bytes), total = static_cast<double>(t.memory_total_bytes);
    // Bytes are divided by 1024 * 1024: 268435456 used of 1073741824 shows "256 / 1024 MB" and
    // "Memory (25.0%)".
    c.memory.title = fmt::format("{:.0f} / {:.0f} MB", used / 1048576.0, total / 1048576.0);
    c.memory.subtitle = fmt::format("Memory ({:.1f}%)", 100.0 * used / total);
  }
  // A reported client count replaces whichever subtitle was set above, so this has to come last;
  // the title keeps the memory figures.
  if (t.connected_clients) c.memory.subtitle = fmt::format("Clients: {} | RAM", *t.connected_clients);
  return c;
}

namespace {

struct UptimeWindow {
  const char* name;
  int64_t seconds;
};
constexpr UptimeWindow kDay{"24h", 86400}, kMonth{"30d", 30 * 86400};

std::string CountText(const WindowFigures& f) {
  return fmt::format("from {} heartbeat{}", f.count, f.count == 1 ? "" : "s");
}

// Two decimals: with at most kHeldBeats held, a single "down" never rounds
// away to 100.00%.
std::string UptimeText(const WindowFigures& f) { return fmt::format("{:.2f}%", 100 - f.loss); }

// The card starts as the "--" placeholder and is returned that way when no beat falls in the
// window, so a percentage is never shown for nothing.
MetricCard WindowCard(const UptimeWindow& w, std::span<const widgets::HeartbeatData> beats, Time ref) {
  MetricCard card{fmt::format("Uptime ({})", w.name), "--", "not enough data"};
  const WindowFigures f = FiguresSince(beats, ref, w.seconds);
  if (f.count == 0) return card;
  card.subtitle = UptimeText(f);
  card.content = CountText(f);
  return card;
}

// Counts all the beats given instead of a fixed window, and puts the held time in the text so that
// the figure is not read as a 24h or 30d one.
MetricCard HeldCard(std::span<const widgets::HeartbeatData> beats, Time ref, const HeldSpan& held) {
  MetricCard card{"Uptime", "--", held.Text(ref) + " | no heartbeat"};
  const WindowFigures f = FiguresOf(beats);
  if (f.count == 0) return card;
  card.subtitle = UptimeText(f);
  card.content = held.Text(ref) + " | " + CountText(f);
  return card;
}

}  // namespace

std::array<MetricCard, 2> BuildUptimeCards(std::span<const widgets::HeartbeatData> beats, Time ref,
                                           const HeldSpan& held) {
  // A beat may be stamped ahead of the given time; the reference then moves up to it. back() is
  // taken as the newest beat, so the span has to be ordered oldest first.
  if (!beats.empty() && beats.back().timestamp > ref) ref = beats.back().timestamp;
  // A window gets its own card only when the held span covers it. With ten days held, the cards
  // are 24h and everything held; with five hours, everything held comes first and the 24h card
  // stays at "--" with the reason.
  if (held.Covers(ref, kMonth.seconds)) return {WindowCard(kDay, beats, ref), WindowCard(kMonth, beats, ref)};
  if (held.Covers(ref, kDay.seconds)) return {WindowCard(kDay, beats, ref), HeldCard(beats, ref, held)};
  return {HeldCard(beats, ref, held), MetricCard{"Uptime (24h)", "--", "needs 24h of heartbeats"}};
}

MetricCard BuildLatencyCard(std::span<const widgets::LatencyPoint> points) {
  // Returning here keeps an empty list away from the percentile computation.
  if (points.empty()) return {"Latency Metrics", "--", "not enough data"};
  std::vector<double> ms;
  for (const auto& p : points) ms.push_back(p.latency_ms);
  const widgets::LatencyStats st = widgets::ComputeLatencyStats(ms);
  return {"Latency Metrics",
          fmt::format("Avg: {:.0f}ms | p50: {:.0f}ms | p95: {:.0f}ms | p99: {:.0f}ms", st.avg, st.p50, st.p95, st.p99),
          fmt::format("last {} up check{}", ms.size(), ms.size() == 1 ? "" : "s")};
}

// Only the word changes for the detail view; the pill and the importance stay as RowStatusFor
// chose them.
RowStatus HealthBadge(const types::MonitorDTO& m, std::string_view health) {
  RowStatus badge = RowStatusFor(m, health);
  if (badge.word == "UP") badge.word = "OPERATIONAL";
  return badge;
}

// Either pointer may be null. A certificate takes precedence over the monitor's type: once there
// is one, it is shown and can be opened even if UsesTls would say no. The monitor only decides the
// text while there is none.
CertCard BuildCertCard(const types::TLSCertificateDTO* cert, const types::MonitorDTO* monitor) {
  CertCard c;
  if (cert != nullptr) {
    c.card.subtitle = cert->Summary();
    std::string cn = cert->subject;
    // The name falls back from the subject to the first DNS name, then to a fixed text, so "CN: "
    // is never left bare.
    if (cn.empty() && !cert->dns_names.empty()) cn = cert->dns_names.front();
    if (cn.empty()) cn = "Certificate Details";
    c.card.content = "CN: " + cn;
    c.view_enabled = true;
    return c;
  }
  c.card.subtitle = monitor != nullptr && UsesTls(*monitor) ? "Awaiting Check" : "N/A (Non-TLS)";
  return c;
}

bool UsesTls(const types::MonitorDTO& m) {
  if (EqualFold(m.type, "tls")) return true;
  // The target URL: the config's "url", or a config that is the URL itself
  // (bare, or as a JSON string).
  std::string url;
  if (auto obj = ConfigObject(m.config)) {
    auto it = obj->find("url");
    if (it != obj->end() && it->is_string()) url = it->get<std::string>();
  } else if (auto parsed = json::Parse(m.config); parsed.ok() && parsed->is_string()) {
    url = parsed->get<std::string>();
  } else {
    url = m.config;
  }
  constexpr std::string_view kScheme = "https://";
  const std::string_view target = TrimSpace(url);
  return EqualFold(target.substr(0, kScheme.size()), kScheme);
}

// The order here is the order of the buttons, and Press refuses whatever is not in the list. An
// admin on an enabled SNMP "mikrotik" gets Check Now, SNMP Read-Only, Pause, Edit, Clone, Delete;
// any other role gets Check Now alone.
std::vector<DetailAction> ActionsFor(const types::UserRole& role, const types::MonitorDTO& m) {
  std::vector<DetailAction> actions = {DetailAction::kCheckNow};
  if (role != types::kRoleAdmin) return actions;
  if (IsDeviceType(m.type)) {
    actions.push_back(IsSNMPMonitor(m.config) ? DetailAction::kSnmpReadOnly : DetailAction::kRebootDevice);
  }
  actions.push_back(m.enabled ? DetailAction::kPause : DetailAction::kResume);
  actions.insert(actions.end(), {DetailAction::kEdit, DetailAction::kClone, DetailAction::kDelete});
  return actions;
}

std::string ActionLabel(DetailAction a) {
  switch (a) {
    case DetailAction::kCheckNow: return "Check Now";
    case DetailAction::kSnmpReadOnly: return "SNMP Read-Only";
    case DetailAction::kRebootDevice: return "Reboot Device";
    case DetailAction::kPause: return "Pause";
    case DetailAction::kResume: return "Resume";
    case DetailAction::kEdit: return "Edit";
    case DetailAction::kClone: return "Clone";
    case DetailAction::kDelete: return "Delete";
  }
  return "";
}

// The warning reads monitor_, not the parameter, which has been moved from by then. Members are
// initialised in declaration order, so monitor_ must stay declared ahead of warning_.
RebootDialog::RebootDialog(types::MonitorDTO monitor,
                           std::function<void(const types::MonitorDTO&, const std::string&)> on_confirm)
    : monitor_(std::move(monitor)),
      on_confirm_(std::move(on_confirm)),
      warning_(fmt::format("⚠️ WARNING: Rebooting {} ({}) will temporarily disrupt connected network traffic. Are "
                           "you sure you wish to proceed?",
                           monitor_.name, UnicodeToUpper(monitor_.type))) {}

void RebootDialog::SetReason(std::string_view reason) {
  // Clearing the buffer and copying at most size - 1 bytes leaves a terminating zero, which the
  // reads through data() depend on. A longer reason is cut, and nothing of an earlier one remains.
  reason_.fill('\0');
  std::copy_n(reason.begin(), std::min(reason.size(), reason_.size() - 1), reason_.begin());
}

// Confirms without a drawn frame: it hides the dialog first, then reports the trimmed reason,
// which is empty if only blanks were typed. The button in DrawContent passes the same values
// through frame.Close.
void RebootDialog::Confirm() {
  Hide();
  if (on_confirm_) on_confirm_(monitor_, std::string(TrimSpace(reason_.data())));
}

void RebootDialog::DrawContent(ui::DialogFrame& frame) {
  ui::Label(warning_, {.importance = ui::Importance::kDanger, .wrap = true});
  ImGui::Spacing();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Reboot Reason");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(-1);
  ImGui::InputTextWithHint("##reason", "Optional reason (e.g. routine maintenance / unresponsive)", reason_.data(),
                           reason_.size());
  const ImGuiStyle& st = ImGui::GetStyle();
  // The leading spaces in the measured text leave room for the button's icon.
  const float confirm_w = ImGui::CalcTextSize("      Confirm Reboot").x + st.FramePadding.x * 2;
  const float cancel_w = ImGui::CalcTextSize("Cancel").x + st.FramePadding.x * 2;
  // The buttons sit in the bottom right corner: both widths, the gap between them and the window
  // padding are taken off the window's width.
  ImGui::SetCursorPosY(ImGui::GetWindowHeight() - ImGui::GetFrameHeight() - st.WindowPadding.y);
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - confirm_w - cancel_w - st.ItemSpacing.x - st.WindowPadding.x);
  if (ImGui::Button("Cancel##reboot")) frame.Close();
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, ui::ImportanceColor(ui::Importance::kDanger));
  const bool confirmed = ui::IconButton("reboot", "Confirm Reboot", "confirm_reboot");
  // The colour is popped before the result is acted on, so the style stack is balanced on both
  // paths.
  ImGui::PopStyleColor();
  if (confirmed) {
    // The continuation runs after the dialog is gone and holds its own copies.
    frame.Close([fn = on_confirm_, m = monitor_, reason = std::string(TrimSpace(reason_.data()))] {
      if (fn) fn(m, reason);
    });
  }
}

}  // namespace ostrel::views
