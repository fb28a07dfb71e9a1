/*
 * Runs DatabaseChecker against peers on the loopback address: real Redis servers, scripted TCP
 * peers and a closed port. The first test goes through the registry, the others build the checker
 * directly to choose its policy. Together they separate three outcomes: a target that is up, one
 * that is down, and a probe that was never attempted.
 */
#include "server/internal/checkers/database.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/checkers/testing/test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;

// Doubled braces are fmt's escape for a literal brace; the two single pairs take the engine and
// the port.
std::string Config(std::string_view engine, uint16_t port) {
  return fmt::format(R"({{"engine":"{}","host":"127.0.0.1","port":{},"username":"u","password":"p"}})", engine, port);
}

TEST(DatabaseCheckerTest, RedisPingAgainstRealServers) {
  testing::RedisPeer open;
  testing::RedisPeer locked("s3cret");
  ASSERT_EQ(open.Failure(), "") << "redis-server is needed (scripts/setup installs it)";
  ASSERT_EQ(locked.Failure(), "");
  auto reg = NewRegistry(testing::LoopbackPolicy());
  const struct {
    const char* type;
    const char* engine;
    uint16_t port;
  } cases[] = {
      {"redis", "redis", open.Port()},
      {"redis", "redis", locked.Port()},   // NOAUTH still proves a live server
      {"postgres", "Redis", open.Port()},  // the engine decides, not the type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.type, c.engine, c.port));
    const Result r = (*reg->Get(c.type))->Check(Context(), MakeTarget(Config(c.engine, c.port)));
    EXPECT_TRUE(r.raw_success) << r.diagnostic;
    EXPECT_EQ(r.diagnostic, "");
    // The details repeat the engine as the record spells it, so "Redis" keeps its capital; lower
    // case is used only for the comparison.
    EXPECT_EQ(r.details, (json::Value{{"engine", c.engine}, {"port", c.port}}));
  }
}

TEST(DatabaseCheckerTest, AnswersOfOtherPeers) {
  struct Case {
    const char* name;
    const char* engine;
    std::function<void(int)> peer;
    bool up;
  };
  const Case cases[] = {
      {"a plain connect for other engines", "postgres", nullptr, true},
      {"silent hang-up counts as alive", "redis",
       [](int fd) {
         // Taking the PING before hanging up makes the checker's read end with no bytes, the case
         // that counts as alive.
         char buf[16];
         (void)::recv(fd, buf, sizeof buf, 0);
       },
       true},
      {"a foreign answer is down", "redis",
       [](int fd) {
         // The explicit length keeps the NUL in the middle, where a plain C string would end, and
         // drops the closing one. In the expected diagnostic the NUL and 0x01 are gone, 0xff has
         // become U+FFFD and the address is redacted, while the line break stays.
         constexpr char kAnswer[] = "-ERR no\r\n\0\x01\xff 10.0.0.7";
         testing::SendText(fd, std::string(kAnswer, sizeof kAnswer - 1));
       },
       false},
  };
  // One checker serves all the cases, each with a peer and port of its own.
  DatabaseChecker checker(testing::LoopbackPolicy(), NewProbeLimiter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpPeer peer(c.peer);
    const Result r = checker.Check(Context(), MakeTarget(Config(c.engine, peer.Port())));
    EXPECT_EQ(r.raw_success, c.up) << r.diagnostic;
    if (!c.up) {
      // The peer's bytes are cleaned before they can reach a stored row.
      EXPECT_EQ(r.diagnostic, "unexpected redis ping response: -ERR no\r\n\xEF\xBF\xBD [ip-redacted]");
      EXPECT_TRUE(IsValidUtf8(r.diagnostic));
    }
  }
}

TEST(DatabaseCheckerTest, FailuresAndRefusals) {
  const testing::ClosedPort closed_port;
  const uint16_t closed = closed_port.Port();
  // In the last row the policy refuses the loopback host before any dial, so the closed port plays
  // no part there.
  const struct {
    std::shared_ptr<netx::Policy> policy;
    std::string config;
    bool attempted;
    const char* diagnostic;
  } cases[] = {
      {testing::LoopbackPolicy(), Config("mysql", closed), true, "database connection failed: "},
      {testing::LoopbackPolicy(), R"({"host":"127.0.0.1"})", false,
       "host and valid port are required for database monitor"},
      {testing::LoopbackPolicy(), R"({"host":"127.0.0.1","port":0})", false,
       "host and valid port are required for database monitor"},
      {testing::LoopbackPolicy(), R"({"host":1,"port":5432})", false, "invalid DB config: json: cannot unmarshal"},
      {netx::DefaultPolicy(), Config("redis", closed), false,
       "database host blocked: destination address is blocked by security policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    DatabaseChecker checker(c.policy, NewProbeLimiter());
    // Upside-down turns a real failure into success but leaves a refused probe alone. So
    // raw_success is false in every row, while success is true only for the mysql row, which did
    // dial.
    const Result r = checker.Check(Context(), MakeTarget(c.config, 1s, /*upside_down=*/true));
    EXPECT_FALSE(r.raw_success);
    EXPECT_EQ(r.success, c.attempted);
    // Rows hold only the fixed part of a message, because the rest comes from the socket or JSON
    // layer.
    EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
  }
}

}  // namespace
}  // namespace ostrel::checkers
