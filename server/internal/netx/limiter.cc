/*
 * Hands out and takes back per-host slots under one mutex. Acquire either counts the caller in at
 * once or queues a Waiter from its own stack and sleeps; Release grants the front waiter or, with
 * nobody queued, lowers the count. A HostSlot carries the key back to Release, and swapping its
 * owner pointer to null first is what limits it to one release.
 */
#include "server/internal/netx/limiter.h"

#include <fmt/format.h>

#include "core/pkg/runtime/text.h"
#include "server/internal/netx/errors.h"
#include "server/internal/netx/ip.h"

namespace ostrel::netx {

HostSlot::HostSlot(HostSlot&& other) noexcept : owner_(other.owner_.exchange(nullptr)), key_(std::move(other.key_)) {}

HostSlot& HostSlot::operator=(HostSlot&& other) noexcept {
  if (this != &other) {
    // The slot held until now goes back first, while key_ still names its host.
    Release();
    owner_.store(other.owner_.exchange(nullptr));
    key_ = std::move(other.key_);
  }
  return *this;
}

void HostSlot::Release() {
  if (HostConcurrencyLimiter* owner = owner_.exchange(nullptr)) owner->Release(key_);
}

Error HostConcurrencyLimiter::Full(const std::string& key, int active) const {
  return Error::WithCauses(fmt::format("{}: {} has {} active probes", ErrConcurrencyLimit().Text(), key, active),
                           {ErrConcurrencyLimit()});
}

Result<HostSlot> HostConcurrencyLimiter::Acquire(const Context& ctx, std::string_view target) {
  std::string key = ToLower(HostPart(target));
  std::unique_lock lock(mu_);
  Host& host = hosts_[key];  // stays put: no other entry is erased while it has a waiter
  if (host.active < max_per_host_ && host.waiting.empty()) {
    ++host.active;
    return HostSlot(this, std::move(key));
  }
  Waiter me;
  host.waiting.push_back(&me);
  const auto granted = [&me] { return me.granted; };
  if (auto deadline = ctx.Deadline()) {
    me.cv.wait_until(lock, ctx.StopToken(), *deadline, granted);
  } else {
    me.cv.wait(lock, ctx.StopToken(), granted);
  }
  // A slot handed over just as the context ended is still ours to use.
  if (me.granted) return HostSlot(this, std::move(key));
  // The Waiter must leave the queue before this frame ends, or a later Release would write through
  // a dangling pointer.
  std::erase(host.waiting, &me);
  Error err = Full(key, host.active);
  if (host.active == 0 && host.waiting.empty()) hosts_.erase(key);
  return err;
}

int HostConcurrencyLimiter::Active(std::string_view target) const {
  const std::string key = ToLower(HostPart(target));
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  return it == hosts_.end() ? 0 : it->second.active;
}

void HostConcurrencyLimiter::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  Host& host = it->second;
  if (!host.waiting.empty()) {
    // The slot passes straight to the oldest waiter: a newcomer cannot take it first.
    Waiter* next = host.waiting.front();
    // The count stays as it is because the slot only changes hands: with a cap of 1, active
    // remains 1 throughout.
    host.waiting.pop_front();
    next->granted = true;
    // Notified while mu_ is held, so the waiter cannot return from Acquire and destroy its cv
    // during the call.
    next->cv.notify_one();
    return;
  }
  if (--host.active <= 0) hosts_.erase(it);
}

}  // namespace ostrel::netx
