/*
 * Checks the per-host cap from one thread, with a line of blocked threads, and under heavy
 * contention. The threads share one limiter and are joined before the final results are compared.
 * An Acquire on a full host blocks for good unless its context ends or a slot is released, so the
 * single-threaded test gives such calls a time-out.
 */
#include "server/internal/netx/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "server/internal/netx/errors.h"

namespace ostrel::netx {
namespace {

using namespace std::chrono_literals;

TEST(LimiterTest, FifthProbeOfOneHostIsRefusedWhenItsContextEndsFirst) {
  HostConcurrencyLimiter lim(4);
  const Context ctx;
  const Context ended = Context().WithTimeout(0ns);
  std::vector<HostSlot> held;
  // The four spellings reduce to one key, so together they fill the cap of 4.
  for (const char* t : {"example.com", "example.com:80", "[example.com]", "example.com:443"}) {
    auto s = lim.Acquire(ctx, t);
    ASSERT_TRUE(s.ok()) << t;
    held.push_back(std::move(*s));
  }
  auto fifth = lim.Acquire(Context().WithTimeout(50ms), "EXAMPLE.COM:8443");
  ASSERT_FALSE(fifth.ok());
  EXPECT_TRUE(fifth.error().Is(ErrConcurrencyLimit()));
  EXPECT_EQ(fifth.error().Text(), "concurrent check limit exceeded for target host: example.com has 4 active probes");
  // The temporary result gives its slot back at the end of this statement.
  EXPECT_TRUE(lim.Acquire(ctx, "other.example:443").ok());  // other hosts are unaffected

  held[0].Release();
  held[0].Release();  // a second release frees nothing more
  EXPECT_EQ(lim.Active("example.com"), 3);
  auto again = lim.Acquire(ctx, "EXAMPLE.COM:8443");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(lim.Acquire(ended, "example.com").ok());

  // The first entry is already empty, so clearing frees three slots and takes the count from 4 to
  // 1; the release of again frees the last.
  held.clear();  // destruction releases
  again->Release();
  EXPECT_EQ(lim.Active("example.com"), 0);
}

// Waiters get freed slots in arrival order; one whose context is cancelled
// leaves the line without taking a slot.
TEST(LimiterTest, FullHostHandsFreedSlotsToWaitersInOrder) {
  HostConcurrencyLimiter lim(1);
  auto held = lim.Acquire(Context(), "host.example");
  ASSERT_TRUE(held.ok());

  std::mutex mu;
  std::vector<int> order;
  const Context cancelled = Context().WithCancel();
  std::atomic<bool> gave_up{false};
  std::thread quitter([&] { gave_up = !lim.Acquire(cancelled, "host.example").ok(); });
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter queues before the next starts.
    waiters.emplace_back([&, i] {
      // The slot is declared before the lock, so the index is recorded and mu unlocked before the
      // slot passes to the next waiter. With a cap of 1, the recorded order is therefore the order
      // of the grants.
      auto slot = lim.Acquire(Context(), "HOST.example:443");
      ASSERT_TRUE(slot.ok());
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    std::this_thread::sleep_for(100ms);
  }
  cancelled.Cancel();
  quitter.join();
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(lim.Active("host.example"), 1);  // the quitter took nothing

  // One release sets off a chain: waiters 0, 1 and 2 each pass the slot on, and the last finds
  // nobody queued, so the count drops to 0.
  held->Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(lim.Active("host.example"), 0);
}

TEST(LimiterTest, ConcurrentHoldersNeverExceedTheLimit) {
  HostConcurrencyLimiter lim(4);
  std::atomic<int> inside{0}, most{0}, refused{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx;
      for (int i = 0; i < 2000; ++i) {
        auto slot = lim.Acquire(ctx, t % 2 ? "Host.example:80" : "host.example");
        if (!slot.ok()) {
          ++refused;
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++served;
        // Lowered while the slot is still held, so inside never counts a thread that has already
        // let its slot go.
        --inside;
        // The slot is released here, by destruction, on every path.
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(refused.load(), 0);  // without a deadline every probe waits its turn
  EXPECT_EQ(served.load(), 12 * 2000);
  EXPECT_EQ(lim.Active("host.example"), 0);
}

}  // namespace
}  // namespace ostrel::netx
