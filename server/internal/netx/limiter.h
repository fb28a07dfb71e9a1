// At most N probes of one host at a time; the next one is refused at once.
//
// One limiter serves every checker and task; thread-safe. The host key is the
// host part of the target (brackets trimmed, ASCII lower-cased), so
// "EXAMPLE.com:443" and "example.com" share a slot count.
#pragma once

#include <atomic>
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

  // Takes a slot without waiting; the context is not consulted. Fails with
  // "<ErrConcurrencyLimit>: <host> has <n> active probes" when the host is full.
  Result<HostSlot> Acquire(const Context& ctx, std::string_view target);

  // Probes now running against the host of target (for tests and metrics).
  int Active(std::string_view target) const;

 private:
  friend class HostSlot;
  void Release(const std::string& key);

  const int max_per_host_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int> active_;  // guarded by mu_; no zero entries
};

}  // namespace ostrel::netx
