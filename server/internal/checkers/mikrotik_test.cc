#include "server/internal/checkers/mikrotik.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/pkg/runtime/base64.h"
#include "server/internal/checkers/json_stream.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/checkers/testing/device_test_peer.h"
#include "server/internal/checkers/testing/test_peers.h"
#include "server/internal/snmp/testing/test_agent.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::DeviceReply;
using testing::DeviceRequest;
using testing::FakeDevice;

// Mixes quoted and bare values: the load is a string with a percent sign, the memory figures are
// numbers. ReadsTelemetry expects what follows from them: 1w2d3h4m5s is 604800 + 172800 + 10800 +
// 240 + 5 = 788645 seconds, and used memory is 1000 - 250 = 750, or 75% of the total. A change
// here needs the same change there.
constexpr char kResource[] = R"J({"uptime":"1w2d3h4m5s","cpu-load":"7%","total-memory":1000,"free-memory":250,
  "version":"7.12 (stable)","board-name":"RB5009","platform":"MikroTik"})J";
// The first temperature entry reads 0 and the expected result is 41.5, so a zero reading has to be
// passed over for a later sensor, and the voltage of 24 must not be taken for a temperature.
constexpr char kHealth[] = R"([{"name":"voltage","value":"24"},{"name":"cpu-temperature","value":"0"},
  {"name":"board-temperature1","value":"41.5"}])";

// A RouterOS REST interface answering the resource and health reads.
DeviceReply Router(const DeviceRequest& r, std::string resource = kResource, std::string health = kHealth) {
  // The bodies are by-value parameters, so moving them out empties this call's copies only and the
  // next request is answered in full.
  if (r.target == "/rest/system/resource") return DeviceReply::Json(200, std::move(resource));
  if (r.target == "/rest/system/health") return DeviceReply::Json(200, std::move(health));
  return DeviceReply::Status(404);
}

// extra is pasted in just before the closing brace, so it must be empty or begin with a comma, as
// in ,"password":"pw".
std::string Config(uint16_t port, std::string_view extra = "") {
  return fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"admin"{}}})", port, extra);
}

// Inside this namespace the function's name hides the base class Checker, so a test that needs the
// class has to qualify it.
MikrotikChecker Checker() { return MikrotikChecker(testing::LoopbackPolicy()); }

TEST(MikrotikRest, ReadsTelemetry) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  Target t = testing::MakeTarget(Config(device.Port(), R"(,"password":"pw")"));
  const Result r = Checker().Check(Context::Background(), t);
  ASSERT_TRUE(r.raw_success) << r.diagnostic;
  EXPECT_TRUE(r.success);
  const json::Value want = *json::Parse(R"J({"device_type":"mikrotik","model":"RB5009","version":"7.12 (stable)",
      "uptime_seconds":788645,"cpu_load_percent":7.0,"memory_total_bytes":1000,"memory_used_bytes":750,
      "memory_free_bytes":250,"memory_percent":75.0,"temperature_c":41.5})J");
  // Compares the whole object, so an unexpected extra key fails the test just as a missing one
  // does.
  EXPECT_EQ(r.details, want) << r.details.dump();
  // Checked apart from the comparison above, which can hold for an integer 7 as well as for 7.0.
  EXPECT_TRUE(r.details["cpu_load_percent"].is_number_float());

  const auto requests = device.Requests();
  // One read of the resource and one of the health list, in that order. Both must carry the
  // credentials, but only the first is expected to name the probe in User-Agent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "Ostrel-Probe/1.0 (MikroTik)");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic " + Base64StdEncode("admin:pw"));
  EXPECT_EQ(requests[1].Header("Authorization"), "Basic " + Base64StdEncode("admin:pw"));
  EXPECT_FALSE(requests[1].Header("User-Agent").has_value());
}

TEST(MikrotikRest, SecretsWinOverConfigAndTokenMeansBearer) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  // The config offers a complete user name and password, so a Bearer header below shows that the
  // token in the secrets displaced both.
  Target t = testing::MakeTarget(Config(device.Port(), R"(,"password":"cfg-pw")"));
  t.secrets = R"({"api_token":"tok-1"})";
  ASSERT_TRUE(Checker().Check(Context::Background(), t).raw_success);
  EXPECT_EQ(device.Requests().at(0).Header("Authorization"), "Bearer tok-1");
}

TEST(MikrotikRest, BodyShapesAndFailures) {
  struct Case {
    std::string name;
    DeviceReply resource;
    bool ok;
    std::string diagnostic;  // a prefix
  };
  // The number 1e400 is beyond the range of a double (about 1.8e308), yet the read succeeds
  // because nothing uses that field. The over-cap body is 2 << 20 = 2097152 spaces. Status 599 has
  // no standard reason phrase, so its expected text ends right after the space.
  const Case cases[] = {
      {"one-element array", DeviceReply::Json(200, std::string("[") + kResource + "]"), true, ""},
      {"empty array", DeviceReply::Json(200, "[]"), false, "failed to parse routeros json: "},
      {"null body", DeviceReply::Json(200, "null"), false, "failed to parse routeros json: "},
      {"not json", DeviceReply::Json(200, "<html>"), false,
       "failed to parse routeros json: invalid JSON from the device at byte 0"},
      {"a number out of range in a field not read",
       DeviceReply::Json(200, R"({"cpu-load":1,"bad-blocks":1e400,"board-name":"RB"})"), true, ""},
      {"over the cap", DeviceReply::Json(200, std::string(2 << 20, ' ')), false, "failed to read response: "},
      {"unauthorized", DeviceReply::Status(401), false,
       "authentication failed: invalid username or password (HTTP 401)"},
      {"forbidden", DeviceReply::Status(403), false, "authentication failed: invalid username or password (HTTP 403)"},
      {"server error", DeviceReply::Status(500), false, "router returned non-2xx status: 500 Internal Server Error"},
      {"unknown status", DeviceReply::Status(599), false, "router returned non-2xx status: 599 "},
  };
  for (const Case& c : cases) {
    FakeDevice device([&](const DeviceRequest& r) {
      if (r.target == "/rest/system/resource") return c.resource;
      return DeviceReply::Status(404);  // no health: no temperature
    });
    // Upside-down, so a failure that honoured the flag would show as success.
    Target t = testing::MakeTarget(Config(device.Port()), 10s, /*upside_down=*/true);
    const Result r = Checker().Check(Context::Background(), t);
    EXPECT_EQ(r.raw_success, c.ok) << c.name << ": " << r.diagnostic;
    // False for every row, for two different reasons: a good read is inverted by the flag, while a
    // failure ignores it. Only raw_success tells the two apart.
    EXPECT_FALSE(r.success) << c.name;
    // Rows that succeed have an empty prefix, which matches any text, so this line tests the
    // failing rows only.
    EXPECT_TRUE(r.diagnostic.starts_with(c.diagnostic)) << c.name << ": " << r.diagnostic;
    if (c.ok) {
      // The 404 for the health list does not fail the check; the key is left out instead of being
      // reported as zero.
      EXPECT_FALSE(r.details.contains("temperature_c")) << c.name;
    }
  }
}

TEST(MikrotikRest, UnreachableAndBadConfig) {
  const testing::ClosedPort closed_port;
  const uint16_t closed = closed_port.Port();
  struct Case {
    std::string config;
    std::string diagnostic;  // a prefix
  };
  // A host of blanks counts as missing. A port given as the string "80" fails the whole check,
  // unlike in ProtocolChecker, which goes on with the members that decoded. The number 70000
  // decodes but is above 65535, so it fails later, when the URL is built.
  const Case cases[] = {
      {Config(closed), "connection failed: "},
      {R"({"host":"  "})", "mikrotik host is required"},
      {R"({"host":"127.0.0.1","port":"80"})", "invalid mikrotik configuration: "},
      {R"({"host":"127.0.0.1","port":70000})", "invalid request url: "},
  };
  for (const Case& c : cases) {
    const Result r = Checker().Check(Context::Background(), testing::MakeTarget(c.config, 10s, true));
    EXPECT_FALSE(r.success) << c.config;
    EXPECT_FALSE(r.raw_success) << c.config;
    EXPECT_TRUE(r.diagnostic.starts_with(c.diagnostic)) << c.config << ": " << r.diagnostic;
  }
  // The default policy refuses loopback before any connection.
  const MikrotikChecker strict(netx::DefaultPolicy());
  // This device is listening and would answer, so its empty request list shows that the refusal
  // came before any request was sent.
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  const Result r = strict.Check(Context::Background(), testing::MakeTarget(Config(device.Port())));
  EXPECT_FALSE(r.raw_success);
  EXPECT_NE(r.diagnostic.find("blocked"), std::string::npos) << r.diagnostic;
  EXPECT_TRUE(device.Requests().empty());
}

// Of a huge answer only the first part of each field read is kept.
TEST(MikrotikRest, KeepsAPartOfAHugeField) {
  // With the 400000-byte filler the body is about 1 MB, below the 2 MiB body that
  // BodyShapesAndFailures expects to be refused. What is tested is therefore the shortening of one
  // field, not the limit on the whole answer.
  const std::string board(600'000, 'B');
  FakeDevice device([&](const DeviceRequest& r) {
    return Router(r, R"({"cpu-load":2,"board-name":")" + board + R"(","filler":")" + std::string(400'000, 'f') + "\"}");
  });
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(Config(device.Port())));
  ASSERT_TRUE(r.raw_success) << r.diagnostic;
  EXPECT_EQ(r.details["model"], board.substr(0, kMaxDeviceText));
  EXPECT_EQ(r.details["cpu_load_percent"], 2.0);
}

// An IPv6 literal is written in brackets in the device's address.
TEST(MikrotikRest, Ipv6LiteralHost) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); }, {.ipv6 = true});
  // The blanks around the address must be trimmed before the brackets go on; otherwise the URL
  // would not be valid.
  const std::string config = fmt::format(R"({{"host":" ::1 ","port":{}}})", device.Port());
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(config));
  EXPECT_TRUE(r.raw_success) << r.diagnostic;
  types::MikrotikConfig cfg{.host = "::1", .port = device.Port()};
  // The stand-in has no reboot path: its answer shows the request got there.
  EXPECT_EQ(RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "", "", cfg).Text(),
            "reboot returned HTTP 404");
  // Two reads from Check plus one POST from RebootMikrotik.
  EXPECT_EQ(device.Requests().size(), 3u);
  EXPECT_EQ(device.Requests().at(0).Header("Host"), fmt::format("[::1]:{}", device.Port()));
}

TEST(MikrotikRest, ReachableUpsideDownIsFalseButRaw) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(Config(device.Port()), 10s, true));
  EXPECT_TRUE(r.raw_success) << r.diagnostic;
  EXPECT_FALSE(r.success);
}

TEST(MikrotikRest, RegisteredForItsType) {
  auto registry = NewRegistry(testing::LoopbackPolicy());
  auto c = registry->Get("mikrotik");
  ASSERT_TRUE(c.ok());
  // The cast tells the real checker from any other Checker the registry might hand out for this
  // name.
  EXPECT_NE(dynamic_cast<MikrotikChecker*>(c->get()), nullptr);
}

TEST(MikrotikReboot, Outcomes) {
  struct Case {
    std::string name;
    DeviceReply reply;
    std::string error;  // "" for success
  };
  // A 304 counts as success just as a 204 does, and so does a connection that ends without an
  // answer, since a restarting device may never send one. 401 and 403 share a message of their
  // own, and 500 gets the general one.
  const Case cases[] = {
      {"no content", DeviceReply::Status(204), ""},
      {"redirect status", DeviceReply::Status(304), ""},
      {"closed after the request", {DeviceReply::Action::kClose}, ""},
      {"reset after the request", {DeviceReply::Action::kReset}, ""},
      {"forbidden", DeviceReply::Status(403), "reboot authorization denied (HTTP 403)"},
      {"unauthorized", DeviceReply::Status(401), "reboot authorization denied (HTTP 401)"},
      {"server error", DeviceReply::Status(500), "reboot returned HTTP 500"},
  };
  for (const Case& c : cases) {
    FakeDevice device([&](const DeviceRequest&) { return c.reply; });
    types::MikrotikConfig cfg{.host = "127.0.0.1", .port = device.Port(), .username = "admin"};
    Error err = RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "pw", "", cfg);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    const auto requests = device.Requests();
    // Exactly one request, also when the connection was closed or reset: sending it again could
    // restart the device a second time.
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/rest/system/reboot");
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Authorization"), "Basic " + Base64StdEncode("admin:pw"));
  }
}

// A connection that ends before the request could go out did not reach the
// device: no reboot happened, whatever words the failure uses.
TEST(MikrotikReboot, ResetBeforeTheRequestIsAFailure) {
  // The handler would answer 204, a success, if the request ever arrived. Certificate checking is
  // off in the config below, so the reset during the handshake is the only reason left for the
  // failure.
  FakeDevice device([](const DeviceRequest&) { return DeviceReply::Status(204); },
                    {.tls = true, .reset_in_handshake = true});
  types::MikrotikConfig cfg{.host = "127.0.0.1", .port = device.Port(), .use_tls = true, .tls_verify_disabled = true};
  Error err = RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "pw", "", cfg);
  EXPECT_TRUE(err.Text().starts_with("reboot request error: ")) << err.Text();

  const testing::ClosedPort closed;
  cfg = {.host = "127.0.0.1", .port = closed.Port()};
  err = RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "pw", "", cfg);
  EXPECT_TRUE(err.Text().starts_with("reboot request error: ")) << err.Text();

  // An empty host fails while the request is being built, before any dial, hence the different
  // prefix.
  cfg = {.host = ""};
  err = RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "pw", "", cfg);
  EXPECT_TRUE(err.Text().starts_with("creating reboot request: ")) << err.Text();
}

TEST(MikrotikReboot, TlsAndBearer) {
  FakeDevice device([](const DeviceRequest&) { return DeviceReply::Status(200); }, {.tls = true});
  types::MikrotikConfig cfg{.host = "127.0.0.1", .port = device.Port(), .use_tls = true};
  // The throwaway certificate is trusted by nobody.
  EXPECT_TRUE(RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "", "tok", cfg));
  cfg.tls_verify_disabled = true;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the reboot was
  // accepted, and EXPECT_TRUE above means it was not.
  EXPECT_FALSE(RebootMikrotik(Context::Background(), testing::LoopbackPolicy(), "", "tok", cfg));
  // Takes the last request, the one sent once verification was off.
  EXPECT_EQ(device.Requests().back().Header("Authorization"), "Bearer tok");
}

// Builds the agent's configuration; each line in extra must end with a newline. Timeticks are
// hundredths of a second, so 12345678 is 123456.78 seconds and the expected uptime is 123456: the
// fraction is dropped, not rounded.
std::string AgentConfig(std::string_view descr, std::string_view extra) {
  return fmt::format(
      "rocommunity public 127.0.0.1\n"
      "sysDescr {}\n"
      "sysName edge-router\n"
      "override .1.3.6.1.2.1.1.3.0 timeticks 12345678\n"
      "{}",
      descr, extra);
}

TEST(MikrotikSnmp, ReadsTelemetry) {
  struct Case {
    std::string name;
    std::string agent;
    std::string mode;
    json::Value want;
  };
  // In the first row the override values win over the description, 455 becomes 45.5 degrees, and
  // free memory is 1048576 - 262144 = 786432. In the second, version and board come from the
  // description: "v7.12" loses its v and the last word, "core", names the board. There 400 used of
  // 100 total would give -300 free, so 0 is expected, and with no temperature value the key is
  // absent. The mode " SNMP " shows that blanks and case do not matter.
  const Case cases[] = {
      {"enterprise values",
       AgentConfig("RouterOS RB5009",
                   "override .1.3.6.1.4.1.14988.1.1.4.4.0 octet_str \"7.12.1\"\n"
                   "override .1.3.6.1.4.1.14988.1.1.7.4.0 octet_str \"RB5009UG+S+\"\n"
                   "override .1.3.6.1.4.1.14988.1.1.3.10.0 integer 455\n"
                   "override .1.3.6.1.4.1.14988.1.1.1.3.1.2.1 integer 12\n"
                   "override .1.3.6.1.4.1.14988.1.1.1.1.1.0 integer 1048576\n"
                   "override .1.3.6.1.4.1.14988.1.1.1.2.1.0 integer 262144\n"),
       " SNMP ", *json::Parse(R"({"device_type":"mikrotik","monitoring_mode":"snmp","board_name":"RB5009UG+S+",
           "model":"RB5009UG+S+","version":"7.12.1","uptime_seconds":123456,"cpu_load_percent":12.0,
           "memory_total_bytes":1048576,"memory_used_bytes":262144,"memory_free_bytes":786432,
           "temperature_c":45.5})")},
      {"from the description",
       AgentConfig("RouterOS v7.12 (stable) CCR2004 core",
                   "override .1.3.6.1.4.1.14988.1.1.1.3.1.2.1 integer 3\n"
                   "override .1.3.6.1.4.1.14988.1.1.1.1.1.0 integer 100\n"
                   "override .1.3.6.1.4.1.14988.1.1.1.2.1.0 integer 400\n"),
       "snmp", *json::Parse(R"({"device_type":"mikrotik","monitoring_mode":"snmp","board_name":"core","model":"core",
           "version":"7.12","uptime_seconds":123456,"cpu_load_percent":3.0,"memory_total_bytes":100,
           "memory_used_bytes":400,"memory_free_bytes":0})")},
  };
  for (const Case& c : cases) {
    snmp::testing::SnmpAgent agent;
    ASSERT_NO_FATAL_FAILURE(agent.Start(c.agent));
    // The agent accepts only the community "public", so the padded " public " works only if it is
    // trimmed before use.
    const std::string config = fmt::format(R"({{"host":"127.0.0.1","monitoring_mode":"{}","snmp_port":{},
        "snmp_version":"2c","snmp_community":" public "}})",
                                           c.mode, agent.Port());
    const Result r = Checker().Check(Context::Background(), testing::MakeTarget(config, 5s));
    ASSERT_TRUE(r.raw_success) << c.name << ": " << r.diagnostic;
    EXPECT_EQ(r.details, c.want) << c.name << ": " << r.details.dump();
  }
}

TEST(MikrotikSnmp, NoAgentFails) {
  const std::string config =
      fmt::format(R"({{"host":"127.0.0.1","monitoring_mode":"snmp","snmp_port":{}}})", testing::FreePort());
  // UDP has no connection to refuse, so the check may have to wait out its time-out; one second
  // keeps that short. Upside-down is on to show that this failure ignores it.
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(config, 1s, true));
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.raw_success);
  EXPECT_TRUE(r.diagnostic.starts_with("snmp query failed: ")) << r.diagnostic;
}

}  // namespace
}  // namespace ostrel::checkers
