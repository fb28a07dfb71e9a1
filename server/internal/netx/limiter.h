// At most N probes of one host at a time; the next ones wait their turn.
//
// Many monitors often share a host and their checks fall due together: a
// probe that finds its host full waits for a slot, first come first served,
// and fails only when its own context ends first. So the cap delays checks of
// a busy host but never fails one that could run within its time-out.
//
// One limiter serves every checker and task; thread-safe. The host key is the
// host part of the target (brackets trimmed, ASCII lower-cased), so
// "EXAMPLE.com:443" and "example.com" share a slot count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::netx {

class HostConcurrencyLimiter;

// One held slot. Release() frees it at most once however often it is called;
// destruction releases too, so every path of a probe gives its slot back.
// Must not outlive the limiter it came from.
class HostSlot {
 public:
  HostSlot() = default;
  HostSlot(HostSlot&& other) noexcept;
  HostSlot& operator=(HostSlot&& other) noexcept;
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  ~HostSlot() { Release(); }

  void Release();

 private:
  friend class HostConcurrencyLimiter;
  HostSlot(HostConcurrencyLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  // Null once released; atomic so that racing Release calls free one slot.
  std::atomic<HostConcurrencyLimiter*> owner_{nullptr};
  std::string key_;
};

class HostConcurrencyLimiter {
 public:
  explicit HostConcurrencyLimiter(int max_per_host) : max_per_host_(max_per_host) {}

  // Takes a slot, waiting behind earlier callers while the host is full.
  // Fails with "<ErrConcurrencyLimit>: <host> has <n> active probes" when
  // ctx ends (its deadline or cancellation) before a slot is free.
  Result<HostSlot> Acquire(const Context& ctx, std::string_view target);

  // Probes now running against the host of target (for tests and metrics).
  int Active(std::string_view target) const;

 private:
  friend class HostSlot;
  // One caller waiting for a slot; granted once a release hands it one.
  struct Waiter {
    bool granted = false;
    std::condition_variable_any cv;
  };
  struct Host {
    int active = 0;
    std::deque<Waiter*> waiting;  // oldest first
  };
  Error Full(const std::string& key, int active) const;
  void Release(const std::string& key);

  const int max_per_host_;
  mutable std::mutex mu_;
  // guarded by mu_; no entry without active probes or waiters:
  std::unordered_map<std::string, Host> hosts_;
};

}  // namespace ostrel::netx
