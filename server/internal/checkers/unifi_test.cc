/*
 * Runs the checker and the restart command against a fake TLS controller and a local SNMP agent,
 * all on loopback. Each controller test sets up a Controller, wraps it in a FakeDevice, makes the
 * call and then compares both the outcome and the requests the fake recorded. The request lists
 * matter as much as the results, since they show which login path was tried, in what order, and
 * when no login was sent.
 */
#include "server/internal/checkers/unifi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/checkers/testing/device_test_peer.h"
#include "server/internal/checkers/testing/test_peers.h"
#include "server/internal/snmp/testing/test_agent.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::DeviceReply;
using testing::DeviceRequest;
using testing::FakeDevice;

constexpr char kNoDevices[] = "no devices found or unexpected response format from unifi controller";
// The gateway is deliberately second, so picking the first entry would not pass for picking the
// gateway. Its own cpu and mem are 0 while system-stats holds the real figures, and it counts
// clients under user-num_sta. The other entries give cpu and uptime as a string in places, and one
// has a temperature of 0.
constexpr char kDevices[] = R"({"meta":{"rc":"ok"},"data":[
  {"type":"usw","model":"US8P60","mac":"aa:bb:cc:00:00:01","version":"6.6.55","uptime":100,"cpu":"3.5","mem":20,
   "num_sta":4,"ip":"10.0.0.2"},
  {"type":"ugw","model":"UXG-Lite","mac":"aa:bb:cc:00:00:02","version":"4.0.6","uptime":86400,"cpu":0,"mem":0,
   "system-stats":{"cpu":"12.5","mem":"40"},"user-num_sta":9,"ip":"10.0.0.1","general_temperature":51},
  {"type":"uap","model":"U7PG2","mac":"aa:bb:cc:00:00:03","version":"6.5.28","uptime":"42","cpu":1,"mem":30,
   "num_sta":17,"ip":"10.0.0.3","general_temperature":0}]})";

// A controller: the login path of one family (the other answers 404), a
// session cookie, and the device statistics behind it.
struct Controller {
  // The defaults describe a classic controller on which everything succeeds, so a test names just
  // the fields it changes.
  bool os_family = false;
  int login_status = 200;
  std::string devices = kDevices;
  int command_status = 200;

  DeviceReply operator()(const DeviceRequest& r) const {
    const std::string login = os_family ? "/api/auth/login" : "/api/login";
    const std::string prefix = os_family ? "/proxy/network/api/s/" : "/api/s/";
    if (r.target == "/api/login" || r.target == "/api/auth/login") {
      // The other family's login path exists on no real route here, which is what makes UnifiLogin
      // move on to its second attempt.
      if (r.target != login) return DeviceReply::Status(404);
      DeviceReply reply = DeviceReply::Status(login_status);
      // Path and Secure are instructions to the client and are not sent back, so the check below
      // expects the bare name and value.
      if (login_status == 200) reply.headers.emplace_back("Set-Cookie", "unifises=sess-1; Path=/; Secure");
      return reply;
    }
    const bool signed_in = r.Header("Cookie") == "unifises=sess-1" || r.Header("X-API-KEY") == "key-1";
    // A request that lost its cookie or key gets 401, so a passing stats or restart test also
    // proves that the sign-in was carried over.
    if (!signed_in) return DeviceReply::Status(401);
    // Targets are compared as they arrive, still encoded, so a space sent in any form but %20
    // would end in the 404 below.
    if (r.target == prefix + "default/stat/device" || r.target == prefix + "branch%20office/stat/device")
      return DeviceReply::Json(200, devices);
    if (r.target == prefix + "default/cmd/devmgr") return DeviceReply::Status(command_status);
    return DeviceReply::Status(404);
  }
};

// extra is spliced in before the closing brace and must start with a comma. The doubled braces are
// how fmt writes a literal one.
std::string Config(uint16_t port, std::string_view extra = "") {
  return fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"admin","tls_verify_disabled":true{}}})", port,
                     extra);
}

UnifiChecker Checker() { return UnifiChecker(testing::LoopbackPolicy()); }

// Method and target in recorded order, such as "POST /api/login", so that one comparison covers
// the number, order and paths of the requests.
std::vector<std::string> Targets(const FakeDevice& d) {
  std::vector<std::string> out;
  for (const auto& r : d.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

TEST(UnifiController, LoginThenStatsChoosesTheDevice) {
  struct Case {
    std::string name;
    std::string extra;
    std::string devices;
    std::string want_mac;  // "" for a failure
  };
  // Without a MAC the choice falls on a gateway, known by its type or, as with "UDM-Pro", by its
  // model; with no gateway the first entry, "m1", is taken. A configured MAC is matched regardless
  // of case and surrounding spaces, and one that is not in the list must fail instead of falling
  // back.
  const Case cases[] = {
      {"first gateway", "", kDevices, "aa:bb:cc:00:00:02"},
      {"mac in capitals", R"(,"device_mac":" AA:BB:CC:00:00:03 ")", kDevices, "aa:bb:cc:00:00:03"},
      {"no gateway", "", R"({"data":[{"type":"uap","mac":"m1"},{"type":"usw","mac":"m2"}]})", "m1"},
      {"gateway by model", "", R"({"data":[{"type":"uap","mac":"m1"},{"model":"UDM-Pro","mac":"m2"}]})", "m2"},
      {"unmatched mac", R"(,"device_mac":"aa:bb:cc:00:00:99")", kDevices, ""},
  };
  for (const Case& c : cases) {
    Controller controller;
    controller.devices = c.devices;
    FakeDevice device(controller, {.tls = true});
    // The password holds characters that the JSON writer escapes, for the body comparison below.
    Target t = testing::MakeTarget(Config(device.Port(), R"(,"password":"p<&")" + c.extra));
    const Result r = Checker().Check(Context::Background(), t);
    if (c.want_mac.empty()) {
      EXPECT_FALSE(r.raw_success) << c.name;
      EXPECT_EQ(r.diagnostic, "no device with mac \"aa:bb:cc:00:00:99\" found at unifi site \"default\"") << c.name;
      continue;
    }
    ASSERT_TRUE(r.raw_success) << c.name << ": " << r.diagnostic;
    EXPECT_EQ(r.details["mac"], c.want_mac) << c.name;
    const auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[0].body, R"({"password":"p\u003c\u0026","rememberMe":true,"username":"admin"})");
    EXPECT_EQ(requests[1].Header("User-Agent"), "Ostrel-Probe/1.0 (UniFi)");
  }
}

TEST(UnifiController, Details) {
  FakeDevice device(Controller{}, {.tls = true});
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(Config(device.Port())));
  ASSERT_TRUE(r.raw_success) << r.diagnostic;
  // 12.5 and 40 come from the gateway's system-stats and 9 from its user-num_sta. Comparing the
  // whole value also catches a key that should not be there.
  const json::Value want = *json::Parse(R"({"device_type":"unifi","model":"UXG-Lite","version":"4.0.6",
      "uptime_seconds":86400,"cpu_load_percent":12.5,"memory_percent":40.0,"connected_clients":9,
      "ip":"10.0.0.1","mac":"aa:bb:cc:00:00:02","site":"default","temperature_c":51.0})");
  EXPECT_EQ(r.details, want) << r.details.dump();
}

TEST(UnifiController, FamilyFlipAndApiKey) {
  {
    // Flagged classic, but only the console's login answers: stats come from the console's paths.
    FakeDevice device(Controller{.os_family = true}, {.tls = true});
    const Result r = Checker().Check(Context::Background(), testing::MakeTarget(Config(device.Port())));
    ASSERT_TRUE(r.raw_success) << r.diagnostic;
    // Three requests: the classic login gets 404, the console login succeeds, and the stats path
    // takes the prefix of the login that worked.
    EXPECT_EQ(Targets(device), (std::vector<std::string>{"POST /api/login", "POST /api/auth/login",
                                                         "GET /proxy/network/api/s/default/stat/device"}));
  }
  {
    FakeDevice device(Controller{.os_family = true}, {.tls = true});
    // The outer spaces must be trimmed and the inner one encoded in the path, while the details
    // keep the readable name.
    Target t = testing::MakeTarget(Config(device.Port(), R"(,"is_unifi_os":true,"site":" branch office ")"));
    t.secrets = R"({"api_token":"key-1"})";
    const Result r = Checker().Check(Context::Background(), t);
    ASSERT_TRUE(r.raw_success) << r.diagnostic;
    EXPECT_EQ(r.details["site"], "branch office");
    // The single request shows that an API key skips the login altogether.
    EXPECT_EQ(Targets(device), (std::vector<std::string>{"GET /proxy/network/api/s/branch%20office/stat/device"}));
  }
}

TEST(UnifiController, Failures) {
  struct Case {
    std::string name;
    Controller controller;
    std::string diagnostic;
    size_t requests;
  };
  // The last number is how many requests are expected. A 403 stops after the first login, a 500
  // goes on to the second path, and the cases with bad data get as far as the stats. In "not json"
  // the text is 15 bytes long, so the reported position is its end and not the huge number before
  // it.
  const Case cases[] = {
      {"refused login", {.login_status = 403}, "unifi auth failed: invalid credentials (HTTP 403)", 1},
      {"no login path", {.login_status = 500}, "unifi auth failed: login endpoint https://[ip-redacted]:", 2},
      {"empty list", {.devices = R"({"data":[]})"}, kNoDevices, 2},
      {"no data key", {.devices = R"([{"mac":"x"}])"}, kNoDevices, 2},
      {"not json",
       {.devices = "{\"data\":[1e400,"},
       std::string(kNoDevices) + ": invalid JSON from the device at byte 15",
       2},
  };
  for (const Case& c : cases) {
    FakeDevice device(c.controller, {.tls = true});
    const Result r = Checker().Check(Context::Background(), testing::MakeTarget(Config(device.Port()), 10s, true));
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_FALSE(r.raw_success) << c.name;
    // Only the start is compared because the port, which follows the redacted address, differs
    // from run to run.
    EXPECT_TRUE(r.diagnostic.starts_with(c.diagnostic)) << c.name << ": " << r.diagnostic;
    EXPECT_EQ(device.Requests().size(), c.requests) << c.name;
  }
  // Certificate checks stay on unless switched off.
  FakeDevice device(Controller{}, {.tls = true});
  const std::string strict = fmt::format(R"({{"host":"127.0.0.1","port":{}}})", device.Port());
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(strict));
  EXPECT_TRUE(r.diagnostic.starts_with("unifi auth failed: ")) << r.diagnostic;
  // The connection must break off before any HTTP is sent, so the fake has recorded nothing, not
  // even a login.
  EXPECT_TRUE(device.Requests().empty());
}

TEST(UnifiReboot, Outcomes) {
  struct Case {
    std::string name;
    Controller controller;
    std::string api_key;
    std::string error;
    std::vector<std::string> requests;
  };
  // An empty error text means success. The expected requests show that a key goes straight to the
  // command and that a refused login sends no command at all.
  const Case cases[] = {
      {"api key, accepted", {.command_status = 202}, "key-1", "", {"POST /api/s/default/cmd/devmgr"}},
      {"login, done", {}, "", "", {"POST /api/login", "POST /api/s/default/cmd/devmgr"}},
      {"command fails",
       {.command_status = 500},
       "key-1",
       "reboot command returned HTTP 500 Internal Server Error",
       {"POST /api/s/default/cmd/devmgr"}},
      {"login refused",
       {.login_status = 401},
       "",
       "authentication failed: invalid credentials (HTTP 401)",
       {"POST /api/login"}},
  };
  for (const Case& c : cases) {
    FakeDevice device(c.controller, {.tls = true});
    // is_unifi_os is left unset, so the classic paths apply. The MAC is given in capitals to show
    // that it goes out in lower case.
    types::UnifiConfig cfg{.host = "127.0.0.1",
                           .port = device.Port(),
                           .device_mac = "AA:BB:CC:00:00:03",
                           .username = "admin",
                           .tls_verify_disabled = true};
    Error err = RebootUnifi(Context::Background(), testing::LoopbackPolicy(), "pw", c.api_key, cfg);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(Targets(device), c.requests) << c.name;
    const auto requests = device.Requests();
    // The refused login never reaches the command, so the body and key are checked only where the
    // last request is the command.
    if (!requests.empty() && requests.back().target.ends_with("/cmd/devmgr")) {
      EXPECT_EQ(requests.back().body, R"({"cmd":"restart","mac":"aa:bb:cc:00:00:03"})") << c.name;
      EXPECT_EQ(requests.back().Header("X-API-KEY").has_value(), !c.api_key.empty()) << c.name;
    }
  }
}

// The agent is given no firmware value, so the version has to come from the last word of the
// description, and the model from its second.
TEST(UnifiSnmp, ReadsTelemetry) {
  snmp::testing::SnmpAgent agent;
  ASSERT_NO_FATAL_FAILURE(
      agent.Start("rocommunity public 127.0.0.1\n"
                  "sysDescr Linux U7PG2 4.4.153 #1 SMP 6.5.28\n"
                  "override .1.3.6.1.2.1.1.3.0 timeticks 500\n"
                  "override .1.3.6.1.4.1.2021.11.10.0 integer 3\n"
                  "override .1.3.6.1.4.1.2021.11.9.0 integer 4\n"
                  "override .1.3.6.1.4.1.2021.4.5.0 integer 1000\n"
                  "override .1.3.6.1.4.1.2021.4.6.0 integer 250\n"
                  "override .1.3.6.1.4.1.41112.1.6.1.2.1.8 integer 17\n"));
  // The mode is written "Snmp" to show that its case does not matter.
  const std::string config =
      fmt::format(R"({{"host":"127.0.0.1","monitoring_mode":"Snmp","snmp_port":{}}})", agent.Port());
  const Result r = Checker().Check(Context::Background(), testing::MakeTarget(config, 5s));
  ASSERT_TRUE(r.raw_success) << r.diagnostic;
  // 500 ticks are 5 seconds, 3 + 4 make the 7 percent of CPU, and 1000 - 250 = 750 KiB used is
  // 768000 bytes, 75 percent of the total.
  const json::Value want = *json::Parse(R"({"device_type":"unifi","monitoring_mode":"snmp","model":"U7PG2",
      "version":"6.5.28","uptime_seconds":5,"cpu_load_percent":7.0,"memory_percent":75.0,
      "memory_total_bytes":1024000,"memory_used_bytes":768000,"connected_clients":17})");
  EXPECT_EQ(r.details, want) << r.details.dump();
}

}  // namespace
}  // namespace ostrel::checkers
