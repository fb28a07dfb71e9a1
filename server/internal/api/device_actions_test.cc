// The device routes over loopback HTTP against a real database, the real
// checkers and a stand-in device, with monitors made through the create route
// so their credentials travel the sealed path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/pkg/runtime/base64.h"
#include "server/internal/api/testing/accounts_fixture.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/checkers/testing/device_test_peer.h"
#include "server/internal/scheduler/scheduler.h"
#include "server/internal/secret/monitor_secrets.h"

namespace ostrel::api {
namespace {

using checkers::testing::DeviceReply;
using checkers::testing::DeviceRequest;
using checkers::testing::FakeDevice;
using httpd::testing::Reply;

// The numbers DeviceInfo expects come from here: 2d 01:02:03 is 2 * 86400 + 3723 = 176523 seconds,
// and 1000 total less 250 free leaves 750 used.
constexpr char kResource[] = R"J({"uptime":"2d 01:02:03","cpu-load":7,"total-memory":1000,"free-memory":250,
  "version":"7.12 (stable)","board-name":"RB5009"})J";

// Plays the MikroTik REST API: the resource path always answers, the reboot path answers with the
// status the test picks, and any other path gets 404, so a wrong target shows up as a failed
// probe.
DeviceReply Router(const DeviceRequest& r, int reboot_status = 204) {
  if (r.target == "/rest/system/resource") return DeviceReply::Json(200, kResource);
  if (r.target == "/rest/system/reboot") return DeviceReply::Status(reboot_status);
  return DeviceReply::Status(404);
}

// Puts real checkers and a scheduler behind the router and serves it again with them. Each test
// starts its own FakeDevice and creates a monitor pointing at its port.
class DeviceRoutes : public testing::AccountsFront {
 protected:
  void SetUp() override {
    AccountsFront::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this test the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    policy_ = netx::DefaultPolicy();
    ASSERT_FALSE(policy_->AddAllowedCIDR("127.0.0.0/8"));
    registry_ = checkers::NewRegistry(policy_);
    // Shares box_ with the router, so credentials sealed by the create route can be opened when a
    // check runs.
    scheduler_ = std::make_unique<scheduler::Scheduler>(
        StoreRef().Pool(), registry_, scheduler::Options{.workers = 2, .queue_capacity = 16, .secret_box = box_});
    RouterDeps deps = DepsWith(registry_);
    deps.trusted_proxies = {"127.0.0.1"};  // the test client stands in for a proxy
    Serve(deps);
    admin_ = AddUser("root", "admin");
  }

  // A device monitor made through the create route.
  int64_t Create(const std::string& type, const std::string& config, std::string_view extra = "") {
    // extra is pasted right after the config object, so it must be empty or start with a comma:
    // ,"upside_down":true becomes a field of the monitor, not of its config. Doubled braces are
    // literal ones for fmt.
    auto r = AsAdmin("POST", "/api/v1/monitors",
                     fmt::format(R"({{"name":"edge","type":"{}","config":{}{}}})", type, config, extra));
    EXPECT_EQ(r.status, 201) << r.body;
    return BodyOf(r).value("id", int64_t{0});
  }
  // Here extra lands inside the config object, again with its own leading comma.
  static std::string Mikrotik(uint16_t port, std::string_view extra = "") {
    return fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"admin","password":"s3cret-pw"{}}})", port, extra);
  }
  // leaf brings its own slash: 7 and "/check" give /api/v1/monitors/7/check.
  std::string Path(int64_t id, std::string_view leaf) { return fmt::format("/api/v1/monitors/{}{}", id, leaf); }

  std::shared_ptr<netx::Policy> policy_;
  std::shared_ptr<checkers::Registry> registry_;
};

// The config carries a password and two spellings of a token. The envelope is expected to keep the
// password and one api_token, with the key in lower case and API_Token's "tok-9" winning over
// token's "old".
TEST_F(DeviceRoutes, CredentialsAreSealedAndUsedByEveryReader) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  const int64_t id = Create("mikrotik", Mikrotik(device.Port(), R"(,"API_Token":"tok-9","token":"old")"));

  // The row holds no credential in the clear, only the envelope bound to it.
  const std::string row =
      SqlValue("SELECT config::text || '|' || secrets_ct FROM monitors WHERE id = " + std::to_string(id));
  EXPECT_EQ(row.find("s3cret-pw"), std::string::npos) << row;
  EXPECT_EQ(row.find("tok-9"), std::string::npos) << row;
  EXPECT_EQ(row.find("old"), std::string::npos) << row;
  auto m = Q().GetMonitorByID(Ctx(), id);
  ASSERT_TRUE(m.ok());
  // The monitor's id is needed to open the envelope, since it was sealed for that row.
  auto opened = secret::OpenMonitorSecrets(box_.get(), id, m->secrets_ct.value_or(""));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, R"({"password":"s3cret-pw","api_token":"tok-9"})");

  // Telemetry, a manual check and a reboot each reach the device with the
  // opened credentials.
  auto info = AsAdmin("GET", Path(id, "/device-info"));
  ASSERT_EQ(info.status, 200) << info.body;
  auto check = AsAdmin("POST", Path(id, "/check"));
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(BodyOf(check)["raw_success"], true) << check.body;
  auto reboot = AsAdmin("POST", Path(id, "/actions/reboot"), "{}");
  ASSERT_EQ(reboot.status, 200) << reboot.body;
  const auto requests = device.Requests();
  ASSERT_FALSE(requests.empty());
  // The token takes precedence over the username and password that are also configured. The ASSERT
  // above keeps this loop from passing on an empty list.
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-9") << r.target;
}

TEST_F(DeviceRoutes, DeviceInfo) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  // Upside-down: the telemetry still comes, since the device answered.
  const int64_t id = Create("mikrotik", Mikrotik(device.Port()), R"(,"upside_down":true)");
  auto r = AsAdmin("GET", Path(id, "/device-info"));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value got = BodyOf(r);
  ASSERT_TRUE(got.contains("last_polled_at"));
  // The poll time differs on each run, so it is checked for presence and then removed. The rest is
  // compared as a whole, so an extra field, such as a temperature this device never reported,
  // would fail the test.
  got.erase("last_polled_at");
  const json::Value want = *json::Parse(fmt::format(
      R"J({{"monitor_id":{},"device_type":"mikrotik","model":"RB5009","firmware_version":"7.12 (stable)",
          "uptime_seconds":176523,"cpu_load_percent":7,"memory_total_bytes":1000,"memory_used_bytes":750,
          "memory_free_bytes":250}})J",
      id));
  EXPECT_EQ(got, want) << r.body;
  // Without a token the same checker falls back to Basic authentication with the username and
  // password.
  EXPECT_EQ(device.Requests().at(0).Header("Authorization"),
            "Basic " + Base64StdEncode(std::string("admin:s3cret-pw")));

  // The temporary FakeDevice lives only until this statement ends. The monitor therefore keeps a
  // port on which the device no longer listens, and the probe below fails to connect.
  const int64_t gone = Create(
      "mikrotik",
      Mikrotik(checkers::testing::FakeDevice([](const DeviceRequest&) { return DeviceReply::Status(200); }).Port()));
  auto down = AsAdmin("GET", Path(gone, "/device-info"));
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(ErrorOf(down).starts_with("device probe failed: connection failed: ")) << down.body;
}

TEST_F(DeviceRoutes, RefusalsBeforeAnyDevice) {
  const int64_t tcp = Create("tcp", R"({"host":"127.0.0.1","port":1})");
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The cases cover the refusals in turn: "x" does not parse as an id, 999 parses but matches no
  // row in the fresh database, and the tcp monitor exists but has the wrong type.
  const Case cases[] = {
      {"GET", Path(tcp, "/device-info"), 400, "target monitor is not a network device (type: tcp)"},
      {"POST", Path(tcp, "/actions/reboot"), 400, "target monitor is not a rebootable device (type: tcp)"},
      {"GET", "/api/v1/monitors/x/device-info", 400, "invalid monitor ID"},
      {"GET", "/api/v1/monitors/999/device-info", 404, "monitor not found"},
      {"POST", "/api/v1/monitors/999/actions/reboot", 404, "monitor not found"},
  };
  for (const Case& c : cases) {
    auto r = AsAdmin(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  // A plain user may read monitors but not act on devices.
  const int64_t user = AddUser("viewer", "user");
  // An admin gets 400 for this same path, so the 403 shows that the role is checked before the
  // monitor's type.
  auto r = Send("GET", Path(tcp, "/device-info"), "", {Bearer(user)});
  EXPECT_EQ(r.status, 403);
}

TEST_F(DeviceRoutes, RebootCooldownAndAudit) {
  // The device's handler captures this by reference, so changing it later changes the answer of
  // the running device.
  int status = 403;
  FakeDevice device([&](const DeviceRequest& r) { return Router(r, status); });
  const int64_t id = Create("mikrotik", Mikrotik(device.Port()));
  // The first five columns of LastAudit, the same for every reboot of this monitor by root; the
  // outcome and the detail follow in each expectation.
  const std::string prefix = fmt::format("device:reboot|{}|root|monitor|{}|", admin_, id);
  const std::string executed = fmt::format("device reboot executed for monitor {} (edge, type: mikrotik)", id);

  auto denied = AsAdmin("POST", Path(id, "/actions/reboot"), R"({"action":"reboot","reason":"firmware"})");
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(ErrorOf(denied), "reboot failed: reboot authorization denied (HTTP 403)");
  // The detail is a JSON string, hence the escaped quotes around the sentence. It holds the reason
  // given and the device's error.
  EXPECT_EQ(LastAudit(),
            prefix + "error|\"" + executed + " - Reason: firmware - Error: reboot authorization denied (HTTP 403)\"");

  // A failed reboot sets no cool-down.
  status = 204;
  auto ok = Send("POST", Path(id, "/actions/reboot"), R"({"reason":"firmware"})",
                 {Bearer(admin_), "X-Forwarded-For: 203.0.113.7"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The reboot audit names the client behind the trusted proxy.
  EXPECT_EQ(SqlValue("SELECT host(ip) FROM audit_log ORDER BY id DESC LIMIT 1"), "203.0.113.7");
  const json::Value body = BodyOf(ok);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["action"], "reboot");
  EXPECT_EQ(body["message"], "Device reboot command successfully dispatched to edge");
  EXPECT_TRUE(body.contains("executed_at"));
  EXPECT_EQ(LastAudit(), prefix + "success|\"" + executed + " - Reason: firmware\"");

  auto again = AsAdmin("POST", Path(id, "/actions/reboot"));
  EXPECT_EQ(again.status, 429);
  // The cool-down is 300 seconds, and the text shows 299 or 300 depending on how much time has
  // passed since the reboot.
  EXPECT_TRUE(ErrorOf(again) == "reboot cooldown active; please wait 299 seconds before attempting another reboot" ||
              ErrorOf(again) == "reboot cooldown active; please wait 300 seconds before attempting another reboot")
      << again.body;
  // One request for the denied attempt and one for the successful one; the 429 was answered
  // without contacting the device.
  EXPECT_EQ(device.Requests().size(), 2u);
  ExpectChainIntact();
}

// Holds one reboot open inside the device and sends another. The second must be refused because
// the first is still running, not because it has finished.
TEST_F(DeviceRoutes, OverlappingRebootsReachTheDeviceOnce) {
  std::promise<void> release;
  // A shared_future can be waited on more than once, so a second request reaching the device would
  // not break the handler and would still be counted below.
  std::shared_future<void> released = release.get_future().share();
  FakeDevice device([&](const DeviceRequest& r) {
    released.wait();  // hold the first reboot while the second arrives
    return Router(r);
  });
  const int64_t id = Create("mikrotik", Mikrotik(device.Port()));
  const std::string bearer = Bearer(admin_);
  // Runs on its own thread, since this call blocks until the device answers. The loop after it
  // waits for the device to record the request, so the first reboot is surely under way.
  auto first = std::async(std::launch::async, [&] { return Send("POST", Path(id, "/actions/reboot"), "", {bearer}); });
  while (device.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = Send("POST", Path(id, "/actions/reboot"), "", {bearer});
  // Must come before first.get(), which would otherwise wait forever on a device that is still
  // held.
  release.set_value();
  EXPECT_EQ(second.status, 429) << second.body;
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(device.Requests().size(), 1u);
}

// The mode is written " Snmp ", with spaces and mixed case, so the refusal also shows that the
// value is normalized before it is compared.
TEST_F(DeviceRoutes, SnmpModeIsRefusedWithAnAuditRow) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  const int64_t id = Create("mikrotik", Mikrotik(device.Port(), R"(,"monitoring_mode":" Snmp ")"));
  auto r = AsAdmin("POST", Path(id, "/actions/reboot"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "Device reboot requires REST API authentication. SNMP monitoring operates in read-only mode.");
  // A refusal by mode is still audited, with the outcome "denied" rather than "error".
  EXPECT_EQ(LastAudit(), fmt::format("device:reboot|{}|root|monitor|{}|denied|\"Device reboot rejected: SNMP "
                                     "monitoring operates in read-only mode\"",
                                     admin_, id));
  // Refused, so no cool-down either: the next refusal is the same.
  EXPECT_EQ(AsAdmin("POST", Path(id, "/actions/reboot")).status, 400);
  EXPECT_TRUE(device.Requests().empty());
}

// An envelope that does not open is never sent as a password: the routes
// answer 500 and the scheduled or manual check fails, all without a request.
TEST_F(DeviceRoutes, UnopenableEnvelopeNeverReachesTheDevice) {
  FakeDevice device([](const DeviceRequest& r) { return Router(r); });
  const int64_t id = Create("mikrotik", Mikrotik(device.Port()));
  const int64_t other = Create("mikrotik", Mikrotik(device.Port()));
  // Another monitor's envelope, and text that is no envelope at all.
  for (const std::string& stored : {std::string("SELECT secrets_ct FROM monitors WHERE id = ") + std::to_string(other),
                                    std::string("SELECT 'plain-password'")}) {
    // stored is a subquery, not a value: the first round copies the other monitor's envelope into
    // this row, the second writes the bare text plain-password.
    Sql(fmt::format("UPDATE monitors SET secrets_ct = ({}) WHERE id = {}", stored, id));
    auto info = AsAdmin("GET", Path(id, "/device-info"));
    EXPECT_EQ(info.status, 500) << info.body;
    EXPECT_EQ(ErrorOf(info), "failed to open stored device credentials");
    auto reboot = AsAdmin("POST", Path(id, "/actions/reboot"));
    EXPECT_EQ(reboot.status, 500) << reboot.body;
    auto check = AsAdmin("POST", Path(id, "/check"));
    // The check route itself succeeds: the unopened secret is reported inside the result as a
    // failed check, unlike the 500 of the two device routes.
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_EQ(BodyOf(check)["success"], false);
    const std::string diagnostic = BodyOf(check).value("diagnostic", "");
    EXPECT_TRUE(diagnostic.starts_with("opening stored secrets: ")) << check.body;
  }
  // Covers both rounds and all three routes, and would also catch an attempt made without
  // credentials.
  EXPECT_TRUE(device.Requests().empty());
}

TEST_F(DeviceRoutes, UnifiRebootThroughTheController) {
  FakeDevice controller(
      [](const DeviceRequest& r) {
        // A login hands out a session cookie, and the restart command is accepted only with that
        // cookie. Anything else gets 401, so skipping the login or losing the cookie fails the
        // reboot.
        if (r.target == "/api/login") {
          DeviceReply reply = DeviceReply::Status(200);
          reply.headers.emplace_back("Set-Cookie", "unifises=s1; Path=/");
          return reply;
        }
        if (r.target == "/api/s/default/cmd/devmgr" && r.Header("Cookie") == "unifises=s1")
          return DeviceReply::Status(202);
        return DeviceReply::Status(401);
      },
      {.tls = true});
  // The monitor's own switch turns certificate checks off for the reboot too.
  const int64_t id = Create("unifi",
                            fmt::format(R"({{"host":"127.0.0.1","port":{},"username":"admin","password":"pw",)"
                                        R"("device_mac":"AA:BB:CC:00:00:01"}})",
                                        controller.Port()),
                            R"(,"tls_verify_disabled":true)");
  auto r = AsAdmin("POST", Path(id, "/actions/reboot"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto requests = controller.Requests();
  // Exactly one login followed by one command, so the order of the two bodies below is fixed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"password":"pw","rememberMe":true,"username":"admin"})");
  // The configured AA:BB:CC:00:00:01 goes out in lower case. Both bodies are compared as exact
  // text, so key order matters too.
  EXPECT_EQ(requests[1].body, R"({"cmd":"restart","mac":"aa:bb:cc:00:00:01"})");
}

}  // namespace
}  // namespace ostrel::api
