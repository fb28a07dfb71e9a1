#include "server/internal/httpd/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace ostrel::httpd {
namespace {

size_t ThreadsOfThisProcess() {
  const std::filesystem::directory_iterator it("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(it), end(it)));
}

// A thread still exiting when the pool is gone would race with the process's
// own exit-time clean-up; the pool must leave no thread behind.
TEST(WorkerPool, DestructorRunsEveryTaskAndLeavesNoThreadBehind) {
  const size_t before = ThreadsOfThisProcess();
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 32; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 32);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

TEST(WorkerPool, ThreadsThatIdleOutAreJoinedAndWorkStillRuns) {
  const size_t before = ThreadsOfThisProcess();
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, std::chrono::milliseconds(5));
    pool.Submit([&] { ++ran; });
    pool.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread idles out
    pool.Submit([&] { ++ran; });                                 // starts a new thread and joins the old one
    pool.Wait();
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(ThreadsOfThisProcess(), before);
}

// A burst of short tasks queues for the core threads, even when it takes
// longer than the stall time to drain: tasks keep finishing, so the pool is
// busy, not blocked, and starting a thread per task would not help.
TEST(WorkerPool, ABurstOfShortTasksRunsOnTheCoreThreads) {
  std::atomic<int> running{0}, most{0}, ran{0};
  {
    // About 400 ms of work against a stall time of 100 ms: long enough to
    // outlast it, while a loaded machine rarely stops every task for 100 ms.
    WorkerPool pool(WorkerPoolLimits{.max_threads = 64, .core_threads = 2, .stall = std::chrono::milliseconds(100)});
    for (int i = 0; i < 1600; ++i) {
      pool.Submit([&] {
        int now = ++running;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        --running;
        ++ran;
      });
    }
    pool.Wait();
  }
  EXPECT_EQ(ran.load(), 1600);
  EXPECT_EQ(most.load(), 2);
}

// When every core thread is blocked, waiting work still gets a thread of
// its own after the stall time, even though nothing else is submitted; the
// extra thread leaves again once idle.
TEST(WorkerPool, BlockedCoreThreadsGetHelpAndTheExtraThreadsLeave) {
  const size_t before = ThreadsOfThisProcess();
  std::atomic<bool> second_ran{false}, first_saw_second{false};
  WorkerPool pool(WorkerPoolLimits{.max_threads = 8,
                                   .core_threads = 1,
                                   .stall = std::chrono::milliseconds(20),
                                   .surplus_idle_timeout = std::chrono::milliseconds(20)});
  pool.Submit([&] {
    // Waits for a task queued behind it.
    for (int i = 0; i < 500 && !second_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first_saw_second = second_ran.load();
  });
  pool.Submit([&] { second_ran = true; });
  pool.Wait();
  EXPECT_TRUE(first_saw_second.load());
  for (int i = 0; i < 200 && ThreadsOfThisProcess() > before + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ThreadsOfThisProcess(), before + 1);  // the core thread stays
}

// Tasks submitted together while few threads idle: those beyond the idle
// threads do not wait for what the woken ones run (a sign-in waiting out its
// delay, say) but get threads of their own.
TEST(WorkerPool, ABurstBeyondTheIdleThreadsDoesNotWaitForThem) {
  WorkerPool pool(WorkerPoolLimits{.max_threads = 8, .core_threads = 2, .stall = std::chrono::milliseconds(10)});
  // Both core threads started and idle.
  for (int i = 0; i < 2; ++i) pool.Submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  pool.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::atomic<bool> last_ran{false};
  std::atomic<int> blocked_saw_it{0};
  auto blocker = [&] {
    for (int i = 0; i < 300 && !last_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (last_ran) ++blocked_saw_it;
  };
  pool.Submit(blocker);
  pool.Submit(blocker);
  pool.Submit([&] { last_ran = true; });
  pool.Wait();
  EXPECT_EQ(blocked_saw_it.load(), 2);
}

}  // namespace
}  // namespace ostrel::httpd
