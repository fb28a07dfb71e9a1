/*
 * Exercises TaskGroup with real threads: cancelling blocked tasks, containing an exception, and
 * stopping from inside a task. The sleeps of 60 s are meant to be cut short by cancellation.
 */
#include "client/ui/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace ostrel::ui {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopCancelsBlockedTasksAndWaitsForThem) {
  // Declared before the group, so it outlives the tasks that count in it.
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Start([&](const Context& ctx) {
      // Blocks far longer than the test, unless cancelled.
      EXPECT_TRUE(ctx.SleepFor(60s).Is(ErrCanceled()));
      ended++;
    }));
  }
  g.StopAndJoin();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.Start([](const Context&) { FAIL() << "ran after stop"; }));
}

TEST(TaskGroup, AThrowingTaskDoesNotTakeTheProcessDown) {
  TaskGroup g;
  std::atomic<bool> after{false};
  ASSERT_TRUE(g.Start([](const Context&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.Start([&](const Context&) { after = true; }));
  // Joining comes before the check: cancelling does not keep a started task's function from
  // running, so after is set by the time this returns.
  g.StopAndJoin();
  EXPECT_TRUE(after.load());
}

TEST(TaskGroup, ATaskMayStopItsOwnGroup) {
  auto g = std::make_unique<TaskGroup>();
  std::atomic<bool> other_ended{false};
  ASSERT_TRUE(g->Start([&](const Context& ctx) {
    (void)ctx.SleepFor(60s);
    other_ended = true;
  }));
  std::atomic<bool> done{false};
  ASSERT_TRUE(g->Start([&](const Context&) {
    g->StopAndJoin();  // joins the other task, not itself
    done = true;
  }));
  while (!done.load()) std::this_thread::sleep_for(1ms);
  // done is set only after the inner StopAndJoin returned, and that had to join the sleeping task
  // first.
  EXPECT_TRUE(other_ended.load());
  // The destructor stops the group a second time, now with an empty task list.
  g.reset();
}

}  // namespace
}  // namespace ostrel::ui
