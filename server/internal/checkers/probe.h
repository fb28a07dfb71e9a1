// Small pieces shared by the probes (TCP, DNS, ICMP, protocol, database,
// Docker, HTTP, TLS and the device reads).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/netx/limiter.h"

namespace ostrel::checkers {

// The target's time-out, or fallback when it is below 1ns.
std::chrono::nanoseconds TimeoutOr(const Target& target, std::chrono::nanoseconds fallback);

// 1..65535.
bool ValidPort(int64_t port);

// host, ":" and the decimal port; an IPv6 host must already carry brackets.
std::string HostColonPort(std::string_view host, int64_t port);

// Whether a dial failed because the policy refused every address: such a
// check was never attempted, so the upside-down flag must not turn it up.
bool RefusedByPolicy(const Error& dial_error);

// A slot of host's probes, waiting behind the others for at most timeout
// (the check's own): a busy host delays a check, and fails it only when no
// slot frees up in time.
ostrel::Result<netx::HostSlot> AcquireProbeSlot(netx::HostConcurrencyLimiter& limiter, const Context& ctx,
                                                std::string_view host, std::chrono::nanoseconds timeout);

// A limiter of the registry's size, for a checker built on its own.
std::shared_ptr<netx::HostConcurrencyLimiter> NewProbeLimiter();

}  // namespace ostrel::checkers
