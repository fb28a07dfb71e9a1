// The dashboard: status filter buttons with counters, a search entry, the
// monitor list with per-row latency and loss statistics, and a right pane
// hosting the monitor detail view.
//
// The view never talks to the server: the shell hands it the monitor list and
// every heartbeat it learns of, and the view calls the shell back when a
// monitor is selected or a new one is asked for. Statistics come from the
// heartbeats received since sign-in. Setters may be called from any thread;
// Draw runs on the UI thread and calls callbacks after drawing, no lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/ui/theme.h"
#include "client/views/callbacks.h"
#include "client/views/monitor_health.h"
#include "client/views/view.h"
#include "client/widgets/heartbeat.h"
#include "core/pkg/runtime/time.h"
#include "core/pkg/types/names.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

// Latency and loss over the last minute, hour and day, as far as the held
// heartbeats reach back.
struct MonitorStats {
  WindowFigures last_1m, last_60m, last_24h;
  // How many of the three windows, shortest first, the held heartbeats
  // cover; the others have no figures of their own but share held.
  int covered = 3;
  std::string span;                                   // what held covers: "since sign-in"
  WindowFigures held;                                 // every held heartbeat
  std::string last_status;                            // "unknown" without heartbeats
  std::vector<widgets::HeartbeatData> last_20_pings;  // oldest first
};

// beats oldest first, all that is held since held.since. A zero ref means
// now; a heartbeat newer than ref moves ref to it. Loss counts only the
// status "down"; the averages only checks that measured a response time.
MonitorStats ComputeMonitorStats(std::span<const widgets::HeartbeatData> beats, Time ref, const HeldSpan& held = {});
// "25%" for a whole number, else one decimal: "33.3%".
std::string FormatLoss(double loss);
// "1m: 150ms (50% loss) | 60m: -- (100% loss) | 24h: --": "--" alone for a
// window without heartbeats, "--" for the latency of one without responses.
// The windows the heartbeats do not cover make one part that names what
// they do: "1m: 9ms (0% loss) | since sign-in: 9ms (0% loss)".
std::string FormatMonitorStats(const MonitorStats& s);

// The status filter buttons: every monitor, or those of one MonitorClass.
enum class StatusFilter { kAll, kUp, kDown, kMaint, kPaused };

struct DashboardCounts {
  int all = 0, up = 0, down = 0, maint = 0, paused = 0;
};

// One list row as drawn.
struct DashboardRow {
  types::MonitorDTO monitor;
  RowStatus status;
  std::string type_upper;
  std::string stats_line;
  std::vector<widgets::HeartbeatData> last_20_pings;
  bool selected = false;
};

inline constexpr char kDashboardDetailHint[] = "Select a monitor from the left list to view details";
inline constexpr char kDashboardSearchHint[] = "Search monitors (/ to focus)...";

class DashboardView : public View {
 public:
  DashboardView(types::UserRole role, DashboardCallbacks cb);

  // UI thread.
  void Draw() override;

  // Any thread.
  void SetDetail(std::shared_ptr<View> detail);
  // The search entry takes the keyboard focus at the next frame.
  void FocusSearch();
  // Replaces the list (server order); filter and search persist.
  void SetMonitors(std::vector<types::MonitorDTO> monitors);
  // Keeps the newest 2000 per monitor id, in call order, for any id; the
  // second report of one check adds nothing (AddCheckReport).
  void AddMonitorHeartbeat(int64_t monitor_id, const widgets::HeartbeatData& hb);
  // Whether live updates arrive; without them the rows show their last
  // known state, marked as such.
  void SetLive(bool live);
  bool Live() const;

  // What the controls do; UI thread in the window, any thread in tests.
  // The active filter pressed again returns to all.
  void SetStatusFilter(StatusFilter filter);
  // Trimmed and lower-cased; the counters do not change.
  void SetSearch(std::string_view text);
  // A click on the row of monitor id: OnSelectMonitor with a copy, if listed.
  void SelectMonitor(int64_t id);
  // Marks the row of the monitor shown beside the list (0: none), without
  // OnSelectMonitor: the shell chose it, not a click.
  void MarkSelected(int64_t id);
  // "Add Monitor": OnAddMonitor, for an administrator only.
  void PressAddMonitor();

  // Reads for the window and for tests.
  bool ShowsAddMonitor() const { return role_ == types::kRoleAdmin; }
  StatusFilter ActiveStatusFilter() const;
  std::string SearchFilter() const;
  DashboardCounts Counts() const;
  int64_t SelectedID() const;
  std::vector<types::MonitorDTO> FilteredMonitors() const;
  std::vector<widgets::HeartbeatData> Heartbeats(int64_t monitor_id) const;
  // Rows first..first+count of the filtered list, statistics against now.
  std::vector<DashboardRow> Rows(size_t first, size_t count, Time now) const;
  size_t RowCount() const;

 private:
  void ApplyFilterLocked();
  void RecountLocked();
  std::string HealthLocked(const types::MonitorDTO& m) const;
  void DrawFilterRow(std::optional<StatusFilter>& pressed_filter);
  void DrawLeftPane(std::optional<int64_t>& clicked_id, bool& add_pressed);
  void DrawRow(const DashboardRow& row, int stats_lines, bool live, std::optional<int64_t>& clicked_id);

  const types::UserRole role_;
  const DashboardCallbacks cb_;
  const Time signed_in_ = Time::Now();  // the view is built at each sign-in
  std::atomic<bool> focus_search_{false};

  mutable std::mutex mu_;  // guards the fields below
  std::vector<types::MonitorDTO> all_;
  // Per entry of all_: the lower-cased name and type the search looks in.
  std::vector<std::pair<std::string, std::string>> search_keys_;
  std::vector<size_t> filtered_;  // indices into all_
  std::map<int64_t, HeldBeats> beats_;
  int64_t selected_id_ = 0;
  std::string search_;
  StatusFilter status_filter_ = StatusFilter::kAll;
  DashboardCounts counts_;
  bool live_ = true;
  std::shared_ptr<View> detail_;

  // UI thread only.
  std::array<char, 256> search_buffer_{};
};

std::shared_ptr<DashboardView> NewDashboardView(const types::UserRole& role, DashboardCallbacks cb);

}  // namespace ostrel::views
