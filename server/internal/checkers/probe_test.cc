#include "server/internal/checkers/probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "server/internal/checkers/registry.h"
#include "server/internal/checkers/testing/test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;

// Every probe slot of 127.0.0.1.
std::vector<netx::HostSlot> TakeEverySlot(const Registry& reg) {
  std::vector<netx::HostSlot> held;
  for (int i = 0; i < Registry::kMaxProbesPerHost; ++i) {
    auto slot = reg.Limiter()->Acquire(Context(), "127.0.0.1");
    EXPECT_TRUE(slot.ok());
    if (slot.ok()) held.push_back(std::move(slot).value());
  }
  return held;
}

// A probe of a host that stays full for its whole time-out is refused before
// any traffic, so it is never an attempt, whichever way the monitor is turned.
TEST(ProbeLimiterTest, BusyHostIsNotAttempted) {
  auto reg = NewRegistry(testing::LoopbackPolicy());
  testing::TcpPeer peer(nullptr);
  std::vector<netx::HostSlot> held = TakeEverySlot(*reg);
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
    const Result r = (*reg->Get(c.type))->Check(Context(), testing::MakeTarget(c.config, 200ms, /*upside_down=*/true));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.raw_success);
    EXPECT_NE(r.diagnostic.find("concurrent check limit exceeded for target host"), std::string::npos) << r.diagnostic;
  }
  EXPECT_EQ(peer.Accepted(), 0);
  held.clear();
  const Result r = (*reg->Get("tcp"))->Check(Context(), testing::MakeTarget(cases[0].config));
  EXPECT_TRUE(r.success) << r.diagnostic;
}

// More checks of one host than it has slots: each waits its turn within its
// time-out and every one of them finds the host up.
TEST(ProbeLimiterTest, ChecksBeyondTheCapWaitAndSucceed) {
  auto reg = NewRegistry(testing::LoopbackPolicy());
  testing::TcpPeer peer(nullptr);
  std::vector<netx::HostSlot> held = TakeEverySlot(*reg);

  const Target target = testing::MakeTarget(fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", peer.Port()), 5s);
  constexpr int kChecks = 3 * Registry::kMaxProbesPerHost;
  std::vector<Result> results(kChecks);
  std::vector<std::thread> checks;
  for (int i = 0; i < kChecks; ++i)
    checks.emplace_back([&, i] { results[i] = (*reg->Get("tcp"))->Check(Context(), target); });
  std::this_thread::sleep_for(200ms);  // all of them find the host full
  held.clear();
  for (auto& t : checks) t.join();
  for (const Result& r : results) {
    EXPECT_TRUE(r.success) << r.diagnostic;
    EXPECT_LT(r.duration, 200ms);  // the target's time, not the wait for a slot
  }
  EXPECT_EQ(reg->Limiter()->Active("127.0.0.1"), 0);
}

}  // namespace
}  // namespace ostrel::checkers
