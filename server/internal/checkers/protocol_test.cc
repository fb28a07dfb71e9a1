/*
 * Runs the protocol checkers against a local listener, a closed port and unusable configs. Make()
 * builds each checker as the registry would, from a type name, but with a limiter of its own, so
 * no case waits for another's slot. One test covers the defaults and plain up or down results; the
 * other covers configs that must never count as up, even when the monitor is upside-down.
 */
#include "server/internal/checkers/protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/checkers/probe.h"
#include "server/internal/checkers/testing/test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;

std::shared_ptr<Checker> Make(std::string_view type, std::shared_ptr<const netx::Policy> policy) {
  return MakeProtocolChecker({type, std::move(policy), NewProbeLimiter()});
}

TEST(ProtocolCheckerTest, ConnectsOnTheConfiguredOrDefaultPort) {
  testing::TcpPeer listener(nullptr);
  const testing::ClosedPort closed_port;
  const uint16_t closed = closed_port.Port();
  struct Case {
    const char* type;
    std::string config;
    bool up;
    // Compared with the port in the details, so it also shows which port was used: 1812 where the
    // config gives none or one that does not decode.
    int64_t port;            // in the details when up
    const char* diagnostic;  // part of it when down
  };
  // The closed port appears twice with opposite results: grpc dials it over TCP and is down, game
  // uses UDP and is up.
  const Case cases[] = {
      {"mqtt", fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", listener.Port()), true, listener.Port(), ""},
      {"grpc", fmt::format(R"({{"hostname":"127.0.0.1","port":{},"network":"tcp4"}})", listener.Port()), true,
       listener.Port(), ""},
      {"grpc", fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", closed), false, 0,
       "grpc probe failed: failed to connect to safe addresses for"},
      // A UDP "connect" sends nothing: no listener is needed for an up verdict.
      {"radius", R"({"hostname":"127.0.0.1"})", true, 1812, ""},
      {"game", fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", closed), true, closed, ""},
      // A bad member is ignored; what decoded is used with the type's defaults.
      {"radius", R"({"hostname":"127.0.0.1","port":"x"})", true, 1812, ""},
      {"mqtt", R"({"hostname":"name.invalid","port":1883})", false, 0, "mqtt probe failed: resolving"},
  };
  auto policy = testing::LoopbackPolicy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const Result r = Make(c.type, policy)->Check(Context(), MakeTarget(c.config));
    EXPECT_EQ(r.raw_success, c.up);
    if (c.up) {
      EXPECT_EQ(r.details, (json::Value{{"port", c.port}, {"protocol", c.type}}));
    } else {
      EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
    }
  }
}

TEST(ProtocolCheckerTest, UnusableConfigurationIsNeverUp) {
  const struct {
    std::shared_ptr<netx::Policy> policy;
    const char* config;
    const char* diagnostic;
  } cases[] = {
      {testing::LoopbackPolicy(), R"({"port":1883})", "hostname is required"},
      // Only TCP and UDP may be chosen: never a local or raw socket.
      {testing::LoopbackPolicy(), R"({"hostname":"/run/x.sock","network":"unix"})",
       "mqtt probe failed: unknown network \"unix\""},
      {testing::LoopbackPolicy(), R"({"hostname":"127.0.0.1","network":"ip4:icmp"})",
       "mqtt probe failed: unknown network \"ip4:icmp\""},
      {netx::DefaultPolicy(), R"({"hostname":"127.0.0.1"})", "mqtt probe failed: destination address is blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Upside-down is on, so a failure passed through the flag would come out as a success; both
    // values must stay false. One second is ample, as each case is refused before any connection.
    const Result r = Make("mqtt", c.policy)->Check(Context(), MakeTarget(c.config, 1s, /*upside_down=*/true));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.raw_success);
    EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
  }
}

}  // namespace
}  // namespace ostrel::checkers
