#include "client/views/monitor_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/views/dashboard_view.h"
#include "client/views/monitor_detail_view.h"

namespace ostrel::views {
namespace {

using widgets::CheckReport;

// One report as the shell hands it on, at a time after a base second: a live
// message's timestamp is RFC 3339 to whole seconds in the server's zone
// (here UTC+1); a manual result's check time has a fraction and comes in UTC.
struct Report {
  CheckReport kind;
  int64_t ms;  // after the base second
  std::string status;
  int64_t latency_ms;
};

widgets::HeartbeatData Beat(Time base, const Report& r) {
  const Time at = base.Add(std::chrono::milliseconds(r.ms));
  const std::string text = r.kind == CheckReport::kLive ? at.In(3600).Rfc3339() : at.UTC().Rfc3339Nano();
  auto parsed = Time::ParseRfc3339(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return {
      .timestamp = parsed.ok() ? *parsed : Time(), .latency_ms = r.latency_ms, .status = r.status, .report = r.kind};
}

// Both views keep one heartbeat per check, whichever of its two reports (the
// live message and the manual result) comes first, and never merge two checks.
TEST(CheckReports, OneHeartbeatPerCheckInBothViews) {
  constexpr CheckReport kLive = CheckReport::kLive, kManual = CheckReport::kManualResult;
  struct Case {
    std::string name;
    std::vector<Report> reports;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"manual first", {{kManual, 5734, "up", 12}, {kLive, 5734, "up", 12}}, 1},
      {"live first", {{kLive, 5734, "up", 12}, {kManual, 5734, "up", 12}}, 1},
      // The result's time is taken after the check was recorded, which may
      // cross into the next second.
      {"result a second later", {{kLive, 5990, "down", 0}, {kManual, 6020, "down", 0}}, 1},
      {"two different checks", {{kLive, 5000, "up", 12}, {kManual, 25100, "up", 12}, {kLive, 25000, "up", 12}}, 2},
      // Two presses of Check Now on a refused port: alike in every field, and
      // still two checks, each with its own two reports.
      {"two manual checks alike",
       {{kManual, 5200, "down", 0}, {kLive, 5100, "down", 0}, {kLive, 5500, "down", 0}, {kManual, 5600, "down", 0}},
       2},
      {"a scheduled check beside a manual one",
       {{kLive, 5000, "up", 30}, {kManual, 5500, "up", 14}, {kLive, 5400, "up", 14}},
       2},
      {"live reports never merge", {{kLive, 5000, "up", 12}, {kLive, 5000, "up", 12}}, 2},
      {"another status", {{kLive, 5000, "pending", 0}, {kManual, 5100, "down", 0}}, 2},
      {"a live report after the result is another check", {{kManual, 5900, "up", 12}, {kLive, 6000, "up", 12}}, 2},
      {"a live report long before the result is another check",
       {{kLive, 5000, "up", 12}, {kManual, 8100, "up", 12}},
       2},
  };
  // A recent second, so that the day's uptime card takes the heartbeats in.
  const Time base = Time::FromUnix(Time::Now().Unix() - 60);
  for (const auto& c : cases) {
    auto dashboard = NewDashboardView("user", {});
    auto detail = NewMonitorDetailView("user", {});
    types::MonitorDTO m;
    m.id = 7;
    m.type = "http";
    m.enabled = true;
    detail->SetMonitor(m);
    for (const Report& r : c.reports) {
      dashboard->AddMonitorHeartbeat(m.id, Beat(base, r));
      detail->AddMonitorHeartbeat(m.id, Beat(base, r));
    }
    const std::vector<widgets::HeartbeatData> kept = dashboard->Heartbeats(m.id);
    ASSERT_EQ(kept.size(), c.want) << c.name;
    EXPECT_EQ(detail->Heartbeats(m.id).size(), c.want) << c.name;
    // The figures count checks: the uptime card says how many it saw.
    const std::string count = std::to_string(c.want) + (c.want == 1 ? " heartbeat" : " heartbeats");
    EXPECT_NE(detail->State().uptime[0].content.find(count), std::string::npos)
        << c.name << ": " << detail->State().uptime[0].content;
    // Whichever report came first is the one kept.
    EXPECT_EQ(kept.front().timestamp, Beat(base, c.reports.front()).timestamp) << c.name;
  }
}

// An up check is a latency sample once, not once per report.
TEST(CheckReports, OneLatencySamplePerCheck) {
  auto detail = NewMonitorDetailView("user", {});
  const Time base = Time::FromUnix(1'700'000'000);
  detail->AddMonitorHeartbeat(1, Beat(base, {CheckReport::kLive, 5000, "up", 40}));
  detail->AddMonitorHeartbeat(1, Beat(base, {CheckReport::kManualResult, 5300, "up", 40}));
  EXPECT_EQ(detail->Latencies(1).size(), 1u);
}

}  // namespace
}  // namespace ostrel::views
