// The threads that run handlers, so that blocking work (database calls,
// password hashing, throttle waits, manual checks, WebSocket sessions) never
// stalls the IO threads.
//
// The pool grows on demand up to max_threads and lets threads that stay idle
// for idle_timeout exit; beyond max_threads tasks wait in a queue. Submit never
// blocks. Thread-safe. The destructor waits for every submitted task.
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

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread. The task must not throw.
  void Submit(std::function<void()> task);

  // Waits until every submitted task has finished.
  void Wait();

 private:
  void Loop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  std::mutex mu_;
  // Guarded by mu_:
  std::condition_variable work_cv_;  // tasks_ non-empty or stopping_
  std::condition_variable done_cv_;  // busy_ and tasks_ drained, or a thread exited
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;  // running threads
  size_t idle_ = 0;     // threads waiting for work
  size_t busy_ = 0;     // tasks running
  bool stopping_ = false;
  // Every thread is joined, never detached: a thread still running its
  // thread-local destructors (OpenSSL's among them) while the process exits
  // races with the library's own clean-up.
  std::unordered_map<std::thread::id, std::thread> running_;
  std::vector<std::thread> exited_;  // finished their loop, not yet joined
};

}  // namespace ostrel::httpd
