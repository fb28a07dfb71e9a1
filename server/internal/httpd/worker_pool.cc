#include "server/internal/httpd/worker_pool.h"

#include <thread>

namespace ostrel::httpd {
namespace {

// Called outside the lock: each thread is past its loop, so this is quick.
void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> exited;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
    exited.swap(exited_);
  }
  JoinAll(exited);
}

void WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      work_cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      // Registered under mu_, which the new thread takes first, so it is in
      // running_ before it can leave its loop.
      std::thread t([this] { Loop(); });
      running_.emplace(t.get_id(), std::move(t));
    }
    exited.swap(exited_);
  }
  JoinAll(exited);
}

void WorkerPool::Wait() {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return tasks_.empty() && busy_ == 0; });
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
    --busy_;
    if (busy_ == 0 && tasks_.empty()) done_cv_.notify_all();
  }
  --threads_;
  auto self = running_.extract(std::this_thread::get_id());
  exited_.push_back(std::move(self.mapped()));
  done_cv_.notify_all();
}

}  // namespace ostrel::httpd
