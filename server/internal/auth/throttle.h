// Sign-in throttles: a sliding window of attempts per client address, and a
// growing delay per user name. State is in memory only.
//
// Both are thread-safe; each holds its lock only for its map work. Times come
// from an injectable steady clock so the windows can be tested without
// sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::auth {

using SteadyClock = std::chrono::steady_clock;
using ClockFn = std::function<SteadyClock::time_point()>;

class IPThrottler {
 public:
  // A limit or window of zero or less takes 30 attempts per 60 seconds. With
  // cleanup_every > 0 a task prunes emptied entries at that interval for the
  // throttler's life.
  IPThrottler(int limit, std::chrono::nanoseconds window, ClockFn clock = nullptr,
              std::chrono::nanoseconds cleanup_every = std::chrono::minutes(5));
  ~IPThrottler();

  // Records and admits an attempt from key, or refuses it (unrecorded) when
  // key already has limit attempts inside the window. An empty key is
  // always admitted.
  bool Allow(std::string_view key);

  // Drops attempts that left the window and keys left with none.
  void Cleanup();
  size_t Size() const;

 private:
  SteadyClock::time_point Now() const { return clock_ ? clock_() : SteadyClock::now(); }

  const int limit_;
  const std::chrono::nanoseconds window_;
  const ClockFn clock_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, std::deque<SteadyClock::time_point>, std::less<>> attempts_;

  std::condition_variable_any stop_cv_;
  std::jthread cleaner_;
};

class AccountThrottler {
 public:
  explicit AccountThrottler(ClockFn clock = nullptr);

  // Counts one attempt on name (before its password is checked) and returns
  // how long it must wait: nothing for the first two, then 200 ms doubling up
  // to 5 s. A name quiet for 15 minutes starts again from zero.
  std::chrono::milliseconds RecordFailure(std::string_view name);
  void RecordSuccess(std::string_view name);
  size_t Size() const;

 private:
  SteadyClock::time_point Now() const { return clock_ ? clock_() : SteadyClock::now(); }
  void PruneLocked(SteadyClock::time_point now);

  const ClockFn clock_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  struct Entry {
    int failures = 0;
    SteadyClock::time_point last;
  };
  std::map<std::string, Entry, std::less<>> entries_;
  SteadyClock::time_point last_prune_;
};

// Waits for delay or until ctx ends ("throttle interrupted: %w").
Error ApplyThrottle(const Context& ctx, std::chrono::nanoseconds delay);

}  // namespace ostrel::auth
