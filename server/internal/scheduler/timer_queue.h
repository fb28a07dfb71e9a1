// One thread that fires one-shot timers in due order.
//
// A timer is (id, generation, due time). There is no cancelling: the owner
// keeps the current generation of each id and ignores firings of older ones,
// which keeps Arm cheap and means stopping a timer never waits for a firing
// in progress. Fire runs on the timer thread with no lock of the queue held,
// so it may call Arm. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace ostrel::scheduler {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Fire = std::function<void(int64_t id, uint64_t generation, Clock::time_point due)>;

  explicit TimerQueue(Fire fire) : fire_(std::move(fire)) {}
  ~TimerQueue() { Stop(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Starts the thread; a no-op while it runs.
  void Start();
  // Fires (id, generation) once at due (at once when due has passed).
  void Arm(int64_t id, uint64_t generation, Clock::time_point due);
  // Ends and joins the thread and drops every pending timer.
  void Stop();

 private:
  struct Timer {
    Clock::time_point due;
    int64_t id;
    uint64_t generation;
    bool operator>(const Timer& o) const { return due > o.due; }
  };
  void Run();

  const Fire fire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // guarded by mu_:
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  bool stopping_ = false;
  std::thread thread_;  // started and joined by Start/Stop, never concurrently
};

}  // namespace ostrel::scheduler
