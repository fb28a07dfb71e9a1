// Connections that only ever reach addresses the policy permits.
//
// A name is resolved (under the context), the refused addresses are dropped,
// and the address handed to connect() is checked again right before the call,
// so neither a DNS answer that changes between look-up and connect nor an
// odd literal can slip past the policy. A SafeDialer is cheap; make one per
// probe. Dial is thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/netx/conn.h"
#include "server/internal/netx/policy.h"

namespace ostrel::netx {

class SafeDialer {
 public:
  // policy is required; timeout bounds each connection attempt (0 or less:
  // only the context bounds it).
  SafeDialer(std::shared_ptr<const Policy> policy, std::chrono::nanoseconds timeout);

  // network: "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"; address: host:port.
  // TCP connections get keep-alive probes every 30 seconds.
  Result<Conn> DialContext(const Context& ctx, std::string_view network, std::string_view address) const;

  const std::shared_ptr<const Policy>& GetPolicy() const { return policy_; }

  // One attempt at exactly this address, after the policy's re-check; the
  // building block of DialContext, open for callers that pick the address
  // themselves (HTTP transfers, the ICMP fallback).
  Result<Conn> DialAddr(const Context& ctx, std::string_view network, const IpAddr& ip, uint16_t port) const;

 private:
  std::shared_ptr<const Policy> policy_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace ostrel::netx
