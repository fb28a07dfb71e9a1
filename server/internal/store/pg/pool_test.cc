/*
 * Exercises the pool against a live PostgreSQL server: waiting and its limits, expiry, replacement
 * of dead connections, and shutdown. Most checks rest on two observations, the counters from Stat
 * and the server's backend pid, which tells whether two statements ran on the same session. Helper
 * threads release or cancel after a short sleep, so that the main thread is normally already
 * blocked in Acquire by then. The sleeps are chosen against the pool's configured times, so the
 * two have to be changed together.
 */
#include "server/internal/store/pg/pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/internal/store/testing/test_database.h"

namespace ostrel::store::pg {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  static PoolConfig Config(int max, std::string_view user = "") {
    auto cfg = store::testing::AdminConfig();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    PoolConfig pc;
    if (cfg.ok()) pc.conn = *cfg;
    if (!user.empty()) pc.conn.Set("user", std::string(user));
    pc.max_conns = max;
    return pc;
  }

  std::unique_ptr<Pool> MakePool(int max, int min = 0, std::chrono::nanoseconds lifetime = 0ns,
                                 std::chrono::nanoseconds idle = 0ns) {
    PoolConfig pc = Config(max);
    pc.min_conns = min;
    pc.max_lifetime = lifetime;
    pc.max_idle_time = idle;
    return std::make_unique<Pool>(std::move(pc));
  }

  // Taking a DBTX lets the tests ask a lease or the pool itself. On the pool, the connection is
  // borrowed for this one statement and is back before the pid is returned.
  int64_t Pid(DBTX& db) {
    auto r = db.Query(ctx_, "SELECT pg_backend_pid()::bigint");
    EXPECT_TRUE(r.ok()) << r.error().Text();
    int64_t pid = 0;
    if (r.ok()) {
      auto row = r->Row(0);
      row.Scan(pid);
    }
    return pid;
  }

  // One deadline covers the whole test, counted from the fixture's construction, so a call that
  // gets stuck ends in an error.
  Context ctx_ = Context().WithTimeout(60s);
};

TEST_F(PoolTest, WaitsForAFreeSlotUnderTheContext) {
  auto pool = MakePool(2);
  auto a = pool->Acquire(ctx_);
  auto b = pool->Acquire(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(pool->Stat().in_use, 2);

  // The 100ms deadline comes well before the pool's default acquire timeout of five seconds, so
  // the wait must end with the context's error and not ErrPoolTimeout.
  auto timed_out = pool->Acquire(ctx_.WithTimeout(100ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(ErrDeadlineExceeded()));

  Context cancellable = ctx_.WithCancel();
  std::thread t([cancellable] {
    std::this_thread::sleep_for(50ms);
    cancellable.Cancel();
  });
  auto cancelled = pool->Acquire(cancellable);
  t.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    a->Release();
  });
  auto c = pool->Acquire(ctx_);
  releaser.join();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Still two: the waiter took over the connection that a gave back instead of opening a third.
  EXPECT_EQ(pool->Stat().total, 2);
}

// A borrower without a deadline of its own must not wait for ever: a request
// would hang instead of failing.
TEST_F(PoolTest, WaitForAFreeConnectionIsBounded) {
  PoolConfig cfg = Config(1);
  cfg.acquire_timeout = 300ms;
  Pool pool(cfg);
  auto held = pool.Acquire(ctx_);
  ASSERT_TRUE(held.ok()) << held.error().Text();

  auto start = std::chrono::steady_clock::now();
  auto waited = pool.Acquire(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(ErrPoolTimeout())) << waited.error().Text();
  EXPECT_GE(took, 300ms);
  // Also below the default acquire timeout, so a pool that ignored the configured 300ms would fail
  // here.
  EXPECT_LT(took, 5s);

  // The caller's earlier deadline wins, with its own error.
  auto early = pool.Acquire(Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(ErrDeadlineExceeded())) << early.error().Text();
}

// The server refusing one more connection (its connection limit) is a busy
// pool, not a failed statement: the borrower waits for one of ours to return.
TEST_F(PoolTest, RefusedConnectionWaitsForAReturnedOne) {
  // The process id keeps test runs that share a server from colliding on the role name.
  const std::string role = "ostrel_pool_limit_" + std::to_string(::getpid());
  auto admin = MakePool(1);
  ASSERT_TRUE(admin->Exec(ctx_, "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 1").ok());
  {
    // The pool may open three connections but the server grants this role one, so the pool sees
    // free room and only the server's refusal stops it.
    PoolConfig cfg = Config(3, role);
    cfg.acquire_timeout = 2s;
    Pool pool(cfg);
    auto first = pool.Acquire(ctx_);
    ASSERT_TRUE(first.ok()) << first.error().Text();

    std::thread releaser([&] {
      std::this_thread::sleep_for(300ms);
      first->Release();
    });
    // The connection attempt is refused while first is out, so Acquire gives its slot back and
    // waits; the release after 300ms falls within the 2s limit.
    auto second = pool.Acquire(Context::Background());
    releaser.join();
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_EQ(pool.Stat().total, 1);

    auto third = pool.Acquire(Context::Background());  // nothing comes back now
    ASSERT_FALSE(third.ok());
    EXPECT_TRUE(third.error().Is(ErrPoolTimeout())) << third.error().Text();
    // The timeout error carries the server's refusal in its text, so the reason for the wait is
    // not lost.
    EXPECT_NE(third.error().Text().find("too many connections"), std::string::npos) << third.error().Text();

    // Nothing of this pool is out: the refusal is the answer, at once.
    Pool fresh(cfg);
    auto start = std::chrono::steady_clock::now();
    auto refused = fresh.Acquire(Context::Background());
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().Is(ErrPoolTimeout())) << refused.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    second->Release();
  }
  EXPECT_TRUE(admin->Exec(ctx_, "DROP ROLE " + role).ok());
}

// Eight threads compete for three connections, 200 statements in all. Failures are counted in an
// atomic and checked after the join; Stat reads under the pool's mutex, so each total is a
// consistent snapshot.
TEST_F(PoolTest, ManyThreadsNeverExceedTheLimit) {
  auto pool = MakePool(3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        if (!pool->Exec(ctx_, "SELECT 1").ok()) ++failures;
        if (pool->Stat().total > 3) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->Stat().total, 3);
}

// The scheduler keeps one lease for hours; lifetime rules must not touch it.
TEST_F(PoolTest, BorrowedConnectionOutlivesItsLifetimeUntilReturned) {
  auto pool = MakePool(2, 0, 100ms);
  auto lease = pool->Acquire(ctx_);
  ASSERT_TRUE(lease.ok());
  int64_t pid = Pid(*lease);
  // Well past the 100ms lifetime, so the lease is overdue when the next statement runs.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(Pid(*lease), pid);
  lease->Release();
  EXPECT_EQ(pool->Stat().total, 0);  // too old to go back
  EXPECT_NE(Pid(*pool), pid);
}

TEST_F(PoolTest, IdleConnectionsExpireAboveTheMinimum) {
  // Expiry needs more connections than the minimum. With one connection open, 1 > 0 lets it be
  // closed, while 1 > 1 is false and keeps it.
  for (int min : {0, 1}) {
    auto pool = MakePool(2, min, 0ns, 100ms);
    int64_t first = Pid(*pool);
    std::this_thread::sleep_for(250ms);
    // No timer closes idle connections; the expired one is reaped inside this call's Acquire,
    // which then connects anew.
    int64_t second = Pid(*pool);
    if (min == 0) {
      EXPECT_NE(first, second) << "idle connection kept past its idle time";
    } else {
      EXPECT_EQ(first, second) << "the minimum connection was closed";
    }
  }
}

TEST_F(PoolTest, ConnectionKilledWhileIdleIsReplaced) {
  auto pool = MakePool(1);
  int64_t pid = Pid(*pool);
  // A second pool is needed because the first one's only connection is the one to be killed.
  auto other = MakePool(1);
  ASSERT_TRUE(other->Exec(ctx_, "SELECT pg_terminate_backend($1)", Args().Int64(pid)).ok());
  // pg_terminate_backend only signals the backend, so the session needs a moment to end and its
  // closing to reach the client.
  std::this_thread::sleep_for(200ms);
  // Acquire finds the idle connection dead, forgets it and connects again, so the caller sees no
  // error.
  auto r = pool->Exec(ctx_, "SELECT 1");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  EXPECT_NE(Pid(*pool), pid);
}

// A returned connection with an open transaction would make the next borrower's statements part of
// it, so Return drops it and the total falls to zero.
TEST_F(PoolTest, ConnectionLeftInATransactionIsNotReused) {
  auto pool = MakePool(2);
  auto lease = pool->Acquire(ctx_);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(lease->Exec(ctx_, "BEGIN").ok());
  lease->Release();
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PoolTest, ClosingALeaseEndsItsSessionLocks) {
  auto pool = MakePool(2);
  const int64_t key = 913377;
  auto holder = pool->Acquire(ctx_);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder->Exec(ctx_, "SELECT pg_advisory_lock($1)", Args().Int64(key)).ok());
  // Runs on the pool's other connection while holder keeps its own. That matters because a session
  // can take an advisory lock it already holds again. A failed query counts as not getting the
  // lock.
  auto try_lock = [&] {
    auto r = pool->Query(ctx_, "SELECT pg_try_advisory_lock($1)", Args().Int64(key));
    bool got = false;
    if (r.ok()) {
      auto row = r->Row(0);
      row.Scan(got);
    }
    return got;
  };
  EXPECT_FALSE(try_lock());
  holder->Close();
  EXPECT_EQ(pool->Stat().in_use, 0);
  // The server ends the old session just after our goodbye, not with it.
  bool got = false;
  // Up to 100 tries, 20ms apart, allow the server about two seconds to end the session.
  for (int i = 0; i < 100 && !got; ++i) {
    got = try_lock();
    if (!got) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(got);
}

TEST_F(PoolTest, CloseRefusesNewWorkAndClosesLeasesOnReturn) {
  auto pool = MakePool(1);
  auto lease = pool->Acquire(ctx_);
  ASSERT_TRUE(lease.ok());
  std::thread waiter_thread;
  Error waiter_err;
  waiter_thread = std::thread([&] {
    auto w = pool->Acquire(ctx_);
    waiter_err = w.ok() ? Error() : w.error();
  });
  std::this_thread::sleep_for(50ms);
  pool->Close();
  // The join must come before waiter_err is read, since the other thread writes it without a lock.
  waiter_thread.join();
  EXPECT_TRUE(waiter_err.Is(ErrPoolClosed())) << waiter_err.Text();
  EXPECT_TRUE(lease->Exec(ctx_, "SELECT 1").ok());  // a borrowed connection finishes its work
  lease->Release();
  // Returning to a closed pool closes the connection instead of putting it among the idle ones.
  EXPECT_EQ(pool->Stat().total, 0);
  auto after = pool->Exec(ctx_, "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrPoolClosed()));
}

}  // namespace
}  // namespace ostrel::store::pg
