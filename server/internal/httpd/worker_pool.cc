#include "server/internal/httpd/worker_pool.h"

#include <algorithm>

namespace ostrel::httpd {
namespace {

// How much longer than the stall time the oldest task may wait while tasks
// still finish (the pool is busy rather than blocked) before a thread is added.
constexpr int kSlowFactor = 10;

// Called outside the lock: each thread is past its loop, so this is quick.
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

WorkerPoolLimits Checked(WorkerPoolLimits l) {
  l.max_threads = std::max<size_t>(l.max_threads, 1);
  if (l.core_threads == 0 || l.core_threads > l.max_threads) l.core_threads = l.max_threads;
  l.stall = std::max(l.stall, std::chrono::milliseconds(1));
  return l;
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolLimits limits) : limits_(Checked(limits)) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> exited;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    watch_cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0 && !watching_; });
    exited.swap(exited_);
  }
  JoinAll(exited);
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back({Clock::now(), std::move(task)});
    if (idle_ > 0) work_cv_.notify_one();
    // Idle threads count until they wake: a burst larger than them must
    // still start threads (or the watch), or its tail waits for whatever
    // the woken ones run.
    if (tasks_.size() > idle_) {
      if (threads_ < limits_.core_threads) {
        ++threads_;
        StartLocked(&WorkerPool::Loop);
      } else if (!watching_ && threads_ < limits_.max_threads) {
        watching_ = true;
        StartLocked(&WorkerPool::Watch);
      }
    }
    exited.swap(exited_);
  }
  JoinAll(exited);
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return tasks_.empty() && busy_ == 0; });
}

void WorkerPool::StartLocked(void (WorkerPool::*loop)()) {
  // Registered under mu_, which the new thread takes first, so it is in
  // running_ before it can leave its loop.
  std::thread t([this, loop] { (this->*loop)(); });
  running_.emplace(t.get_id(), std::move(t));
}

void WorkerPool::ExitLocked() {
  auto self = running_.extract(std::this_thread::get_id());
  exited_.push_back(std::move(self.mapped()));
  done_cv_.notify_all();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool surplus = threads_ > limits_.core_threads;
      bool woke = work_cv_.wait_for(lock, surplus ? limits_.surplus_idle_timeout : limits_.idle_timeout,
                                    [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      // Idle too long; of surplus threads timing out together, the core stays.
      if (!woke && (!surplus || threads_ > limits_.core_threads)) break;
      continue;
    }
    auto task = std::move(tasks_.front().run);
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
    --busy_;
    last_finish_ = Clock::now();
    if (busy_ == 0 && tasks_.empty()) done_cv_.notify_all();
  }
  --threads_;
  ExitLocked();
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_ && !tasks_.empty() && threads_ < limits_.max_threads) {
    const auto now = Clock::now();
    const auto waited = now - tasks_.front().queued;
    // Blocked: nothing finished for a while. Busy but slow: the oldest task
    // has waited much longer than that.
    const bool blocked = now - last_finish_ >= limits_.stall;
    if (idle_ == 0 && waited >= limits_.stall && (blocked || waited >= kSlowFactor * limits_.stall)) {
      ++threads_;
      StartLocked(&WorkerPool::Loop);
    }
    watch_cv_.wait_for(lock, limits_.stall);
  }
  watching_ = false;
  ExitLocked();
}

}  // namespace ostrel::httpd
