/*
 * Checks how the widgets hold, trim and report their data, and when a heartbeat shows a latency
 * rather than a missing response. Most tests use setters and getters alone, without a frame. The
 * last one draws all four widgets in a headless context.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ui/headless.h"
#include "client/widgets/heartbeat_strip.h"
#include "client/widgets/latency_chart.h"
#include "client/widgets/multipart_bar.h"
#include "client/widgets/qr_code.h"

namespace ostrel::widgets {
namespace {

// Beat i has latency i and comes i seconds after the first, so a latency read back tells which
// beat was kept.
std::vector<HeartbeatData> Beats(int n, std::string status = "up") {
  std::vector<HeartbeatData> out;
  for (int i = 0; i < n; ++i) out.push_back({Time::FromUnix(1700000000 + i), i, status, "m" + std::to_string(i)});
  return out;
}

TEST(HeartbeatStrip, KeepsTheNewestBlocks) {
  // Zero is not a usable limit, so the default of 50 applies.
  HeartbeatStripWidget s(0);
  EXPECT_EQ(s.MaxBars(), 50);
  s.SetHeartbeats(Beats(120));
  auto held = s.Heartbeats();
  ASSERT_EQ(held.size(), 50u);
  // 120 beats less the 50 kept leaves beat 70 as the oldest.
  EXPECT_EQ(held.front().latency_ms, 70);
  EXPECT_EQ(held.back().latency_ms, 119);  // newest at the right end
  EXPECT_EQ(s.Blocks().size(), 50u);
  s.SetMaxBars(30);
  held = s.Heartbeats();
  ASSERT_EQ(held.size(), 30u);
  // Going from 50 to 30 drops 20 more, so the oldest is now 70 + 20 = 90.
  EXPECT_EQ(held.front().latency_ms, 90);
  // Raising the limit brings no dropped beats back: 30 are still held, and the next one makes 31.
  s.SetMaxBars(-5);
  EXPECT_EQ(s.MaxBars(), 50);
  s.AddHeartbeat({Time(), 999, "down", ""});
  EXPECT_EQ(s.Heartbeats().size(), 31u);
  // 31 + 30 = 61 passes the limit of 50, so the oldest 11 go, among them beats from the first
  // fill.
  for (int i = 0; i < 30; ++i) s.AddHeartbeat({Time(), i, "up", ""});
  EXPECT_EQ(s.Heartbeats().size(), 50u);
  EXPECT_EQ(s.Heartbeats().back().latency_ms, 29);
  // An empty input clears the strip rather than leaving the old blocks.
  s.SetHeartbeats({});
  EXPECT_TRUE(s.Blocks().empty());
}

TEST(HeartbeatStrip, ColoursAreExactStatusMatches) {
  EXPECT_EQ(StatusColor("up"), (ui::Rgba{40, 167, 69, 255}));
  EXPECT_EQ(StatusColor("down"), (ui::Rgba{220, 53, 69, 255}));
  EXPECT_EQ(StatusColor("pending"), (ui::Rgba{255, 193, 7, 255}));
  EXPECT_EQ(StatusColor("maintenance"), (ui::Rgba{23, 162, 184, 255}));
  // Case matters, so "Up" and "DOWN" count as unknown.
  for (const char* other : {"Up", "DOWN", "", "unknown"}) EXPECT_EQ(StatusColor(other), (ui::Rgba{108, 117, 125, 255}));
}

TEST(HeartbeatStrip, ATapShowsItsOwnHeartbeatUntilTheNextTap) {
  HeartbeatStripWidget s(10);
  EXPECT_EQ(s.Info().text, kStripHint);
  EXPECT_EQ(s.Info().importance, ui::Importance::kLow);
  // 09:05:03 in a zone two hours east of UTC (07:05:03Z).
  auto t = Time::ParseRfc3339("2024-03-01T09:05:03+02:00");
  ASSERT_TRUE(t.ok());
  // The temporary vector ends with this statement, which is fine because the strip copies what it
  // keeps.
  s.SetHeartbeats(std::vector<HeartbeatData>{{*t, 120, "down", "HTTP status 503 not accepted"}});
  // These are copies of the blocks, each with its own heartbeat but still pointing at s, so they
  // must not be tapped after s is gone.
  const auto blocks = s.Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  s.SetHeartbeats(Beats(5));  // another monitor's beats replace the blocks
  blocks[0].TriggerTap();     // the old block still shows what it drew
  EXPECT_EQ(s.Info().text, "[09:05:03] down | Latency: 120 ms | HTTP status 503 not accepted");
  EXPECT_EQ(s.Info().importance, ui::Importance::kNormal);
  // A refill leaves the information line alone; only a tap or ShowHint writes it.
  s.SetHeartbeats(Beats(3));
  EXPECT_EQ(s.Info().text, "[09:05:03] down | Latency: 120 ms | HTTP status 503 not accepted");
  HeartbeatBarItem({}, nullptr).Tapped();  // no action: nothing happens
}

// A check that never heard from its target has no latency to show: what it
// took to fail is no response time, least of all a refusal's "0 ms".
TEST(HeartbeatStrip, ChecksWithoutAnAnswerSayNoResponse) {
  struct Case {
    std::string status;
    int64_t latency;
    std::string message;
    std::string want;
  };
  // The duration follows "no response" only when it is above zero. Some messages quote words such
  // as "timeout" or "blocked" from a keyword or banner and must still count as answered, so
  // finding such a word somewhere in the message is not enough. The last case has the words of a
  // refused connection but the status "up", so the status counts too.
  const std::vector<Case> cases = {
      {"up", 0, "", "Latency: 0 ms"},
      {"up", 12, "", "Latency: 12 ms"},
      // Refused at once, as on loopback; the HTTP checker's and the TCP checker's words.
      {"down", 0, "dial tcp [ip-redacted]:8000: connect: connection refused", "no response"},
      {"down", 0, R"(GET "http://[ip-redacted]:8000/": Couldn't connect to server)", "no response"},
      {"pending", 1, "Failed to connect to [ip-redacted] port 8000 after 0 ms", "no response after 1 ms"},
      {"down", 10000, "dial tcp [ip-redacted]:81: i/o timeout", "no response after 10000 ms"},
      {"down", 10001, "request time limit exceeded", "no response after 10001 ms"},
      {"down", 3, R"(resolving "nowhere.invalid": no such host)", "no response after 3 ms"},
      {"down", 0, "target blocked: destination blocked by policy", "no response"},
      {"down", 2000, "ping failed: no ICMP echo reply received", "no response after 2000 ms"},
      // The target answered, however fast: its answer was not the one wanted.
      {"down", 0, "HTTP status 404 not accepted", "Latency: 0 ms"},
      {"down", 7, R"(keyword "connect timeout" not found in response)", "Latency: 7 ms"},
      {"down", 4, R"(expected banner "SSH-2.0 \"blocked\"" not found)", "Latency: 4 ms"},
      // An upside-down monitor is up when its target does not answer.
      {"up", 0, "dial tcp [ip-redacted]:9: connect: connection refused", "Latency: 0 ms"},
  };
  for (const auto& c : cases) {
    const HeartbeatData hb{Time::FromUnix(1700000000), c.latency, c.status, c.message};
    EXPECT_EQ(LatencyText(hb, "Latency", " ms"), c.want) << c.message;
    // rfind with position 0 matches only at the start, so this asks whether the wanted text begins
    // with "no response". GotNoResponse and LatencyText must agree in each case.
    EXPECT_EQ(GotNoResponse(hb), c.want.rfind("no response", 0) == 0) << c.message;
  }
}

TEST(LatencyChart, SetPointsHoldsAllUntilAddPointCuts) {
  LatencyChartWidget c;
  EXPECT_EQ(c.StatsLine(), "No response time data collected yet");
  std::vector<LatencyPoint> pts;
  for (int i = 0; i < 100; ++i) pts.push_back({Time(), static_cast<double>(i)});
  // SetPoints has no limit, so all 100 samples stay, above kMaxPoints.
  c.SetPoints(pts);
  EXPECT_EQ(c.Points().size(), 100u);
  c.AddPoint({Time(), 500});
  const auto held = c.Points();
  ASSERT_EQ(held.size(), 60u);
  // 101 samples cut to 60 lose the first 41, numbered 0 to 40.
  EXPECT_EQ(held.front().latency_ms, 41);
  EXPECT_EQ(c.Percentiles().max, 500);
  // Clear goes through SetPoints, so the statistics text is refreshed as well.
  c.Clear();
  EXPECT_EQ(c.StatsLine(), "No response time data collected yet");
  EXPECT_EQ(c.Percentiles().avg, 0);
}

TEST(MultipartBar, RightAlignsTheNewest) {
  MultipartBarWidget b(0);
  EXPECT_EQ(b.BarsCount(), 20);
  b.SetPings(Beats(5, "down"));
  auto r = b.Rectangles();
  // Five beats in 20 slots leave 20 - 5 = 15 empty on the left.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(r[i], kEmptySlotColor) << i;
  for (int i = 15; i < 20; ++i) EXPECT_EQ(r[i], StatusColor("down")) << i;
  auto many = Beats(25, "up");
  // Only the newest beat differs, so its colour in slot 19 shows that the cut was made at the old
  // end.
  many.back().status = "pending";
  b.SetPings(many);
  r = b.Rectangles();
  for (int i = 0; i < 19; ++i) EXPECT_EQ(r[i], StatusColor("up")) << i;
  EXPECT_EQ(r[19], StatusColor("pending"));
}

// Every widget draws in a frame without a display (textures are skipped).
TEST(Widgets, DrawHeadless) {
  // Declared first so that it is destroyed last, after the widgets and the textures they own.
  ui::HeadlessContext ctx;
  HeartbeatStripWidget strip(50);
  strip.SetHeartbeats(Beats(60));
  LatencyChartWidget chart;
  // Two samples are the fewest for which the chart paints a line and not just the grid.
  chart.AddPoint({Time(), 12});
  chart.AddPoint({Time(), 30});
  MultipartBarWidget bar(20);
  QRCodeWidget qr("topic", 0);
  EXPECT_EQ(qr.size(), 180);
  // The second frame runs each Draw with the state the first one left behind, such as the recorded
  // version and pixel size.
  for (int i = 0; i < 2; ++i) {
    ctx.Frame([&] {
      ImGui::Begin("w");
      strip.Draw();
      chart.Draw();
      bar.Draw();
      qr.Draw();
      ImGui::End();
    });
  }
}

}  // namespace
}  // namespace ostrel::widgets
