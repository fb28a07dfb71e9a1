// The terminal mode against the real server and PostgreSQL, driven as a user
// would: the second factor typed on standard input, the monitor table, and
// live heartbeats of a monitor checked while the stream runs, and the end of
// the stream when the server shuts down.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/cmd/ostrel/testing/program.h"
#include "core/pkg/sdk/client.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Outcome;
using testing::RunClient;

constexpr char kPassword[] = "e2e-password-12";

class TerminalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = servercmd::testing::StartServer();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    // "guard" signs in with a second factor, "ops" with the password alone.
    ASSERT_FALSE(server_->CreateAdmin("guard", kPassword));
    ASSERT_FALSE(server_->CreateAdmin("ops", kPassword));
    auto c = sdk::NewClient(server_->BaseUrl(), nullptr, 20s);
    ASSERT_TRUE(c.ok());
    api_ = std::move(*c);
    ASSERT_FALSE(api_->Login(Ctx(), "ops", kPassword).error);
    auto m = api_->CreateMonitor(
        Ctx(),
        json::Value{{"name", "Gateway ping"}, {"type", "push"}, {"interval_s", 45}, {"config", json::Value::object()}});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    monitor_id_ = m->id;
    auto secret = server_->EnrolTotp("guard");
    ASSERT_TRUE(secret.ok()) << secret.error().Text();
    secret_ = *secret;
  }

  static Context Ctx() { return Context::Background().WithTimeout(60s); }

  std::vector<std::string> Args(std::string_view mode, std::string_view user) const {
    return {std::string(mode), "-server", server_->BaseUrl(), "-user", std::string(user), "-pass", kPassword};
  }

  // What the program prints from connecting to the end of the table.
  std::string Listing(std::string_view user, std::string_view prompt = "") {
    auto name = server_->SqlValue(fmt::format("SELECT display_name FROM users WHERE username = '{}'", user));
    EXPECT_TRUE(name.ok());
    const std::string rule(80, '-');
    return fmt::format(
        "Connecting to Ostrel server at {}...\n{}Authenticated successfully as {} (Role: admin)\n\n"
        "Configured Monitors (1):\n{}\n[{}] Gateway ping                   | push     | Interval: 45s | Paused\n{}\n",
        server_->BaseUrl(), prompt, name.ok() ? *name : "", rule, monitor_id_, rule);
  }

  std::unique_ptr<servercmd::testing::RealServer> server_;
  std::unique_ptr<sdk::Client> api_;
  int64_t monitor_id_ = 0;
  std::string secret_;
};

TEST_F(TerminalE2E, SecondFactorTypedOnStandardInput) {
  auto code = servercmd::testing::TotpCodeNow(secret_);
  ASSERT_TRUE(code.ok());
  std::string wrong = *code;
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  struct Case {
    std::string typed;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {wrong + "\n", 1, "Error: 2FA verification failed: unauthorized\n"},
      {"  " + *code + " trailing words\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto args = Args("-cli", "guard");
    args.push_back("-stream=false");
    Child child(args);
    ASSERT_TRUE(child.WaitFor("Two-factor authentication code: ")) << server_->Log();
    child.Write(c.typed);
    Outcome o = child.Wait();
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_EQ(o.err, c.err);
    if (c.status == 0) {
      EXPECT_EQ(o.out,
                Listing("guard", "Two-factor authentication code: ") + "Client execution completed successfully.\n");
    }
  }
}

TEST_F(TerminalE2E, HeadlessSignsInWithThePasswordOnly) {
  Outcome o = RunClient(Args("-headless", "ops"));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Listing("ops") + "Client execution completed successfully.\n");
  EXPECT_EQ(o.err, "");

  o = RunClient(Args("-headless", "guard"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: two-factor authentication required but running in headless mode\n");
}

// Live messages print as they arrive; the server shutting down ends the
// stream with a disconnect line and a successful exit.
TEST_F(TerminalE2E, StreamPrintsHeartbeatsUntilTheServerGoesAway) {
  auto args = Args("-cli", "ops");
  args.insert(args.end(), {"-duration", "5m"});
  Child child(args);
  ASSERT_TRUE(child.WaitFor("(Press Ctrl+C to exit)...\n")) << server_->Log();
  // The server registers the stream a moment after the program says it
  // streams, so check until a heartbeat gets through. The monitor is the
  // server's only one; the check's transition names it too and may come
  // first, so the heartbeat is told by its type.
  const std::string heartbeat = "\"type\":\"heartbeat\"";
  bool seen = false;
  for (int i = 0; i < 30 && !seen; ++i) {
    auto checked = api_->CheckMonitor(Ctx(), monitor_id_);
    ASSERT_TRUE(checked.ok()) << checked.error().Text() << "\n" << server_->Log();
    seen = child.WaitFor(heartbeat, 1s);
  }
  const std::string log = server_->Log();
  server_->Stop();
  Outcome o = child.Wait();
  ASSERT_TRUE(seen) << o.out << log;
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string streaming = Listing("ops") + "\nStreaming real-time events (Press Ctrl+C to exit)...\n";
  const std::string dropped = "Stream disconnected: websocket: close 1001 (going away): server shutting down\n";
  ASSERT_TRUE(o.out.starts_with(streaming)) << o.out;
  ASSERT_TRUE(o.out.ends_with(dropped)) << o.out;
  // Every line between is one live message as the server sent it.
  const std::string live = o.out.substr(streaming.size(), o.out.size() - streaming.size() - dropped.size());
  ASSERT_FALSE(live.empty());
  for (size_t start = 0, nl; (nl = live.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = live.substr(start, nl - start);
    EXPECT_TRUE(line.starts_with(">> Real-time event: {")) << line;
    auto j = json::Parse(line.substr(std::string_view(">> Real-time event: ").size()));
    EXPECT_TRUE(j.ok()) << line;
  }
  EXPECT_NE(live.find("\"type\":\"heartbeat\""), std::string::npos) << live;
}

}  // namespace
}  // namespace ostrel::client
