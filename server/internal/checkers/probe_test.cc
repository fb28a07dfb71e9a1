#include "server/internal/checkers/probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/checkers/registry.h"
#include "server/internal/checkers/test_peers.h"

namespace ostrel::checkers {
namespace {

// A fifth probe of a busy host is refused before any traffic, so it is never
// an attempt, whichever way the monitor is turned.
TEST(ProbeLimiterTest, BusyHostIsNotAttempted) {
  auto reg = NewRegistry(testing::LoopbackPolicy());
  testing::TcpPeer peer(nullptr);
  std::vector<netx::HostSlot> held;
  for (int i = 0; i < Registry::kMaxProbesPerHost; ++i) {
    auto slot = reg->Limiter()->Acquire(Context(), "127.0.0.1");
    ASSERT_TRUE(slot.ok());
    held.push_back(std::move(slot).value());
  }
  const struct {
    const char* type;
    std::string config;
  } cases[] = {
      {"tcp", fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", peer.Port())},
      {"mqtt", fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", peer.Port())},
      {"redis", fmt::format(R"({{"host":"127.0.0.1","port":{}}})", peer.Port())},
      {"icmp", R"("127.0.0.1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Result r = (*reg->Get(c.type))->Check(Context(), testing::MakeTarget(c.config, {}, /*upside_down=*/true));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.raw_success);
    EXPECT_NE(r.diagnostic.find("concurrent check limit exceeded for target host"), std::string::npos) << r.diagnostic;
  }
  EXPECT_EQ(peer.Accepted(), 0);
  held.clear();
  const Result r = (*reg->Get("tcp"))->Check(Context(), testing::MakeTarget(cases[0].config));
  EXPECT_TRUE(r.success) << r.diagnostic;
}

}  // namespace
}  // namespace ostrel::checkers
