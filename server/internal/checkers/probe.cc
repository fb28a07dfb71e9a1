/*
 * Holds the time-out, port, address and slot helpers that a probe uses in turn: take a slot for
 * the host, dial it, then judge whether a failed dial counts as an attempt.
 */
#include "server/internal/checkers/probe.h"

#include "server/internal/checkers/registry.h"
#include "server/internal/netx/errors.h"

namespace ostrel::checkers {

std::chrono::nanoseconds TimeoutOr(const Target& target, std::chrono::nanoseconds fallback) {
  return target.timeout.count() > 0 ? target.timeout : fallback;
}

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

std::string HostColonPort(std::string_view host, int64_t port) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  return out;
}

bool RefusedByPolicy(const Error& dial_error) { return dial_error.Is(netx::ErrBlockedDestination()); }

ostrel::Result<netx::HostSlot> AcquireProbeSlot(netx::HostConcurrencyLimiter& limiter, const Context& ctx,
                                                std::string_view host, std::chrono::nanoseconds timeout) {
  // The deadline sits on a derived context used for this call alone, so waiting for a slot does
  // not shorten the time ctx leaves for the dial.
  return limiter.Acquire(ctx.WithTimeout(timeout), host);
}

std::shared_ptr<netx::HostConcurrencyLimiter> NewProbeLimiter() {
  return std::make_shared<netx::HostConcurrencyLimiter>(Registry::kMaxProbesPerHost);
}

}  // namespace ostrel::checkers
