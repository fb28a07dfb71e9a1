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
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// The longest an attempt on one name waits before its password is checked.
inline constexpr std::chrono::milliseconds kLongestAccountDelay{5000};

// Counts sign-in attempts per user name and makes each wait before its
// password is checked: nothing for the first two, then 200 ms doubling up to
// 5 s. A name quiet for 15 minutes starts again from zero.
//
// A waiting attempt holds a thread, so only a few may wait on one name
// (kWaitingPerName) and a bounded number in all (kWaitingInAll); an attempt
// beyond them is refused at once, unchecked, and its caller answers it as a
// wrong password, held back without a thread. So a flood on one name costs
// a few threads, not one per attempt, and takes no more than a few places
// in the hashing line.
class AccountThrottler {
 public:
  static constexpr int kWaitingPerName = 2;
  static constexpr int kWaitingInAll = 32;

  explicit AccountThrottler(ClockFn clock = nullptr);
  AccountThrottler(const AccountThrottler&) = delete;
  AccountThrottler& operator=(const AccountThrottler&) = delete;

  // An admitted attempt: its delay, and (when it has one) its place among
  // the waiting attempts, held until the Turn is destroyed, so through the
  // password check that follows the wait.
  class Turn {
   public:
    Turn(Turn&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)), delay_(other.delay_) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

    std::chrono::milliseconds delay() const { return delay_; }
    // Waits out the delay, or until ctx ends or the throttler stops
    // waiting ("throttle interrupted: %w" with ctx's error, or
    // ErrThrottleStopped).
    Error Wait(const Context& ctx) const;

   private:
    friend class AccountThrottler;
    Turn(AccountThrottler* owner, std::string name, std::chrono::milliseconds delay)
        : owner_(owner), name_(std::move(name)), delay_(delay) {}
    AccountThrottler* owner_;  // holds a place of it; null when the attempt waits nothing
    std::string name_;
    std::chrono::milliseconds delay_;
  };

  // Counts one attempt on name (before its password is checked) and returns
  // its turn; nullopt when it would have to wait while kWaitingPerName
  // attempts on name, or kWaitingInAll in all, already do.
  std::optional<Turn> Admit(std::string_view name);
  void RecordSuccess(std::string_view name);

  // From now on no attempt waits (the server is stopping): waiting ones go
  // on at once.
  void StopWaiting();

  size_t Size() const;
  // Attempts holding a place now.
  int Waiting() const;

 private:
  SteadyClock::time_point Now() const { return clock_ ? clock_() : SteadyClock::now(); }
  void PruneLocked(SteadyClock::time_point now);
  void Leave(const std::string& name);

  const ClockFn clock_;
  mutable std::mutex mu_;
  // Guarded by mu_:
  struct Entry {
    int failures = 0;
    SteadyClock::time_point last;
    int waiting = 0;  // attempts on the name holding a place
  };
  std::map<std::string, Entry, std::less<>> entries_;
  SteadyClock::time_point last_prune_;
  int waiting_ = 0;                      // places held in all
  bool stopped_ = false;                 // no attempt waits any more
  std::condition_variable_any stop_cv_;  // stopped_
};

// "throttle stopped": a wait cut short because the server is stopping.
const Error& ErrThrottleStopped();

}  // namespace ostrel::auth
