/*
 * Exercises the dashboard from its pure functions up to real frames. Statistics, row status and
 * case mapping are called directly with hand-made heartbeats and monitors and compared with the
 * exact text or status they must yield. The model tests feed a view through its setters and read
 * back the filtered ids, counters, rows and callbacks, without drawing. The last test draws the
 * view in a headless ImGui context while other threads feed it, then clicks at computed positions.
 * Times are offsets from one fixed instant, so results don't depend on when the tests run.
 */
#include "client/views/dashboard_view.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <thread>

#include "client/ui/headless.h"
#include "client/views/testing/time_zone.h"
#include "client/views/view_text.h"

namespace ostrel::views {
namespace {

// 2023-11-14 22:13:20 UTC. The time of day matters to the span test, which expects a clock time
// counted back from here.
const Time kRef = Time::FromUnix(1'700'000'000);

// The age counts back from kRef, so a larger age is an older heartbeat and a negative one lies
// after kRef: Beat(-60, ...) is a minute in the future.
widgets::HeartbeatData Beat(int64_t age_s, int64_t latency, std::string status) {
  return {.timestamp = kRef.AddSeconds(-age_s), .latency_ms = latency, .status = std::move(status)};
}

// Leaves health and last_check_at unset, so a monitor made here has no stored state unless the
// test adds one.
types::MonitorDTO Monitor(int64_t id, std::string name, std::string type, bool enabled = true) {
  types::MonitorDTO m;
  m.id = id;
  m.name = std::move(name);
  m.type = std::move(type);
  m.enabled = enabled;
  return m;
}

// Each expected line pins latency and loss separately: a "down" beat raises the loss but its
// latency stays out of the average, so 100ms down with 200ms up reads 200ms and 50%.
TEST(DashboardStats, WindowsAveragesAndLosses) {
  struct Case {
    std::string name;
    std::vector<widgets::HeartbeatData> beats;
    std::string want;
  };
  // Edges worth knowing: a beat exactly 86400 s old is still in the day, one of 86401 s is not. In
  // the future case the reference moves to kRef+60, which makes the other beat 90 s old: it leaves
  // the minute (100% loss, no latency) but stays in the hour (10ms, 1 of 2 lost). The mean of 150
  // and 151 is 150.5, which rounds to the even 150.
  const std::vector<Case> cases = {
      {"none", {}, "1m: -- | 60m: -- | 24h: --"},
      {"down counts as loss, its latency is no response time",
       {Beat(20, 100, "down"), Beat(10, 200, "up")},
       "1m: 200ms (50% loss) | 60m: 200ms (50% loss) | 24h: 200ms (50% loss)"},
      {"two minutes old leaves the minute",
       {Beat(120, 40, "up")},
       "1m: -- | 60m: 40ms (0% loss) | 24h: 40ms (0% loss)"},
      {"pending is neither loss nor response; a day old is in the day",
       {Beat(86400, 10, "up"), Beat(5, 30, "pending")},
       "1m: -- (0% loss) | 60m: -- (0% loss) | 24h: 10ms (0% loss)"},
      {"only failures: a loss but no latency",
       {Beat(20, 0, "down"), Beat(10, 10000, "down")},
       "1m: -- (100% loss) | 60m: -- (100% loss) | 24h: -- (100% loss)"},
      {"a day and a second is out", {Beat(86401, 10, "down")}, "1m: -- | 60m: -- | 24h: --"},
      {"future beat moves the reference",
       {Beat(30, 10, "up"), Beat(-60, 20, "down")},
       "1m: -- (100% loss) | 60m: 10ms (50% loss) | 24h: 10ms (50% loss)"},
      {"exact halves go to even",
       {Beat(1, 150, "up"), Beat(2, 151, "up")},
       "1m: 150ms (0% loss) | 60m: 150ms (0% loss) | 24h: 150ms (0% loss)"},
  };
  for (const auto& c : cases) {
    // No HeldSpan is passed, and the default treats the three windows as covered: even the case
    // without heartbeats lists 60m and 24h instead of a "since" part.
    EXPECT_EQ(FormatMonitorStats(ComputeMonitorStats(c.beats, kRef)), c.want) << c.name;
  }
  MonitorStats none = ComputeMonitorStats({}, kRef);
  EXPECT_EQ(none.last_status, "unknown");
  EXPECT_TRUE(none.last_20_pings.empty());

  std::vector<widgets::HeartbeatData> many;
  // Ages run from 30 down to 1, which gives the oldest-first order ComputeMonitorStats requires.
  // Latency equals age, so the last 20 beats must start at 20 and end at 1.
  for (int i = 30; i > 0; --i) many.push_back(Beat(i, i, i == 1 ? "down" : "up"));
  MonitorStats s = ComputeMonitorStats(many, kRef);
  EXPECT_EQ(s.last_status, "down");
  ASSERT_EQ(s.last_20_pings.size(), 20u);
  EXPECT_EQ(s.last_20_pings.front().latency_ms, 20);
  EXPECT_EQ(s.last_20_pings.back().latency_ms, 1);
}

// A window the heartbeats do not reach across shows no figure under its
// name: the windows left name the span the heartbeats do cover.
TEST(DashboardStats, FiguresNameTheSpanTheyCover) {
  // The dropped-heartbeats case prints a local clock time, so the zone is fixed to keep the
  // expected text the same on every machine.
  testing::ScopedTimeZone zone("UTC0");
  // The minute holds 10ms and 20ms, mean 15ms, without loss. The failure 200 s ago adds a loss of
  // 1 in 3 to wider spans but no latency, so they also read 15ms.
  const std::vector<widgets::HeartbeatData> beats = {Beat(200, 30, "down"), Beat(50, 10, "up"), Beat(20, 20, "up")};
  struct Case {
    std::string name;
    std::vector<widgets::HeartbeatData> beats;
    HeldSpan held;
    std::string want;
  };
  // The held span decides which windows appear: 30 s covers none, 300 s the minute, 7200 s also
  // the hour, and exactly 86400 s the full day, after which no "since" part remains. With the
  // second HeldSpan field false the label is a clock time instead of "since sign-in": 22:13:20
  // less 200 s is 22:10.
  const std::vector<Case> cases = {
      {"signed in seconds ago", {Beat(20, 20, "up")}, {kRef.AddSeconds(-30)}, "since sign-in: 20ms (0% loss)"},
      {"signed in minutes ago",
       beats,
       {kRef.AddSeconds(-300)},
       "1m: 15ms (0% loss) | since sign-in: 15ms (33.3% loss)"},
      {"signed in hours ago",
       beats,
       {kRef.AddSeconds(-7200)},
       "1m: 15ms (0% loss) | 60m: 15ms (33.3% loss) | since sign-in: 15ms (33.3% loss)"},
      {"nothing since sign-in", {}, {kRef.AddSeconds(-300)}, "1m: -- | since sign-in: --"},
      {"older heartbeats dropped",
       beats,
       {kRef.AddSeconds(-200), false},
       "1m: 15ms (0% loss) | since 22:10: 15ms (33.3% loss)"},
      {"a day covered",
       beats,
       {kRef.AddSeconds(-86400)},
       "1m: 15ms (0% loss) | 60m: 15ms (33.3% loss) | 24h: 15ms (33.3% loss)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMonitorStats(ComputeMonitorStats(c.beats, kRef, c.held)), c.want) << c.name;
  }
}

TEST(DashboardStats, LossFormats) {
  struct Case {
    int down, n;
    std::string want;
  };
  // 11/20 and 7/25 are whole percentages on paper yet keep a decimal: in double arithmetic 0.55 *
  // 100 and 0.28 * 100 land slightly above 55 and 28, so they don't count as whole numbers. 1/4 is
  // exact and prints "25%".
  for (const Case& c : std::vector<Case>{{1, 3, "33.3%"},
                                         {1, 4, "25%"},
                                         {11, 20, "55.0%"},
                                         {7, 25, "28.0%"},
                                         {0, 5, "0%"},
                                         {5, 5, "100%"},
                                         {2, 3, "66.7%"}}) {
    std::vector<widgets::HeartbeatData> beats;
    // Every beat is one second old, so the whole set falls in the last minute and its loss is
    // exactly down / n.
    for (int i = 0; i < c.n; ++i) beats.push_back(Beat(1, 1, i < c.down ? "down" : "up"));
    EXPECT_EQ(FormatLoss(ComputeMonitorStats(beats, kRef).last_1m.loss), c.want) << c.down << "/" << c.n;
  }
}

TEST(DashboardRows, PillAndWordByState) {
  struct Case {
    bool enabled;
    std::string type;
    std::string health;
    std::string want;
    ui::Importance importance;
  };
  // The cases fix an order of precedence: a disabled monitor is paused whatever its type or
  // health, then a type without a checker hides even a known "up", and only then does the health
  // decide. "pending" reported by a check is a warning, while an empty or "unknown" health shows
  // the same word at low importance.
  const std::vector<Case> cases = {
      // Nothing known yet is never "up".
      {true, "http", "", "○ PENDING", ui::Importance::kLow},
      {true, "http", "unknown", "○ PENDING", ui::Importance::kLow},
      {true, "http", "degraded", "○ DEGRADED", ui::Importance::kLow},
      {true, "http", "up", "● UP", ui::Importance::kSuccess},
      {true, "http", "down", "■ DOWN", ui::Importance::kDanger},
      {true, "http", "pending", "▲ PENDING", ui::Importance::kWarning},
      {true, "http", "maintenance", "▲ MAINT", ui::Importance::kWarning},
      {false, "http", "down", "❚❚ PAUSED", ui::Importance::kLow},
      // A type the server has no checker for is never checked, whatever else is known.
      {true, "smtp", "", "⊘ NOT CHECKED", ui::Importance::kLow},
      {true, "game_minecraft", "up", "⊘ NOT CHECKED", ui::Importance::kLow},
      {false, "udp", "", "❚❚ PAUSED", ui::Importance::kLow},
  };
  for (const auto& c : cases) {
    RowStatus r = RowStatusFor(Monitor(1, "a", c.type, c.enabled), c.health);
    EXPECT_EQ(r.pill + " " + r.word, c.want) << c.type << " " << c.health;
    EXPECT_EQ(r.importance, c.importance) << c.type << " " << c.health;
  }
}

TEST(DashboardRows, KnownHealthIsTheNewerOfStoredStateAndHeartbeat) {
  struct Case {
    std::string what;
    std::optional<std::string> stored;
    std::optional<Time> checked_at;
    std::vector<widgets::HeartbeatData> beats;
    std::string want;
  };
  // The two times are compared, not the order of arrival: a beat at kRef-10 beats a check stored
  // at kRef-30 but loses to one stored at kRef. A stored state without a check time yields to a
  // heartbeat.
  const std::vector<Case> cases = {
      {"nothing known", std::nullopt, std::nullopt, {}, ""},
      {"the stored state before any heartbeat", "down", kRef, {}, "down"},
      {"a heartbeat after the stored check", "down", kRef.AddSeconds(-30), {Beat(10, 5, "up")}, "up"},
      {"a list fetched after the heartbeat", "down", kRef, {Beat(10, 5, "up")}, "down"},
      {"a stored state without a check time", "down", std::nullopt, {Beat(10, 5, "up")}, "up"},
  };
  for (const auto& c : cases) {
    types::MonitorDTO m = Monitor(1, "a", "http");
    m.health = c.stored;
    m.last_check_at = c.checked_at;
    EXPECT_EQ(KnownHealth(m, c.beats), c.want) << c.what;
  }
}

// Keeps the list order, so comparing ids also checks that filtering preserves the server's order.
std::vector<int64_t> Ids(const std::vector<types::MonitorDTO>& ms) {
  std::vector<int64_t> ids;
  for (const auto& m : ms) ids.push_back(m.id);
  return ids;
}

// One monitor of every standing: counters and filters must agree.
std::shared_ptr<DashboardView> Populated() {
  auto v = NewDashboardView("admin", {});
  types::MonitorDTO seeded = Monitor(6, "Fresh", "dns");
  seeded.health = "down";  // known from the list before any heartbeat
  // One second newer than the beats added below, so the stored "down" would outrank a beat of that
  // age; a test must send a later one to change it.
  seeded.last_check_at = kRef;
  v->SetMonitors({Monitor(1, "Web front", "http"), Monitor(2, "DB", "tcp"), Monitor(3, "Edge router", "mikrotik"),
                  Monitor(4, "Mail", "grpc"), Monitor(5, "Old", "http", false), seeded, Monitor(7, "Odd", "ping"),
                  Monitor(8, "Über Host", "HTTP"), Monitor(9, "Relay", "smtp")});
  // The beats come after the list, so the counters and the filtered list have to follow each
  // heartbeat, not just SetMonitors. Monitor 5 is disabled and must stay paused despite its "up";
  // 6 and 9 get no beat.
  v->AddMonitorHeartbeat(1, Beat(1, 10, "up"));
  v->AddMonitorHeartbeat(2, Beat(1, 10, "down"));
  v->AddMonitorHeartbeat(3, Beat(1, 10, "pending"));
  v->AddMonitorHeartbeat(4, Beat(1, 10, "maintenance"));
  v->AddMonitorHeartbeat(5, Beat(1, 10, "up"));
  v->AddMonitorHeartbeat(7, Beat(1, 10, "unknown"));
  v->AddMonitorHeartbeat(8, Beat(1, 10, ""));
  return v;
}

TEST(DashboardModel, FiltersAndCountersAgree) {
  auto v = Populated();
  // The four standings add up to 6 of 9, so the counters need not sum to the total.
  DashboardCounts c = v->Counts();
  EXPECT_EQ(c.all, 9);
  EXPECT_EQ(c.up, 1);    // 7 ("unknown"), 8 ("") and 9 (never checked) count under All only
  EXPECT_EQ(c.down, 3);  // 2, 3 ("pending") and 6 (its stored state)
  EXPECT_EQ(c.maint, 1);
  EXPECT_EQ(c.paused, 1);

  struct Case {
    StatusFilter filter;
    std::vector<int64_t> want;
  };
  for (const auto& fc : std::vector<Case>{{StatusFilter::kUp, {1}},
                                          {StatusFilter::kDown, {2, 3, 6}},
                                          {StatusFilter::kMaint, {4}},
                                          {StatusFilter::kPaused, {5}},
                                          {StatusFilter::kAll, {1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    // Each pass must begin with the filter at all, because pressing the active filter switches it
    // off instead of setting it.
    v->SetStatusFilter(fc.filter);
    EXPECT_EQ(Ids(v->FilteredMonitors()), fc.want) << static_cast<int>(fc.filter);
    v->SetStatusFilter(StatusFilter::kAll);  // back to all (pressing "all" while active keeps it)
    EXPECT_EQ(v->ActiveStatusFilter(), StatusFilter::kAll);
  }
  // The same button twice returns to all.
  v->SetStatusFilter(StatusFilter::kDown);
  v->SetStatusFilter(StatusFilter::kDown);
  EXPECT_EQ(v->ActiveStatusFilter(), StatusFilter::kAll);

  // A heartbeat moves a monitor between filters and counters alike.
  v->SetStatusFilter(StatusFilter::kDown);
  // Newer than monitor 1's first beat at age 1, so "down" replaces "up". The filter is not touched
  // again: the open list has to pick the monitor up by itself.
  v->AddMonitorHeartbeat(1, Beat(0, 10, "down"));
  EXPECT_EQ(Ids(v->FilteredMonitors()), (std::vector<int64_t>{1, 2, 3, 6}));
  EXPECT_EQ(v->Counts().down, 4);
  // A check newer than the stored state recovers the seeded monitor.
  v->AddMonitorHeartbeat(6, Beat(-5, 10, "up"));
  // The beat lies 5 s after kRef, when the stored "down" was checked, so it wins and monitor 6
  // leaves the list.
  EXPECT_EQ(Ids(v->FilteredMonitors()), (std::vector<int64_t>{1, 2, 3}));
}

TEST(DashboardModel, SearchMatchesNameOrTypeAndLeavesCounters) {
  auto v = Populated();
  const DashboardCounts before = v->Counts();
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  };
  // "HTTP" finds monitors by type whatever case the type is stored in, "router" matches a name
  // once trimmed, and the two spellings of "über" need lower-casing beyond ASCII.
  for (const auto& c : std::vector<Case>{{"HTTP", {1, 5, 8}},
                                         {"  router ", {3}},
                                         {"über", {8}},
                                         {"ÜBER", {8}},
                                         {"nothing", {}},
                                         {"", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
    v->SetSearch(c.text);
    EXPECT_EQ(Ids(v->FilteredMonitors()), c.want) << c.text;
    EXPECT_EQ(v->Counts().up, before.up);
    EXPECT_EQ(v->Counts().all, before.all);
  }
  // Search and status filter combine, and persist across a new list.
  v->SetSearch("http");
  v->SetStatusFilter(StatusFilter::kUp);
  EXPECT_EQ(Ids(v->FilteredMonitors()), (std::vector<int64_t>{1}));
  types::MonitorDTO fresh = Monitor(10, "New", "http");
  fresh.health = "up";
  // Monitor 8 matches the search by type, but its kept heartbeat has an empty status, so it is not
  // up. Monitor 10 passes on its stored health alone, without a heartbeat or a check time.
  v->SetMonitors({Monitor(8, "Über Host", "HTTP"), fresh});
  EXPECT_EQ(Ids(v->FilteredMonitors()), (std::vector<int64_t>{10}));
  EXPECT_EQ(v->SearchFilter(), "http");
  EXPECT_EQ(v->ActiveStatusFilter(), StatusFilter::kUp);
}

TEST(DashboardModel, HeartbeatsAreCappedPerMonitor) {
  auto v = NewDashboardView("user", {});
  // The beats share one timestamp and differ only in latency, yet they must count as separate
  // checks and not as repeated reports of one. Of 2001 the oldest, latency 0, is dropped, which
  // leaves 1 to 2000.
  for (int i = 0; i < 2001; ++i) v->AddMonitorHeartbeat(42, Beat(0, i, "up"));
  auto beats = v->Heartbeats(42);
  ASSERT_EQ(beats.size(), 2000u);
  EXPECT_EQ(beats.front().latency_ms, 1);
  EXPECT_EQ(beats.back().latency_ms, 2000);
  // An id that is not listed keeps its heartbeats for when it appears.
  v->SetMonitors({Monitor(42, "late", "http")});
  // Asks for ten rows where one exists: a range past the end is cut short.
  auto rows = v->Rows(0, 10, kRef);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].last_20_pings.size(), 20u);
  EXPECT_EQ(rows[0].type_upper, "HTTP");
}

TEST(DashboardModel, SelectionAndAddByRole) {
  std::vector<int64_t> selected;
  int adds = 0;
  DashboardCallbacks cb{.OnSelectMonitor = [&](const types::MonitorDTO& m) { selected.push_back(m.id); },
                        .OnAddMonitor = [&] { ++adds; }};
  auto admin = NewDashboardView("admin", cb);
  admin->SetMonitors({Monitor(1, "a", "http"), Monitor(2, "b", "tcp", false)});
  // Monitor 2 is disabled; a paused monitor can still be selected.
  admin->SelectMonitor(2);
  admin->SelectMonitor(99);  // not listed: nothing
  admin->SetStatusFilter(StatusFilter::kUp);
  // Neither monitor has a known health, so the "up" filter leaves the list empty. Selection looks
  // in the filtered list, and hiding the selected row does not clear SelectedID, which stays 2.
  admin->SelectMonitor(2);  // filtered out: nothing
  EXPECT_EQ(selected, (std::vector<int64_t>{2}));
  EXPECT_EQ(admin->SelectedID(), 2);
  admin->PressAddMonitor();
  EXPECT_EQ(adds, 1);
  EXPECT_TRUE(admin->ShowsAddMonitor());

  // The role must match exactly, including case. PressAddMonitor checks it again itself, so hiding
  // the button is not the only guard and the count stays at 1.
  for (const char* role : {"user", "Admin", "administrator"}) {
    auto other = NewDashboardView(role, cb);
    EXPECT_FALSE(other->ShowsAddMonitor()) << role;
    other->PressAddMonitor();
  }
  EXPECT_EQ(adds, 1);
  // Absent callbacks do nothing.
  auto bare = NewDashboardView("admin", {});
  bare->SetMonitors({Monitor(1, "a", "http")});
  bare->SelectMonitor(1);
  bare->PressAddMonitor();
}

TEST(DashboardText, CaseMappingBeyondAscii) {
  EXPECT_EQ(UnicodeToUpper("mikrotik"), "MIKROTIK");
  // The mapping goes character by character: "ß" has no single upper-case letter and stays, rather
  // than growing into "SS".
  EXPECT_EQ(UnicodeToUpper("straße-ü"), "STRAßE-Ü");
  EXPECT_EQ(UnicodeToLower("ÄÖÜ Ωμέγα"), "äöü ωμέγα");
  // The byte 0xff never occurs in valid UTF-8. The literal is split because a hex escape would
  // otherwise take the following "B" as another digit.
  EXPECT_EQ(UnicodeToLower("A\xff"
                           "B"),
            "a\xff"
            "b");  // invalid bytes kept
}

// Clicks in the drawn view reach the model after the frame.
struct Mouse {
  ui::HeadlessContext& ctx;
  std::function<void()> draw;
  // Needs three frames: one to let ImGui register the pointer over the item, one with the button
  // down, one with it up, since an ImGui button fires on release by default. The view runs its
  // callbacks at the end of Draw, so their effects are visible once this returns.
  void Click(float x, float y) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    ctx.Frame(draw);
    io.MouseDown[0] = true;
    ctx.Frame(draw);
    io.MouseDown[0] = false;
    ctx.Frame(draw);
  }
};

TEST(DashboardDraw, HeadlessFramesTakeClicksAndFollowOtherThreads) {
  ui::HeadlessContext ctx(1200, 800);
  std::vector<int64_t> selected;
  auto v =
      NewDashboardView("admin", {.OnSelectMonitor = [&](const types::MonitorDTO& m) { selected.push_back(m.id); }});
  std::vector<types::MonitorDTO> monitors;
  // Every seventh monitor is disabled, so paused rows are drawn too.
  for (int i = 1; i <= 300; ++i) monitors.push_back(Monitor(i, "monitor " + std::to_string(i), "http", i % 7 != 0));
  v->SetMonitors(monitors);
  auto draw = [&] {
    // Position and size are fixed each frame because the clicks below use absolute coordinates.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 800));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    v->Draw();
    ImGui::End();
  };
  // Heartbeats and lists arrive from other threads while frames are drawn.
  std::vector<std::thread> feeders;
  for (int t = 0; t < 3; ++t) {
    feeders.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // The id stays within 1 to 300. As 7 and 300 share no factor, each thread reaches every
        // monitor within its first 300 steps.
        v->AddMonitorHeartbeat(1 + (i * 7 + t) % 300, Beat(0, i, i % 5 == 0 ? "down" : "up"));
        // Each thread replaces the list four times, at steps 0, 100, 200 and 300, so lists are
        // swapped while rows are being drawn and other threads add beats.
        if (i % 100 == 0) v->SetMonitors(monitors);
      }
    });
  }
  for (int f = 0; f < 20; ++f) ctx.Frame(draw);
  // Joining first makes the later checks deterministic, and the threads use v and monitors by
  // reference, so they must end before those go away.
  for (auto& th : feeders) th.join();
  EXPECT_EQ(v->Counts().all, 300);

  // Starts from another filter so that the click on "All" has a visible effect.
  v->SetStatusFilter(StatusFilter::kUp);
  // Click heights are derived from the current style's line height, so they follow a change of
  // font size or padding. A change to the pane layout still means adjusting the offsets below.
  const float line = ImGui::GetFrameHeightWithSpacing();
  Mouse mouse{ctx, draw};
  // The "All" button sits first in the filter row.
  mouse.Click(20, 8 + line * 0.4f);
  EXPECT_EQ(v->ActiveStatusFilter(), StatusFilter::kAll);
  // The first row sits under the search entry of the left pane.
  mouse.Click(120, 8 + line + 8 + line + 20);
  // Relies on the click before: only with the filter back at all is monitor 1 sure to be the first
  // row. A single entry also shows that one click calls OnSelectMonitor once, not once per frame.
  EXPECT_EQ(selected, (std::vector<int64_t>{1}));
  EXPECT_EQ(v->SelectedID(), 1);
}

}  // namespace
}  // namespace ostrel::views
