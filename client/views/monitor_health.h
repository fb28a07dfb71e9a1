// What the window knows of a monitor's health, and how a list row and the
// detail header show it. The dashboard and the detail view both decide from
// these functions, so they never disagree.
//
// A monitor's health is the newer of the server's stored state (sent with
// the monitor list) and the newest heartbeat the window received. Without
// either the window knows nothing and says so: a monitor is never shown as
// up without evidence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/ui/theme.h"
#include "client/widgets/heartbeat.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

// A monitor's config as an object: the text itself, or a JSON string holding
// one (as older clients stored it); none for anything else.
std::optional<json::Value> ConfigObject(std::string_view config);

// The form offers these types but the server has no checker for them: such a
// monitor is stored and never checked.
bool ServerChecksType(std::string_view type);
inline constexpr char kNotCheckedNote[] = "stored only: this server does not check this type";

// beats oldest first; empty when the window knows nothing.
std::string KnownHealth(const types::MonitorDTO& m, std::span<const widgets::HeartbeatData> beats);

// Where a monitor stands for the filter buttons and their counters. kNone
// (no state yet, not checked) counts under All only.
enum class MonitorClass { kUp, kDown, kMaint, kPaused, kNone };
MonitorClass ClassifyMonitor(const types::MonitorDTO& m, std::string_view health);

// The pill and word of a row: "●" "UP", "■" "DOWN", "○" "PENDING", ...
struct RowStatus {
  std::string pill;
  std::string word;
  ui::Importance importance = ui::Importance::kSuccess;
};
RowStatus RowStatusFor(const types::MonitorDTO& m, std::string_view health);

// The heartbeats the window keeps per monitor for its figures.
inline constexpr size_t kHeldBeats = 2000;

// Adds one report of a check to a monitor's heartbeats (oldest first), or
// marks the heartbeat that already stands for it: the server sends every
// check live, and the answer to a manual check reports that check once
// more, in either order. Whichever comes first is kept, as kPaired. Two
// reports are of one check when one is live and the other a manual result,
// neither paired yet, with the same status and latency, and the live
// report's whole second (its text has no fraction) is the result's or up to
// kRecordingSeconds before it: the result's time is taken after the check
// was recorded. Returns whether hb was added.
bool AddCheckReport(std::vector<widgets::HeartbeatData>& beats, const widgets::HeartbeatData& hb);
inline constexpr int64_t kRecordingSeconds = 2;

// Whether a heartbeat's latency is a response time: only a check that
// succeeded measured one. A failed check's latency is how long it took to
// fail (a refused connection, a time-out), which no average may take in.
bool MeasuredResponse(const widgets::HeartbeatData& hb);

// Heartbeats of one window back from a reference time.
struct WindowFigures {
  size_t count = 0;      // heartbeats in the window; none: no figure at all
  size_t responses = 0;  // of them, those with a MeasuredResponse
  double avg_ms = 0;     // over the responses
  double loss = 0;       // percent of the heartbeats whose status is "down"
};
// Counts the heartbeats not before ref - seconds (newer ones count too).
WindowFigures FiguresSince(std::span<const widgets::HeartbeatData> beats, Time ref, int64_t seconds);
// Counts every one of beats.
WindowFigures FiguresOf(std::span<const widgets::HeartbeatData> beats);

// What the heartbeats a view holds for a monitor cover: every one received
// since `since`. That is the sign-in until the view drops the oldest of a
// full buffer, and then the oldest it still holds. The default covers all
// time.
struct HeldSpan {
  Time since;
  bool from_sign_in = true;

  // Whether the heartbeats reach back over the window of seconds before ref.
  bool Covers(Time ref, int64_t seconds) const { return since <= ref.AddSeconds(-seconds); }
  // "since sign-in", or once heartbeats were dropped "since 14:02" (local
  // time), "since 2026-03-01 14:02" on another day than ref.
  std::string Text(Time ref) const;
};

// A monitor's heartbeats as a view holds them for its figures: one per
// check (AddCheckReport), the newest kHeldBeats, oldest first.
struct HeldBeats {
  std::vector<widgets::HeartbeatData> beats;
  bool cut = false;  // whether older ones were dropped

  // Adds hb as AddCheckReport does, then drops the oldest past kHeldBeats.
  // Returns whether hb was added.
  bool Add(const widgets::HeartbeatData& hb);
  // What beats cover in a view built at signed_in.
  HeldSpan Span(Time signed_in) const { return cut ? HeldSpan{beats.front().timestamp, false} : HeldSpan{signed_in}; }
};

}  // namespace ostrel::views
