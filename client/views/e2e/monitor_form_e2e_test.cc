// Monitors described in the form, saved through its callback with the real
// API client into the real server, then checked by the server's checkers
// against peers on loopback: each comes up, or goes down for its own reason.
// A configuration the checkers cannot read shows up here as "required" or a
// wrong peer. Needs PostgreSQL (DATABASE_URL), redis-server and unbound.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/views/monitor_form.h"
#include "client/views/monitor_health.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/types/names.h"
#include "server/cmd/ostrel-server/testing/child_process.h"
#include "server/internal/checkers/testing/test_peers.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::views {
namespace {

using namespace std::chrono_literals;
using checkers::testing::FreePort;
using checkers::testing::RedisPeer;
using checkers::testing::SendText;
using checkers::testing::TcpPeer;
using checkers::testing::UnboundPeer;
using servercmd::testing::Child;

// A small HTTP/1.1 server: "/health" answers a plain page, and the Docker
// Engine API's container list names one running container "web".
void ServeHttp(int fd) {
  const std::string req = checkers::testing::ReadRequestHead(fd);
  if (req.empty()) return;
  std::string path = req.substr(req.find(' ') + 1);
  path.resize(path.find(' '));
  std::string status = "200 OK", body;
  if (path.starts_with("/containers/json")) {
    body = R"([{"Id":"4f1c2a9b","Names":["/web"],"State":"running","Status":"Up 2 hours"}])";
  } else if (path == "/health") {
    body = "status: healthy";
  } else {
    status = "404 Not Found";
  }
  SendText(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
}

enum class Want { kUp, kDown, kNotChecked, kNoChecker };

struct Case {
  std::string what;
  std::function<void(MonitorFormModel&)> fill;
  Want want;
  std::string diagnostic;  // a part of the check's diagnostic ("" = none)
};

class MonitorFormE2E : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;  // no database: the failure says why
    auto admin = store::testing::AdminConfig();
    ASSERT_TRUE(admin.ok()) << admin.error().Text();
    pg_port_ = admin->Get("port").empty() ? "5432" : admin->Get("port");
    port_ = FreePort();
    env_ = {{"OSTREL_DB_HOST", admin->Get("host")},
            {"OSTREL_DB_PORT", pg_port_},
            {"OSTREL_DB_NAME", Db().Name()},
            {"OSTREL_MASTER_KEY", "0123456789abcdef0123456789abcdef"},
            {"OSTREL_HOST", "127.0.0.1"},
            {"OSTREL_PORT", std::to_string(port_)},
            // The peers live on loopback, which probes may not reach by default.
            {"OSTREL_NETX_ALLOWED_CIDRS", "127.0.0.0/8"}};
    Child made({"admin", "create-admin", "root", "root-password-12"}, env_);
    ASSERT_EQ(made.Wait(120s), 0) << made.Out() << made.Err();
  }

  std::string pg_port_;
  uint16_t port_ = 0;
  servercmd::testing::Env env_;
};

TEST_F(MonitorFormE2E, EveryCheckableTypeFromTheFormIsCheckedForTheRightReason) {
  Child server({"serve"}, env_);
  ASSERT_TRUE(server.WaitForLine("http server listening", 120s)) << server.Out() << server.Err();

  TcpPeer open_port([](int) {});
  TcpPeer http(ServeHttp);
  const uint16_t closed_port = FreePort();
  RedisPeer redis;
  ASSERT_EQ(redis.Failure(), "");
  UnboundPeer dns("probe.test.", {"www.probe.test. A 10.1.2.3"});
  ASSERT_EQ(dns.Failure(), "");

  auto client = sdk::NewClient("http://127.0.0.1:" + std::to_string(port_), nullptr, 30s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  const Context ctx = Context::Background();
  const sdk::LoginResult login = (*client)->Login(ctx, "root", "root-password-12");
  ASSERT_FALSE(login.error) << login.error.Text();

  const std::string open = std::to_string(open_port.Port());
  const std::string web = "http://127.0.0.1:" + std::to_string(http.Port());
  auto host_port = [](std::string type, std::string port) {
    return [type, port](MonitorFormModel& m) {
      m.SelectType(type);
      m.inputs().host = "127.0.0.1";
      m.inputs().port = port;
    };
  };
  auto dsn = [](std::string type, std::string text) {
    return [type, text](MonitorFormModel& m) {
      m.SelectType(type);
      m.inputs().dsn = text;
    };
  };
  const std::vector<Case> cases = {
      {"http", [&](auto& m) { m.ApplyTemplate(1), m.inputs().url = web + "/health"; }, Want::kUp, ""},
      {"http keyword missing",
       [&](auto& m) { m.SelectType("http"), m.inputs().url = web + "/health", m.inputs().keyword = "degraded"; },
       Want::kDown, "keyword \"degraded\" not found in response"},
      {"tcp", host_port("tcp", open), Want::kUp, ""},
      {"tcp refused", host_port("tcp", std::to_string(closed_port)), Want::kDown, "refused"},
      {"tls without TLS on the port", host_port("tls", open), Want::kDown, "TLS handshake failed"},
      {"icmp", [](auto& m) { m.SelectType("icmp"), m.inputs().host = "127.0.0.1"; }, Want::kUp, ""},
      {"dns",
       [&](auto& m) {
         m.ApplyTemplate(5);
         m.inputs().host = dns.Address();
         m.inputs().url = "www.probe.test";
       },
       Want::kUp, ""},
      {"docker", [&](auto& m) { m.SelectType("docker"), m.inputs().container = "web", m.inputs().docker_url = web; },
       Want::kUp, ""},
      {"docker, container absent",
       [&](auto& m) { m.SelectType("docker"), m.inputs().container = "db", m.inputs().docker_url = web; }, Want::kDown,
       "container \"db\" not found"},
      {"postgres (the test's own)",
       [&](auto& m) {
         m.ApplyTemplate(2);
         m.inputs().dsn = "postgres://user:secret@127.0.0.1:" + pg_port_ + "/dbname?sslmode=disable";
       },
       Want::kUp, ""},
      {"redis answers PING",
       [&](auto& m) {
         m.ApplyTemplate(3);
         m.inputs().dsn = "redis://127.0.0.1:" + std::to_string(redis.Port()) + "/0";
       },
       Want::kUp, ""},
      {"mysql port open", dsn("mysql", "app:pw@tcp(127.0.0.1:" + open + ")/app"), Want::kUp, ""},
      {"mongodb refused", dsn("mongodb", "mongodb://127.0.0.1:" + std::to_string(closed_port) + "/app"), Want::kDown,
       "database connection failed"},
      {"grpc", host_port("grpc", open), Want::kUp, ""},
      {"mqtt", host_port("mqtt", open), Want::kUp, ""},
      {"radius", host_port("radius", std::to_string(closed_port)), Want::kUp, ""},
      {"push before any check-in", [](auto& m) { m.SelectType("push"); }, Want::kDown,
       "waiting for initial push check-in"},
      {"group without children", [](auto& m) { m.SelectType("group"); }, Want::kUp, "empty group"},
      {"mikrotik", host_port("mikrotik", open), Want::kNotChecked, ""},
      {"unifi", host_port("unifi", open), Want::kNotChecked, ""},
      {"mssql port open", dsn("mssql", "Server=127.0.0.1," + open + ";Database=x"), Want::kUp, ""},
      {"websocket", [&](auto& m) { m.SelectType("websocket"), m.inputs().url = "ws://127.0.0.1:" + open; },
       Want::kNoChecker, "unknown checker type"},
      {"udp", host_port("udp", open), Want::kNoChecker, "unknown checker type"},
      {"smtp", host_port("smtp", open), Want::kNoChecker, "unknown checker type"},
      {"game_source", host_port("game_source", open), Want::kNoChecker, "unknown checker type"},
      {"game_minecraft", host_port("game_minecraft", open), Want::kNoChecker, "unknown checker type"},
  };

  auto window = ui::Window::Headless();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The form's save callback does what the shell's does: create the monitor.
    std::optional<types::MonitorDTO> created;
    ShowMonitorFormModal(window.get(), std::nullopt, [&](const json::Value& body) {
      auto m = (*client)->CreateMonitor(ctx, body);
      ASSERT_TRUE(m.ok()) << m.error().Text() << " for " << body.dump();
      created = *m;
    });
    auto form = std::dynamic_pointer_cast<MonitorFormDialog>(window->dialogs().Stack().back());
    ASSERT_NE(form, nullptr);
    c.fill(form->model());
    form->model().inputs().name = c.what;  // after any template, which names it too
    form->model().inputs().retries = "0";  // the first failure is an outage
    ASSERT_TRUE(form->PressSave()) << form->model().ErrorLine();
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->name, c.what);

    auto result = (*client)->CheckMonitor(ctx, created->id);
    server.WaitForLine("\x01", 1ms);  // keeps the server's log pipe drained
    // The window marks exactly the types the server has no checker for.
    EXPECT_EQ(ServerChecksType(created->type), c.want != Want::kNoChecker) << created->type;
    if (c.want == Want::kNoChecker) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(Contains(result.error().Text(), c.diagnostic)) << result.error().Text();
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().Text();
    EXPECT_TRUE(Contains(result->diagnostic, c.diagnostic)) << result->diagnostic;
    switch (c.want) {
      case Want::kUp:
        EXPECT_TRUE(result->success) << result->diagnostic;
        EXPECT_EQ(result->health, types::kHealthUp);
        break;
      case Want::kDown:
        EXPECT_FALSE(result->success);
        EXPECT_EQ(result->health, types::kHealthDown);
        break;
      default:
        // Device checks need a device; the configuration still reaches them.
        EXPECT_FALSE(result->success);
        EXPECT_FALSE(result->diagnostic.empty());
        EXPECT_FALSE(Contains(result->diagnostic, "required")) << result->diagnostic;
        break;
    }
  }
}

}  // namespace
}  // namespace ostrel::views
