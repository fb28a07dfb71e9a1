/*
 * Covers how cancellation and deadlines pass from parent to child, and how a cancelled context
 * ends each kind of wait. Hour-long limits stand where the wait or deadline must not be what ends
 * the test.
 */
#include "core/pkg/runtime/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  Context parent = Context().WithCancel();
  parent.Cancel();
  EXPECT_TRUE(parent.WithCancel().Err().Is(ErrCanceled()));
}

TEST(ContextTest, DeadlineNeverLaterThanParent) {
  Context parent = Context().WithTimeout(50ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  // Exact equality holds because the child copies the parent's time point instead of computing its
  // own.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_LE(child.Remaining().value(), 50ms);
}

TEST(ContextTest, PastDeadlineIsDeadlineExceeded) {
  // Err compares with >=, so a zero timeout has expired even if the clock has not advanced since.
  Context ctx = Context().WithTimeout(0s);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Remaining().value(), 0s);
  EXPECT_EQ(ctx.BoundMs(10s), 0);
  EXPECT_TRUE(ctx.SleepFor(1h).Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, CancelWakesPollSleepAndCallbacks) {
  Context ctx = Context().WithCancel();
  std::atomic<int> calls = 0;
  // The callback runs on the cancelling thread, hence the atomic counter.
  auto registration = ctx.OnCancel([&] { ++calls; });
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  pollfd pfd{ctx.WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 10000), 1);  // woken, not timed out
  // The poll returned because of the cancellation, so this sleep starts on a cancelled context and
  // must return without waiting.
  EXPECT_TRUE(ctx.SleepFor(1h).Is(ErrCanceled()));
  canceller.join();
  // A second Cancel must not run the callback again. The join above ensures the first one has
  // finished before the count is read.
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 1);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace ostrel
