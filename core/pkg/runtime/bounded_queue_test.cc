/*
 * Exercises the queue's refusals, its draining after Close, and its two blocking calls. A second
 * thread cancels or pops after a short sleep, so the main thread is normally already waiting by
 * then.
 */
#include "core/pkg/runtime/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, TryPushRefusesWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(Context()).value(), 1);
  EXPECT_TRUE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(Context()).value(), 2);  // drains after close
  EXPECT_EQ(q.Pop(Context()).value(), 3);
  EXPECT_FALSE(q.Pop(Context()).has_value());
}

TEST(BoundedQueueTest, PopWakesOnCancelAndPushWaitsForRoom) {
  BoundedQueue<int> q(1);
  Context ctx = Context().WithCancel();
  // The copied handle shares its state with ctx, so cancelling the copy ends the Pop below.
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(q.Pop(ctx).has_value());
  t.join();

  ASSERT_TRUE(q.TryPush(1));
  std::thread consumer([&q] {
    std::this_thread::sleep_for(20ms);
    (void)q.Pop(Context());
  });
  // The consumer makes room after about 20 ms; the ten seconds only keep a failure from hanging
  // the test.
  EXPECT_TRUE(q.Push(2, Context().WithTimeout(10s)));
  consumer.join();
  EXPECT_FALSE(q.Push(3, Context().WithTimeout(10ms)));  // full, nobody pops
}

}  // namespace
}  // namespace ostrel
