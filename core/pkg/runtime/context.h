// Cancellation and deadlines for every blocking or network operation.
//
// A Context is a cheap, copyable handle to shared state. A child made with
// WithCancel/WithTimeout/WithDeadline is cancelled when its parent is, and its
// deadline is never later than the parent's. Cancel() on a handle cancels that
// context and every child made from it. Deadlines need no timer thread: every
// blocking call waits at most Remaining(), and wakes early on cancellation
// through WakeFd() (for poll) or OnCancel() (to close a socket or abort a
// transfer). All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/pkg/runtime/error.h"

namespace ostrel {

// "context canceled" and "context deadline exceeded"; test with Error::Is.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // a background context: never cancelled, no deadline
  static Context Background() { return Context(); }

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Cancels this context and its children; later calls do nothing.
  void Cancel() const;

  // Cancelled or past its deadline.
  bool Done() const { return static_cast<bool>(Err()); }
  // ErrCanceled, ErrDeadlineExceeded, or no error.
  Error Err() const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero once passed); nullopt without one.
  std::optional<Clock::duration> Remaining() const;
  // min(limit, Remaining()), never negative.
  Clock::duration Bound(Clock::duration limit) const;
  // Same in whole milliseconds, rounded up, for poll() and friends.
  int BoundMs(Clock::duration limit) const;

  // Sleeps for d or until the context is done; returns Err() afterwards.
  Error SleepFor(Clock::duration d) const;

  // A descriptor that turns readable once the context is cancelled (not when
  // its deadline passes: pollers bound their wait with Remaining()).
  int WakeFd() const;

  std::stop_token StopToken() const;

  // Runs fn once when the context is cancelled (at once if it already is).
  // Destroying the handle unregisters fn and waits for a running call, so it
  // must not be destroyed from inside fn.
  using CancelCallback = std::stop_callback<std::function<void()>>;
  [[nodiscard]] std::unique_ptr<CancelCallback> OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waits on cv until pred holds or ctx ends; returns pred(). lock is held on
// entry and on return, and released while waiting. Whoever makes pred true
// notifies cv under the same lock.
//
// The cancellation reaches the wait through ctx's stop token, which
// condition_variable_any registers and checks under its own mutex: a
// cancellation between the waiter's last look and its sleep still wakes it,
// and nothing here takes the caller's lock from the cancelling thread.
template <typename Lock, typename Pred>
bool Wait(const Context& ctx, Lock& lock, std::condition_variable_any& cv, Pred pred) {
  if (pred()) return true;
  if (auto deadline = ctx.Deadline()) return cv.wait_until(lock, ctx.StopToken(), *deadline, std::move(pred));
  return cv.wait(lock, ctx.StopToken(), std::move(pred));
}

}  // namespace ostrel
