#include "client/views/monitor_detail_view.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <thread>

#include "client/ui/headless.h"
#include "client/views/certificate_dialog.h"
#include "client/views/message_dialogs.h"
#include "client/views/testing/time_zone.h"

namespace ostrel::views {
namespace {

types::MonitorDTO Monitor(int64_t id, std::string type, std::string config = "", bool enabled = true) {
  types::MonitorDTO m;
  m.id = id;
  m.name = "mon-" + std::to_string(id);
  m.type = std::move(type);
  m.config = std::move(config);
  m.enabled = enabled;
  m.interval_s = 30;
  m.timeout_s = 5;
  m.retries = 2;
  return m;
}

widgets::HeartbeatData Beat(int64_t latency, std::string status = "up") {
  return {.timestamp = Time::FromUnix(1'700'000'000), .latency_ms = latency, .status = std::move(status)};
}

template <typename T>
std::shared_ptr<T> Top(ui::Window* w) {
  auto stack = w->dialogs().Stack();
  return stack.empty() ? nullptr : std::dynamic_pointer_cast<T>(stack.back());
}

TEST(MonitorDetailText, UptimeFormats) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-5, "0s"},          {0, "0s"},          {59, "0m 59s"}, {3600, "1h 0m 0s"}, {86399, "23h 59m 59s"},
      {86400, "1d 0h 0m"}, {90061, "1d 1h 1m"}};
  for (const auto& [s, want] : cases) EXPECT_EQ(FormatUptimeSeconds(s), want) << s;
}

TEST(MonitorDetailText, SnmpMode) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"host":"r1","monitoring_mode":" SNMP "})", true},
      {R"("{\"monitoring_mode\":\"snmp\"}")", true},  // encoded once more as a JSON string
      {R"({"monitoring_mode":"rest"})", false},
      {R"({"host":"r1"})", false},
      {R"({"monitoring_mode":5})", false},
      {"not json", false},
      {"   ", false},
      {R"(["snmp"])", false},
  };
  for (const auto& [config, want] : cases) EXPECT_EQ(IsSNMPMonitor(config), want) << config;
}

TEST(MonitorDetailText, TargetLineMasksCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"host":"10.0.0.1","password":"pw","api_token":"t","snmp_community":"public"})",
       R"({"api_token":"********","host":"10.0.0.1","password":"********","snmp_community":"********"})"},
      // Hidden whatever they hold, empty or not text.
      {R"({"password":"","token":42,"dsn":"host=db"})",
       R"({"dsn":"********","password":"********","token":"********"})"},
      // As the server masks: credential headers and URL passwords.
      {R"({"url":"https://me:s3cret@host/p","headers":{"Authorization":"Bearer x","Accept":"*/*"}})",
       R"({"headers":{"Accept":"*/*","Authorization":"********"},"url":"https://me:********@host/p"})"},
      {R"({"client_secret":"s","webhook":"http://u:p@h"})",
       R"({"client_secret":"********","webhook":"http://u:********@h"})"},
      // A JSON string holding the object is shown as the object.
      {R"("{\"bearer_token\":\"z\",\"host\":\"h\"}")", R"({"bearer_token":"********","host":"h"})"},
      {R"({"keyword":"<ok> & fine","url":"http://h/?a=1&b=2"})",
       R"({"keyword":"<ok> & fine","url":"http://h/?a=1&b=2"})"},
      {"not json at all", "not json at all"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& [config, want] : cases) EXPECT_EQ(MaskedTargetConfig(config), want) << config;
}

TEST(MonitorDetailText, EventFilterAndImportanceIgnoreTheClock) {
  struct Case {
    std::string line;
    bool errors, changes;
    ui::Importance importance;
  };
  const std::vector<Case> cases = {
      // The time of day never makes a line an error.
      {"[12:40:05] Heartbeat received - Status: up, Latency: 12ms", false, false, ui::Importance::kNormal},
      {"[10:11:12] Heartbeat received - Status: up, Latency: 12ms", false, false, ui::Importance::kNormal},
      {"[09:05:00] Heartbeat received - Status: up, Latency: 150ms", false, false, ui::Importance::kNormal},
      {"[09:05:00] Heartbeat received - Status: up, Latency: 404ms", false, false, ui::Importance::kNormal},
      {"[09:05:00] Heartbeat received - Status: down, Latency: 0ms", true, false, ui::Importance::kDanger},
      {"[09:05:00] Manual probe executed - Status: up - HTTP 503, Latency: 20ms", true, false, ui::Importance::kDanger},
      {"[09:05:00] Check FAILED: connection refused", true, false, ui::Importance::kDanger},
      {"[09:05:00] Outage started", true, false, ui::Importance::kNormal},
      {"[09:05:00] State transition to up", false, true, ui::Importance::kWarning},
      {"[09:05:00] Monitor initialized", false, true, ui::Importance::kNormal},
      {"[09:05:00] Incident ACKnowledged", false, true, ui::Importance::kWarning},
      {"[09:05:00] ⚠️ Device reboot initiated - ok", false, false, ui::Importance::kWarning},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventPassesFilter(c.line, EventFilter::kErrors), c.errors) << c.line;
    EXPECT_EQ(EventPassesFilter(c.line, EventFilter::kChanges), c.changes) << c.line;
    EXPECT_TRUE(EventPassesFilter(c.line, EventFilter::kAll)) << c.line;
    EXPECT_EQ(EventImportance(c.line), c.importance) << c.line;
  }
}

TEST(MonitorDetailCards, DeviceReadings) {
  types::DeviceTelemetryDTO t;
  t.device_type = "mikrotik";
  t.uptime_seconds = 90061;
  t.cpu_load_percent = 12.25;
  t.memory_used_bytes = 536870912;
  t.memory_total_bytes = 1073741824;
  DeviceCards c = BuildDeviceCards(t);
  EXPECT_EQ(c.model.title, "MIKROTIK");
  EXPECT_EQ(c.model.subtitle, "Device Model");
  EXPECT_EQ(c.uptime.title, "1d 1h 1m");
  EXPECT_EQ(c.cpu.title, "12.2%");
  EXPECT_EQ(c.cpu.subtitle, "CPU Load");
  EXPECT_EQ(c.memory.title, "512 / 1024 MB");
  EXPECT_EQ(c.memory.subtitle, "Memory (50.0%)");

  t.model = "RB5009";
  t.firmware_version = "7.14";
  t.temperature_c = 41.06;
  t.memory_total_bytes = 0;
  t.connected_clients = 7;
  c = BuildDeviceCards(t);
  EXPECT_EQ(c.model.title, "RB5009");
  EXPECT_EQ(c.model.subtitle, "Firmware: 7.14");
  EXPECT_EQ(c.cpu.subtitle, "CPU Load | Temp: 41.1°C");
  EXPECT_EQ(c.memory.title, "Memory Utilization");
  EXPECT_EQ(c.memory.subtitle, "Clients: 7 | RAM");
}

TEST(MonitorDetailCards, CertificateCard) {
  types::TLSCertificateDTO cert;
  cert.dns_names = {"node-a", "node-b"};
  cert.days_remaining = 30;
  CertCard c = BuildCertCard(&cert, nullptr);
  EXPECT_EQ(c.card.content, "CN: node-a");
  EXPECT_EQ(c.card.subtitle, cert.Summary());
  EXPECT_TRUE(c.view_enabled);
  cert.dns_names.clear();
  EXPECT_EQ(BuildCertCard(&cert, nullptr).card.content, "CN: Certificate Details");
  cert.subject = "example.org";
  EXPECT_EQ(BuildCertCard(&cert, nullptr).card.content, "CN: example.org");

  // Without a certificate the target's scheme decides, never the letters of
  // the type's name.
  struct Case {
    std::string type, config, want;
  };
  const std::vector<Case> cases = {
      {"http", R"({"url":"https://example.org/"})", "Awaiting Check"},
      {"http", R"({"url":" HTTPS://example.org/"})", "Awaiting Check"},
      {"http", R"("{\"url\":\"https://example.org/\"}")", "Awaiting Check"},  // an object inside a JSON string
      {"http", R"("https://example.org/")", "Awaiting Check"},                // the URL as a JSON string
      {"http", "https://example.org/", "Awaiting Check"},                     // the URL bare
      {"http", R"({"url":"http://127.0.0.1:8000/"})", "N/A (Non-TLS)"},
      {"HTTP", "", "N/A (Non-TLS)"},
      {"https", R"({"url":"http://example.org/"})", "N/A (Non-TLS)"},
      {"http", R"({"url":"https-not://example.org/","note":"https://"})", "N/A (Non-TLS)"},
      {"tls", R"({"host":"example.org","port":443})", "Awaiting Check"},
      {"TLS", "", "Awaiting Check"},
      {"dns", R"({"host":"https://example.org"})", "N/A (Non-TLS)"},
      {"tcp", R"({"host":"127.0.0.1","port":8000})", "N/A (Non-TLS)"},
  };
  for (const auto& c : cases) {
    const types::MonitorDTO m = Monitor(1, c.type, c.config);
    const CertCard card = BuildCertCard(nullptr, &m);
    EXPECT_EQ(card.card.subtitle, c.want) << c.type << " " << c.config;
    EXPECT_FALSE(card.view_enabled) << c.type << " " << c.config;
  }
}

TEST(MonitorDetailActions, ByRoleAndType) {
  using A = DetailAction;
  struct Case {
    std::string role;
    types::MonitorDTO m;
    std::vector<A> want;
  };
  const std::string snmp = R"({"monitoring_mode":"SNMP"})";
  const std::vector<Case> cases = {
      {"user", Monitor(1, "mikrotik"), {A::kCheckNow}},
      {"Admin", Monitor(1, "http"), {A::kCheckNow}},
      {"admin", Monitor(1, "http"), {A::kCheckNow, A::kPause, A::kEdit, A::kClone, A::kDelete}},
      {"admin", Monitor(1, "http", "", false), {A::kCheckNow, A::kResume, A::kEdit, A::kClone, A::kDelete}},
      {"admin", Monitor(1, "mikrotik"), {A::kCheckNow, A::kRebootDevice, A::kPause, A::kEdit, A::kClone, A::kDelete}},
      {"admin",
       Monitor(1, "unifi", snmp),
       {A::kCheckNow, A::kSnmpReadOnly, A::kPause, A::kEdit, A::kClone, A::kDelete}},
      {"admin", Monitor(1, "MIKROTIK"), {A::kCheckNow, A::kPause, A::kEdit, A::kClone, A::kDelete}},
  };
  for (const auto& c : cases) EXPECT_EQ(ActionsFor(c.role, c.m), c.want) << c.role << " " << c.m.type;
}

TEST(MonitorDetailView, ShowsAndHidesAMonitor) {
  auto v = NewMonitorDetailView("admin", {});
  EXPECT_EQ(v->State().title, "Monitor Name");
  EXPECT_TRUE(v->State().actions.empty());

  types::MonitorDTO m = Monitor(7, "unifi", R"({"host":"h","password":"pw"})", false);
  m.upside_down = true;
  v->SetMonitor(m);
  MonitorDetailState s = v->State();
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.title, "mon-7");
  EXPECT_EQ(s.type_badge, "[UNIFI]");
  EXPECT_EQ(s.status_badge, "❚❚ [PAUSED]");
  EXPECT_EQ(s.status_importance, ui::Importance::kLow);
  EXPECT_EQ(s.target, R"(Target / Config: {"host":"h","password":"********"})");
  EXPECT_EQ(s.interval, "Interval: 30s | Timeout: 5s | Retries: 2 | UpsideDown: true");
  EXPECT_TRUE(s.device_visible);
  EXPECT_EQ(s.cert.card.subtitle, "N/A (Non-TLS)");
  // Without samples or heartbeats the cards say so rather than show figures.
  EXPECT_EQ(s.latency.subtitle, "--");
  EXPECT_EQ(s.latency.content, "not enough data");
  EXPECT_EQ(s.uptime[0].title, "Uptime");
  EXPECT_EQ(s.uptime[0].subtitle, "--");
  EXPECT_EQ(s.uptime[0].content, "since sign-in | no heartbeat");
  EXPECT_EQ(s.uptime[1].title, "Uptime (24h)");
  EXPECT_EQ(s.uptime[1].content, "needs 24h of heartbeats");

  v->SetMonitor(Monitor(8, "http"));
  s = v->State();
  EXPECT_EQ(s.target, "Target / Config: Configured Endpoint");
  EXPECT_EQ(s.status_badge, "○ [PENDING]");  // nothing known yet
  EXPECT_FALSE(s.device_visible);
  EXPECT_EQ(s.cert.card.subtitle, "N/A (Non-TLS)");
  v->SetMonitor(Monitor(8, "http", R"({"url":"https://example.org/"})"));
  EXPECT_EQ(v->State().cert.card.subtitle, "Awaiting Check");

  v->SetMonitor(std::nullopt);
  EXPECT_FALSE(v->State().visible);
  v->Press(DetailAction::kCheckNow);  // nothing shown: no crash, and the bar still names monitor 8
  v->SetMonitor(Monitor(8, "http"));
  EXPECT_TRUE(v->State().visible);
}

TEST(MonitorDetailView, HeaderShowsTheKnownHealth) {
  struct Case {
    std::string type;
    bool enabled;
    std::optional<std::string> stored;
    std::vector<std::string> beats;
    std::string badge;
    ui::Importance importance;
  };
  const std::vector<Case> cases = {
      {"http", true, std::nullopt, {}, "○ [PENDING]", ui::Importance::kLow},
      {"http", true, "down", {}, "■ [DOWN]", ui::Importance::kDanger},
      {"http", true, "up", {}, "● [OPERATIONAL]", ui::Importance::kSuccess},
      {"http", true, "up", {"down"}, "■ [DOWN]", ui::Importance::kDanger},  // the heartbeat is newer
      {"http", true, "pending", {}, "▲ [PENDING]", ui::Importance::kWarning},
      {"http", false, "down", {}, "❚❚ [PAUSED]", ui::Importance::kLow},
      {"smtp", true, std::nullopt, {}, "⊘ [NOT CHECKED]", ui::Importance::kLow},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    auto v = NewMonitorDetailView("admin", {});
    types::MonitorDTO m = Monitor(++id, c.type, "", c.enabled);
    m.health = c.stored;
    m.last_check_at = Time::FromUnix(1'600'000'000);
    for (const auto& b : c.beats) v->AddMonitorHeartbeat(m.id, Beat(5, b));
    v->SetMonitor(m);
    EXPECT_EQ(v->State().status_badge, c.badge) << c.type << " " << c.stored.value_or("-");
    EXPECT_EQ(v->State().status_importance, c.importance) << c.badge;
  }
}

TEST(MonitorDetailText, UptimeCardsNameTheWindowTheirHeartbeatsCover) {
  testing::ScopedTimeZone zone("UTC0");
  const Time ref = Time::FromUnix(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  auto at = [&](int64_t age_s, std::string status) {
    return widgets::HeartbeatData{.timestamp = ref.AddSeconds(-age_s), .latency_ms = 5, .status = std::move(status)};
  };
  const std::vector<widgets::HeartbeatData> mixed = {at(3 * 86400, "down"), at(600, "down"), at(300, "up"),
                                                     at(200, "up"), at(100, "up")};
  const HeldSpan signed_in_40d_ago{ref.AddSeconds(-40 * 86400), true};
  const HeldSpan signed_in_4d_ago{ref.AddSeconds(-4 * 86400), true};
  const HeldSpan signed_in_5m_ago{ref.AddSeconds(-300), true};
  const MetricCard waiting{"Uptime (24h)", "--", "needs 24h of heartbeats"};
  struct Case {
    std::string name;
    std::vector<widgets::HeartbeatData> beats;
    HeldSpan held;
    std::array<MetricCard, 2> want;
  };
  const std::vector<Case> cases = {
      {"both windows seen",
       mixed,
       signed_in_40d_ago,
       {MetricCard{"Uptime (24h)", "75.00%", "from 4 heartbeats"},
        MetricCard{"Uptime (30d)", "60.00%", "from 5 heartbeats"}}},
      {"a day seen, not a month: the second card says what it covers",
       mixed,
       signed_in_4d_ago,
       {MetricCard{"Uptime (24h)", "75.00%", "from 4 heartbeats"},
        MetricCard{"Uptime", "60.00%", "since sign-in | from 5 heartbeats"}}},
      // A client restarted minutes after an outage knows only what came since,
      // and says so once: the second card waits for its day.
      {"a restart: two heartbeats",
       {at(120, "up"), at(60, "down")},
       signed_in_5m_ago,
       {MetricCard{"Uptime", "50.00%", "since sign-in | from 2 heartbeats"}, waiting}},
      {"nothing yet", {}, signed_in_5m_ago, {MetricCard{"Uptime", "--", "since sign-in | no heartbeat"}, waiting}},
      {"one heartbeat",
       {at(5, "down")},
       signed_in_40d_ago,
       {MetricCard{"Uptime (24h)", "0.00%", "from 1 heartbeat"},
        MetricCard{"Uptime (30d)", "0.00%", "from 1 heartbeat"}}},
      {"one down of 2000 still shows",
       [&] {
         std::vector<widgets::HeartbeatData> v(1999, at(10, "up"));
         v.push_back(at(5, "down"));
         return v;
       }(),
       signed_in_4d_ago,
       {MetricCard{"Uptime (24h)", "99.95%", "from 2000 heartbeats"},
        MetricCard{"Uptime", "99.95%", "since sign-in | from 2000 heartbeats"}}},
      {"dropped beats: since the oldest held, same day",
       {at(3600, "up")},
       {ref.AddSeconds(-3600), false},
       {MetricCard{"Uptime", "100.00%", "since 21:13 | from 1 heartbeat"}, waiting}},
      {"dropped beats: since another day",
       {at(2 * 86400, "up")},
       {ref.AddSeconds(-2 * 86400), false},
       {MetricCard{"Uptime (24h)", "--", "not enough data"},
        MetricCard{"Uptime", "100.00%", "since 2023-11-12 22:13 | from 1 heartbeat"}}},
      // A heartbeat stamped after the reference moves it, as on the dashboard.
      {"a future heartbeat moves the reference",
       {at(-86400 * 2, "up")},
       signed_in_4d_ago,
       {MetricCard{"Uptime (24h)", "100.00%", "from 1 heartbeat"},
        MetricCard{"Uptime", "100.00%", "since sign-in | from 1 heartbeat"}}},
  };
  for (const auto& c : cases) {
    const std::array<MetricCard, 2> got = BuildUptimeCards(c.beats, ref, c.held);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].title, c.want[i].title) << c.name << " " << i;
      EXPECT_EQ(got[i].subtitle, c.want[i].subtitle) << c.name << " " << i;
      EXPECT_EQ(got[i].content, c.want[i].content) << c.name << " " << i;
    }
  }
}

TEST(MonitorDetailView, UptimeCardsOfAFreshSignInSaySo) {
  auto v = NewMonitorDetailView("user", {});
  v->SetMonitor(Monitor(1, "http"));
  const Time now = Time::Now();
  v->AddMonitorHeartbeat(1, {.timestamp = now, .latency_ms = 3, .status = "down"});
  v->AddMonitorHeartbeat(1, {.timestamp = now, .latency_ms = 4, .status = "up"});
  MonitorDetailState s = v->State();
  // One card says what the heartbeats cover; the other does not repeat it.
  EXPECT_EQ(s.uptime[0].title, "Uptime");
  EXPECT_EQ(s.uptime[0].subtitle, "50.00%");
  EXPECT_EQ(s.uptime[0].content, "since sign-in | from 2 heartbeats");
  EXPECT_EQ(s.uptime[1].title, "Uptime (24h)");
  EXPECT_EQ(s.uptime[1].subtitle, "--");
  // Once the oldest are dropped, the cards cover the heartbeats still held.
  for (size_t i = 0; i < kHeldBeats; ++i) v->AddMonitorHeartbeat(1, {.timestamp = now, .status = "up"});
  s = v->State();
  EXPECT_EQ(s.uptime[0].title, "Uptime");
  EXPECT_EQ(s.uptime[0].subtitle, "100.00%");
  EXPECT_EQ(s.uptime[0].content.rfind("since ", 0), 0u) << s.uptime[0].content;
  EXPECT_EQ(s.uptime[0].content.find("sign-in"), std::string::npos) << s.uptime[0].content;
  EXPECT_NE(s.uptime[0].content.find(" | from 2000 heartbeats"), std::string::npos) << s.uptime[0].content;
}

TEST(MonitorDetailView, BuffersPerMonitorAndTheWidgets) {
  auto v = NewMonitorDetailView("user", {});
  // Without a strip, 50 heartbeats are kept.
  for (int i = 0; i < 60; ++i) v->AddMonitorHeartbeat(1, Beat(i));
  EXPECT_EQ(v->Heartbeats(1).size(), 50u);

  auto strip = std::make_shared<widgets::HeartbeatStripWidget>(50);
  auto chart = std::make_shared<widgets::LatencyChartWidget>();
  v->SetHeartbeatWidget(strip);
  v->SetLatencyChartWidget(chart);
  // Data for a monitor not shown is buffered, not drawn.
  for (int i = 0; i < 70; ++i) v->AddMonitorHeartbeat(2, Beat(i + 1));
  v->AddMonitorHeartbeat(2, Beat(5, "down"));
  EXPECT_TRUE(chart->Points().empty());
  EXPECT_TRUE(strip->Heartbeats().empty());
  ASSERT_EQ(v->Latencies(2).size(), 60u);
  EXPECT_EQ(v->Latencies(2).front().latency_ms, 11);
  EXPECT_EQ(v->Latencies(2).back().latency_ms, 70);  // the failed check is no sample

  v->SetMonitor(Monitor(2, "http"));
  EXPECT_EQ(chart->Points().size(), 60u);
  EXPECT_EQ(strip->Heartbeats().size(), 50u);
  EXPECT_EQ(v->State().latency.subtitle, "Avg: 40ms | p50: 41ms | p95: 68ms | p99: 70ms");
  EXPECT_EQ(v->State().latency.content, "last 60 up checks");

  // The strip at 30 cuts the buffer at the next heartbeat; 100 later brings nothing back.
  EXPECT_EQ(v->Heartbeats(2).size(), 50u);
  v->ChooseBeats(BeatsChoice::k30);
  EXPECT_EQ(strip->MaxBars(), 30);
  EXPECT_EQ(v->Heartbeats(2).size(), 50u);
  v->AddMonitorHeartbeat(2, Beat(1));
  EXPECT_EQ(v->Heartbeats(2).size(), 30u);
  v->ChooseBeats(BeatsChoice::k100);
  EXPECT_EQ(strip->MaxBars(), 100);
  EXPECT_EQ(v->Heartbeats(2).size(), 30u);
  EXPECT_EQ(strip->Heartbeats().size(), 30u);

  // Samples of 0 ms are data too; each new sample updates the card.
  v->AddMonitorHeartbeat(3, Beat(0));
  v->SetMonitor(Monitor(3, "http"));
  EXPECT_EQ(v->State().latency.subtitle, "Avg: 0ms | p50: 0ms | p95: 0ms | p99: 0ms");
  EXPECT_EQ(v->State().latency.content, "last 1 up check");
  v->AddMonitorHeartbeat(3, Beat(0));
  v->AddMonitorHeartbeat(3, Beat(0));
  v->AddMonitorHeartbeat(3, Beat(8));
  EXPECT_EQ(v->State().latency.subtitle, "Avg: 2ms | p50: 0ms | p95: 8ms | p99: 8ms");
}

// The line under the strip describes a heartbeat of the monitor shown: a tap
// on one monitor's block says nothing about the next monitor selected.
TEST(MonitorDetailView, ATappedHeartbeatLineStaysWithItsMonitor) {
  auto v = NewMonitorDetailView("user", {});
  auto strip = std::make_shared<widgets::HeartbeatStripWidget>(50);
  v->SetHeartbeatWidget(strip);
  v->AddMonitorHeartbeat(1, Beat(4, "down"));
  v->AddMonitorHeartbeat(2, Beat(7));
  v->SetMonitor(Monitor(1, "http"));
  ASSERT_EQ(strip->Blocks().size(), 1u);
  strip->Blocks()[0].TriggerTap();
  const std::string tapped = strip->Info().text;
  ASSERT_NE(tapped, widgets::kStripHint);

  v->SetMonitor(Monitor(1, "http"));  // the same monitor again (a list refresh)
  EXPECT_EQ(strip->Info().text, tapped);
  v->SetMonitor(Monitor(2, "http"));
  EXPECT_EQ(strip->Info().text, widgets::kStripHint);
  EXPECT_EQ(strip->Info().importance, ui::Importance::kLow);
}

TEST(MonitorDetailView, FailedChecksAreNoLatencySamples) {
  // An outage between two answers: refused connections fail in 0 ms, time-outs
  // after the whole time-out, a retried failure is pending.
  struct Case {
    std::string name;
    std::vector<widgets::HeartbeatData> beats;
    std::vector<double> samples;
    std::string subtitle;
  };
  const std::vector<Case> cases = {
      {"outage between answers",
       {Beat(40), Beat(0, "down"), Beat(10000, "down"), Beat(60)},
       {40, 60},
       "Avg: 50ms | p50: 60ms | p95: 60ms | p99: 60ms"},
      {"retries and maintenance measure nothing",
       {Beat(0, "pending"), Beat(7, "maintenance"), Beat(25)},
       {25},
       "Avg: 25ms | p50: 25ms | p95: 25ms | p99: 25ms"},
      {"only failures", {Beat(0, "down"), Beat(0, "down")}, {}, "--"},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    auto v = NewMonitorDetailView("user", {});
    auto chart = std::make_shared<widgets::LatencyChartWidget>();
    v->SetLatencyChartWidget(chart);
    v->SetMonitor(Monitor(++id, "http"));
    for (const auto& b : c.beats) v->AddMonitorHeartbeat(id, b);
    std::vector<double> held, drawn;
    for (const auto& p : v->Latencies(id)) held.push_back(p.latency_ms);
    for (const auto& p : chart->Points()) drawn.push_back(p.latency_ms);
    EXPECT_EQ(held, c.samples) << c.name;
    EXPECT_EQ(drawn, c.samples) << c.name;
    EXPECT_EQ(v->State().latency.subtitle, c.subtitle) << c.name;
    EXPECT_EQ(v->Heartbeats(id).size(), c.beats.size()) << c.name;  // the strip shows every check
  }
}

TEST(MonitorDetailView, EventLogNewestFirstFilteredAndCopiedWhole) {
  auto v = NewMonitorDetailView("user", {});
  v->SetMonitor(Monitor(1, "http"));
  for (int i = 1; i <= 101; ++i) v->AddMonitorEvent(1, "event " + std::to_string(i));
  auto lines = v->Events(1);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_NE(lines.front().find("] event 101"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("] event 2"), std::string::npos) << lines.back();
  ASSERT_EQ(lines.front().size(), std::string("[00:00:00] event 101").size());
  EXPECT_EQ(lines.front()[0], '[');
  EXPECT_EQ(lines.front()[9], ']');

  v->ChooseEventFilter(EventFilter::kErrors);
  EXPECT_EQ(v->State().event_filter, EventFilter::kErrors);
  EXPECT_TRUE(v->State().shown_events.empty());
  const std::string all = v->DiagnosticsText();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 99);
  v->AddMonitorEvent(1, "Heartbeat received - Status: down, Latency: 0ms");
  ASSERT_EQ(v->State().shown_events.size(), 1u);
  v->ChooseEventFilter(EventFilter::kChanges);
  EXPECT_TRUE(v->State().shown_events.empty());
  v->ChooseEventFilter(EventFilter::kAll);
  EXPECT_EQ(v->State().event_filter, EventFilter::kAll);
  EXPECT_EQ(v->State().shown_events.size(), 100u);

  // Another monitor's events wait for its selection.
  v->AddMonitorEvent(2, "other");
  EXPECT_EQ(v->State().shown_events.size(), 100u);
  v->SetMonitor(Monitor(2, "http"));
  ASSERT_EQ(v->State().shown_events.size(), 1u);
}

TEST(MonitorDetailView, TelemetryOnlyForTheShownMonitor) {
  auto v = NewMonitorDetailView("admin", {});
  types::DeviceTelemetryDTO t;
  t.monitor_id = 5;
  t.device_type = "mikrotik";
  t.model = "RB5009";
  v->SetDeviceTelemetry(t);  // nothing shown yet
  EXPECT_EQ(v->State().device.model.title, "Device Model");

  v->SetMonitor(Monitor(4, "mikrotik"));
  v->SetDeviceTelemetry(t);  // read for monitor 5
  EXPECT_EQ(v->State().device.model.title, "Device Model");
  v->SetMonitor(Monitor(5, "mikrotik"));
  v->SetDeviceTelemetry(t);
  EXPECT_EQ(v->State().device.model.title, "RB5009");
  // A refresh of the same monitor keeps the reading; another selection drops it.
  v->SetMonitor(Monitor(5, "mikrotik"));
  EXPECT_EQ(v->State().device.model.title, "RB5009");
  v->SetMonitor(Monitor(4, "mikrotik"));
  EXPECT_EQ(v->State().device.model.title, "Device Model");
  EXPECT_EQ(v->State().device.memory.subtitle, "--");
}

TEST(MonitorDetailView, ActionsCallBackWithTheMonitorShown) {
  std::vector<std::string> calls;
  auto rec = [&](std::string what) {
    return [&calls, what](const types::MonitorDTO& m) { calls.push_back(what + ":" + std::to_string(m.id)); };
  };
  MonitorDetailCallbacks cb{.OnEdit = rec("edit"),
                            .OnClone = rec("clone"),
                            .OnDelete = rec("delete"),
                            .OnTogglePause = rec("pause"),
                            .OnAckIncident = rec("ack"),
                            .OnManualCheck = rec("check"),
                            .OnDeviceReboot = [&](const types::MonitorDTO& m, const std::string& reason) {
                              calls.push_back("reboot:" + std::to_string(m.id) + ":" + reason);
                            }};
  auto window = ui::Window::Headless();
  auto v = NewMonitorDetailView("admin", cb);
  v->SetWindow(window.get());
  v->SetMonitor(Monitor(3, "http"));
  for (DetailAction a : {DetailAction::kCheckNow, DetailAction::kPause, DetailAction::kEdit, DetailAction::kClone,
                         DetailAction::kDelete, DetailAction::kResume, DetailAction::kRebootDevice}) {
    v->Press(a);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"check:3", "pause:3", "edit:3", "clone:3", "delete:3"}));
  EXPECT_TRUE(window->dialogs().Empty());  // no reboot on an http monitor

  // SNMP device: an explanation instead of a reboot.
  v->SetMonitor(Monitor(4, "mikrotik", R"({"monitoring_mode":"snmp"})"));
  v->Press(DetailAction::kSnmpReadOnly);
  auto info = Top<MessageDialog>(window.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Title(), "SNMP Read-Only Monitor");
  EXPECT_EQ(info->message(),
            "This device is monitored via SNMP (unauthenticated / community). Device reboot actions require REST "
            "API authentication.");
  info->Answer(true);

  calls.clear();
  auto device = Monitor(6, "unifi");
  device.name = "Core AP";
  v->SetMonitor(device);
  for (const auto& [reason, want] : std::vector<std::pair<std::string, std::string>>{
           {"  routine maintenance \t", "reboot:6:routine maintenance"}, {"", "reboot:6:"}}) {
    v->Press(DetailAction::kRebootDevice);
    auto dialog = Top<RebootDialog>(window.get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Title(), "Confirm Device Reboot");
    EXPECT_EQ(dialog->warning(),
              "⚠️ WARNING: Rebooting Core AP (UNIFI) will temporarily disrupt connected network traffic. Are you "
              "sure you wish to proceed?");
    dialog->SetReason(reason);
    dialog->Confirm();
    EXPECT_TRUE(dialog->IsHidden());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), want);
  }
  v->Press(DetailAction::kRebootDevice);
  auto cancelled = Top<RebootDialog>(window.get());
  ASSERT_NE(cancelled, nullptr);
  cancelled->SetReason("no");
  cancelled->Cancel();
  EXPECT_EQ(calls.size(), 2u);

  // A user's bar holds only Check Now.
  auto user_view = NewMonitorDetailView("user", cb);
  user_view->SetMonitor(Monitor(9, "http"));
  user_view->Press(DetailAction::kDelete);
  user_view->Press(DetailAction::kCheckNow);
  EXPECT_EQ(calls.back(), "check:9");
  EXPECT_EQ(calls.size(), 3u);
}

TEST(MonitorDetailView, CertificateAndOutageBanner) {
  std::vector<int64_t> acks;
  auto window = ui::Window::Headless();
  auto v = NewMonitorDetailView("user", {.OnAckIncident = [&](const types::MonitorDTO& m) { acks.push_back(m.id); }});
  v->ViewCertificate();  // no window yet: nothing
  v->SetWindow(window.get());
  v->SetMonitor(Monitor(1, "http", R"({"url":"https://example.org/"})"));
  v->ViewCertificate();
  auto info = Top<MessageDialog>(window.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Title(), "Certificate Information");
  EXPECT_EQ(info->message(), "No TLS certificate information available for this monitor yet.");

  types::TLSCertificateDTO cert;
  cert.subject = "example.org";
  v->SetCertificateInfo(2, cert);  // another monitor's
  EXPECT_EQ(v->State().cert.card.subtitle, "Awaiting Check");
  v->SetCertificateInfo(1, cert);
  EXPECT_EQ(v->State().cert.card.content, "CN: example.org");
  v->ViewCertificate();
  auto shown = Top<CertificateDialog>(window.get());
  ASSERT_NE(shown, nullptr);

  // The banner follows the newest heartbeat; its button never claims an
  // acknowledgement the shell could not make, so it stays as it was.
  EXPECT_FALSE(v->State().outage_banner);
  v->AddMonitorHeartbeat(1, Beat(0, "down"));
  EXPECT_TRUE(v->State().outage_banner);
  v->AcknowledgeOutage();
  v->AcknowledgeOutage();
  v->AddMonitorHeartbeat(1, Beat(3, "up"));
  EXPECT_FALSE(v->State().outage_banner);
  v->AcknowledgeOutage();  // no outage: nothing
  EXPECT_EQ(acks, (std::vector<int64_t>{1, 1}));
  // A monitor down before the window started shows the banner at once.
  types::MonitorDTO seeded = Monitor(2, "http");
  seeded.health = "down";
  seeded.last_check_at = Time::Now();
  v->SetMonitor(seeded);
  EXPECT_TRUE(v->State().outage_banner);
}

TEST(MonitorDetailDraw, HeadlessFramesWhileTasksFeedTheView) {
  ui::HeadlessContext ctx(1200, 900);
  auto window = ui::Window::Headless();
  auto v = NewMonitorDetailView("admin", {});
  v->SetHeartbeatWidget(std::make_shared<widgets::HeartbeatStripWidget>(50));
  v->SetLatencyChartWidget(std::make_shared<widgets::LatencyChartWidget>());
  v->SetWindow(window.get());
  v->SetMonitor(Monitor(1, "mikrotik", R"({"password":"x"})"));
  auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1200, 900));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration);
    v->Draw();
    ImGui::End();
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int64_t id = 1 + (i + t) % 2;
        v->AddMonitorHeartbeat(id, Beat(i, i % 4 == 0 ? "down" : "up"));
        v->AddMonitorEvent(id, "Heartbeat received - Status: up, Latency: 1ms");
        if (i % 50 == 0) v->SetMonitor(Monitor(1 + i % 2, "mikrotik"));
        if (i % 60 == 0) v->ChooseBeats(i % 120 == 0 ? BeatsChoice::k30 : BeatsChoice::k100);
      }
    });
  }
  for (int f = 0; f < 20; ++f) ctx.Frame(draw);
  for (auto& th : tasks) th.join();
  ctx.Frame(draw);
  EXPECT_LE(v->Heartbeats(1).size(), 100u);
  // The reboot dialog draws over the window and closes on Cancel.
  v->Press(DetailAction::kRebootDevice);
  ASSERT_NE(Top<RebootDialog>(window.get()), nullptr);
  for (int f = 0; f < 3; ++f) ctx.Frame([&] { window->DrawFrame(); });
  Top<RebootDialog>(window.get())->Cancel();
  ctx.Frame([&] { window->DrawFrame(); });
  EXPECT_TRUE(window->dialogs().Empty());
  EXPECT_EQ(v->Events(1).size() + v->Events(2).size(), 200u);
}

}  // namespace
}  // namespace ostrel::views
