#include "server/internal/netx/limiter.h"

#include <fmt/format.h>

#include "core/pkg/runtime/text.h"
#include "server/internal/netx/errors.h"
#include "server/internal/netx/ip.h"

namespace ostrel::netx {

HostSlot::HostSlot(HostSlot&& other) noexcept : owner_(other.owner_.exchange(nullptr)), key_(std::move(other.key_)) {}

HostSlot& HostSlot::operator=(HostSlot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_.store(other.owner_.exchange(nullptr));
    key_ = std::move(other.key_);
  }
  return *this;
}

void HostSlot::Release() {
  if (HostConcurrencyLimiter* owner = owner_.exchange(nullptr)) owner->Release(key_);
}

Result<HostSlot> HostConcurrencyLimiter::Acquire(const Context& /*ctx*/, std::string_view target) {
  std::string key = ToLower(HostPart(target));
  std::lock_guard lock(mu_);
  int& n = active_[key];
  if (n >= max_per_host_) {
    const int count = n;
    if (count == 0) active_.erase(key);
    return Error::WithCauses(fmt::format("{}: {} has {} active probes", ErrConcurrencyLimit().Text(), key, count),
                             {ErrConcurrencyLimit()});
  }
  ++n;
  return HostSlot(this, std::move(key));
}

int HostConcurrencyLimiter::Active(std::string_view target) const {
  const std::string key = ToLower(HostPart(target));
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  return it == active_.end() ? 0 : it->second;
}

void HostConcurrencyLimiter::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  if (it == active_.end()) return;
  if (--it->second <= 0) active_.erase(it);
}

}  // namespace ostrel::netx
