/*
 * Keeps one-shot timers in a heap guarded by mu_ and hands them to fire_ from a single thread. Arm
 * pushes a timer, and Run sleeps until the earliest is due, moves the due ones out and fires them
 * unlocked. Stop joins that thread and empties the heap, after which Start can begin again.
 */
#include "server/internal/scheduler/timer_queue.h"

#include "server/internal/logging/log.h"

namespace ostrel::scheduler {

void TimerQueue::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void TimerQueue::Arm(int64_t id, uint64_t generation, Clock::time_point due) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    earliest = timers_.empty() || due < timers_.top().due;
    timers_.push(Timer{due, id, generation});
  }
  // Run already sleeps until the old top, so with that due at 10 s a timer for 12 s needs no
  // wake-up.
  if (earliest) cv_.notify_one();
}

void TimerQueue::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out so that the join happens without mu_, which Run must lock again before it can see
    // stopping_ and return.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  timers_ = {};
}

void TimerQueue::Run() {
  std::vector<Timer> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    const Clock::time_point next = timers_.top().due;  // a copy: Arm may reorder the heap while we wait
    if (next > now) {
      cv_.wait_until(lock, next);
      continue;
    }
    // Timers that fire_ arms go into the heap, never into this batch, so the loop below walks an
    // unchanging vector.
    while (!timers_.empty() && timers_.top().due <= now) {
      due.push_back(timers_.top());
      timers_.pop();
    }
    lock.unlock();
    for (const Timer& t : due) {
      try {
        fire_(t.id, t.generation, t.due);
      } catch (const std::exception& e) {
        // A firing only offers a snapshot to a queue; losing one must not
        // stop every other timer.
        logging::Error("Scheduler timer firing failed", {{"monitor_id", t.id}, {"error", e.what()}});
      } catch (...) {
        logging::Error("Scheduler timer firing failed", {{"monitor_id", t.id}});
      }
    }
    due.clear();
    lock.lock();
  }
}

}  // namespace ostrel::scheduler
