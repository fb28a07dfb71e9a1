/*
 * Turns a monitor's stored record and its heartbeats into what a view displays: a health word, a
 * counting class, a row label, and average and loss figures. The word KnownHealth picks fits the
 * health argument of both ClassifyMonitor and RowStatusFor. Incoming reports pass through
 * AddCheckReport, which folds the two reports of one manual check into a single entry before
 * HeldBeats trims its list.
 */
#include "client/views/monitor_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "client/views/view_text.h"
#include "core/pkg/types/names.h"

namespace ostrel::views {

// Types are excluded by exact match, so one missing from the list, even an unknown one, counts as
// checked.
bool ServerChecksType(std::string_view type) {
  // Kept in step with the server's checker registry by the form's end-to-end
  // test, which creates one monitor of every type.
  static constexpr std::array<std::string_view, 5> kUnchecked = {"smtp", "udp", "websocket", "game_source",
                                                                 "game_minecraft"};
  return std::find(kUnchecked.begin(), kUnchecked.end(), type) == kUnchecked.end();
}

// Expects beats ordered oldest to newest, since only the last one is consulted. With no beats and
// no stored health the result is an empty string.
std::string KnownHealth(const types::MonitorDTO& m, std::span<const widgets::HeartbeatData> beats) {
  const bool stored = m.health.has_value() && !m.health->empty();
  if (beats.empty()) return stored ? *m.health : std::string();
  // A list fetched after the newest heartbeat may know of a later check.
  if (stored && m.last_check_at && *m.last_check_at > beats.back().timestamp) return *m.health;
  // Equal times land here too, so on a tie the heartbeat wins over the stored word.
  return beats.back().status;
}

MonitorClass ClassifyMonitor(const types::MonitorDTO& m, std::string_view health) {
  if (!m.enabled) return MonitorClass::kPaused;
  // Tested before health, so a leftover "up" on an unchecked type is not counted as up.
  if (!ServerChecksType(m.type)) return MonitorClass::kNone;
  if (health == types::kHealthUp) return MonitorClass::kUp;
  // "pending" is a failure being retried: it is counted with the outages.
  if (health == types::kHealthDown || health == types::kHealthPending) return MonitorClass::kDown;
  if (health == "maintenance") return MonitorClass::kMaint;
  return MonitorClass::kNone;
}

RowStatus RowStatusFor(const types::MonitorDTO& m, std::string_view health) {
  if (!m.enabled) return {"❚❚", "PAUSED", ui::Importance::kLow};
  if (!ServerChecksType(m.type)) return {"⊘", "NOT CHECKED", ui::Importance::kLow};
  if (health == types::kHealthUp) return {"●", "UP", ui::Importance::kSuccess};
  if (health == types::kHealthDown) return {"■", "DOWN", ui::Importance::kDanger};
  // Gets its own label here, although ClassifyMonitor puts the same word under kDown.
  if (health == types::kHealthPending) return {"▲", "PENDING", ui::Importance::kWarning};
  if (health == "maintenance") return {"▲", "MAINT", ui::Importance::kWarning};
  // No state yet, "unknown", or a word this build does not know.
  if (health.empty() || health == types::kHealthUnknown) return {"○", "PENDING", ui::Importance::kLow};
  return {"○", UnicodeToUpper(health), ui::Importance::kLow};
}

// Accepts an object, or a JSON string whose text is itself an object, and unwraps just one such
// layer. Arrays, numbers, null and unparsable text give nullopt.
std::optional<json::Value> ConfigObject(std::string_view config) {
  auto parsed = json::Parse(config);
  if (!parsed.ok()) return std::nullopt;
  if (parsed->is_object()) return std::move(*parsed);
  if (!parsed->is_string()) return std::nullopt;
  auto inner = json::Parse(parsed->get_ref<const std::string&>());
  if (!inner.ok() || !inner->is_object()) return std::nullopt;
  return std::move(*inner);
}

namespace {

// The twin of a report arrives while its manual check's request is answered:
// only the newest few heartbeats of the monitor can be it.
constexpr size_t kTwinReach = 16;

// One report must be live and the other a manual result. An entry already marked kPaired matches
// neither, so it can't absorb a third report.
bool SameCheck(const widgets::HeartbeatData& held, const widgets::HeartbeatData& hb) {
  using widgets::CheckReport;
  const bool other_kind = (held.report == CheckReport::kLive && hb.report == CheckReport::kManualResult) ||
                          (held.report == CheckReport::kManualResult && hb.report == CheckReport::kLive);
  if (!other_kind || held.status != hb.status || held.latency_ms != hb.latency_ms) return false;
  const Time& live = held.report == CheckReport::kLive ? held.timestamp : hb.timestamp;
  const Time& result = held.report == CheckReport::kLive ? hb.timestamp : held.timestamp;
  // Whole seconds since the epoch: the zone each was written in plays no part.
  const int64_t gap = result.Unix() - live.Unix();
  // The result may not precede its live report: with live at 100, a result at 99 is refused and
  // one at 100 is accepted.
  return gap >= 0 && gap <= kRecordingSeconds;
}

}  // namespace

bool AddCheckReport(std::vector<widgets::HeartbeatData>& beats, const widgets::HeartbeatData& hb) {
  const size_t reach = std::min(beats.size(), kTwinReach);
  // Newest first, with i one above the index so the unsigned counter never goes below zero: three
  // beats give i = 3, 2, 1, and an empty list skips the loop.
  for (size_t i = beats.size(); i > beats.size() - reach; --i) {
    widgets::HeartbeatData& held = beats[i - 1];
    if (!SameCheck(held, hb)) continue;
    held.report = widgets::CheckReport::kPaired;
    // False means the list did not grow; the held entry keeps its own timestamp.
    return false;
  }
  beats.push_back(hb);
  return true;
}

bool HeldBeats::Add(const widgets::HeartbeatData& hb) {
  if (!AddCheckReport(beats, hb)) return false;
  if (beats.size() > kHeldBeats) {
    // Drops from the front, where the earliest added entries are.
    beats.erase(beats.begin(), beats.end() - static_cast<std::ptrdiff_t>(kHeldBeats));
    cut = true;
  }
  return true;
}

bool MeasuredResponse(const widgets::HeartbeatData& hb) { return hb.status == types::kHealthUp; }

namespace {

WindowFigures FiguresFrom(std::span<const widgets::HeartbeatData> beats, std::optional<Time> start) {
  WindowFigures f;
  double sum = 0;
  size_t down = 0;
  for (const auto& hb : beats) {
    // The start itself is inside the window, and beats need not be sorted.
    if (start && hb.timestamp < *start) continue;
    ++f.count;
    if (hb.status == types::kHealthDown) ++down;
    if (!MeasuredResponse(hb)) continue;
    ++f.responses;
    sum += static_cast<double>(hb.latency_ms);
  }
  // Avoids dividing zero by zero; the figures keep their defaults.
  if (f.count == 0) return f;
  if (f.responses > 0) f.avg_ms = sum / static_cast<double>(f.responses);
  // Divide first, then scale: 11 of 20 is 55.00000000000001, shown "55.0%".
  f.loss = static_cast<double>(down) / static_cast<double>(f.count) * 100;
  return f;
}

}  // namespace

// Only the lower edge is bounded: ref 1000 and 300 seconds take everything from 700 on, beats
// later than ref included.
WindowFigures FiguresSince(std::span<const widgets::HeartbeatData> beats, Time ref, int64_t seconds) {
  return FiguresFrom(beats, ref.AddSeconds(-seconds));
}

WindowFigures FiguresOf(std::span<const widgets::HeartbeatData> beats) { return FiguresFrom(beats, std::nullopt); }

std::string HeldSpan::Text(Time ref) const {
  if (from_sign_in) return "since sign-in";
  // Both times go to local time first, so "same day" follows the local calendar: 23:50 seen at
  // 00:10 gets the full date.
  const Time::Civil from = since.Local().ToCivil(), to = ref.Local().ToCivil();
  if (from.year == to.year && from.month == to.month && from.day == to.day) {
    return fmt::format("since {:02}:{:02}", from.hour, from.minute);
  }
  return fmt::format("since {}-{:02}-{:02} {:02}:{:02}", from.year, from.month, from.day, from.hour, from.minute);
}

}  // namespace ostrel::views
