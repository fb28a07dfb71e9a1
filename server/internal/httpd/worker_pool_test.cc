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

}  // namespace
}  // namespace ostrel::httpd
