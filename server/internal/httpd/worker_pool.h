// The threads that run handlers, so that blocking work (database calls,
// password hashing, throttle waits, manual checks) never stalls the IO
// threads.
//
// Threads start on demand up to core_threads. Past them a task waits for a
// thread to come free, and one more thread starts only when the oldest
// waiting task has waited `stall` while no task finished for as long (the
// running ones are blocked rather than busy), or has waited ten times that.
// So a burst of short tasks does not add a thread per task. The pool never
// exceeds max_threads. Threads idle for idle_timeout exit (those
// above core_threads after surplus_idle_timeout). Submit never blocks.
// Thread-safe. The destructor waits for every submitted task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrel::httpd {

struct WorkerPoolLimits {
  size_t max_threads = 1;
  size_t core_threads = 0;  // 0: max_threads
  std::chrono::milliseconds stall{10};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds surplus_idle_timeout{2000};
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolLimits limits);
  // Every thread up to max_threads starts on demand.
  explicit WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(60))
      : WorkerPool(WorkerPoolLimits{.max_threads = max_threads, .idle_timeout = idle_timeout}) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread. The task must not throw.
  void Submit(std::function<void()> task);

  // Waits until every submitted task has finished.
  void Wait();

 private:
  using Clock = std::chrono::steady_clock;
  struct Task {
    Clock::time_point queued;
    std::function<void()> run;
  };

  void Loop();
  // While tasks wait and no thread is free: adds a thread each time the
  // oldest has waited `stall`.
  void Watch();
  void StartLocked(void (WorkerPool::*loop)());
  void ExitLocked();

  const WorkerPoolLimits limits_;

  std::mutex mu_;
  // Guarded by mu_:
  std::condition_variable work_cv_;   // tasks_ non-empty or stopping_
  std::condition_variable done_cv_;   // busy_ and tasks_ drained, or a thread exited
  std::condition_variable watch_cv_;  // stopping_
  std::deque<Task> tasks_;
  size_t threads_ = 0;  // running Loop threads
  size_t idle_ = 0;     // threads waiting for work
  size_t busy_ = 0;     // tasks running
  std::chrono::steady_clock::time_point last_finish_;
  bool watching_ = false;
  bool stopping_ = false;
  // Every thread is joined, never detached: a thread still running its
  // thread-local destructors (OpenSSL's among them) while the process exits
  // races with the library's own clean-up.
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> exited_;  // finished their loop, not yet joined
};

}  // namespace ostrel::httpd
