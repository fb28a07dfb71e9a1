// The outbound network policy: which addresses a probe may reach.
//
// Built once at start-up (the Add* calls), then read by any number of tasks;
// all members are thread-safe. Decision for an address: allowed prefixes win
// over everything; then loopback, unspecified, multicast and link-local
// addresses are refused; then the denied prefixes; everything else (private
// ranges included) is permitted.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/netx/ip.h"
#include "server/internal/netx/resolver.h"

namespace ostrel::netx {

class Policy {
 public:
  Policy() = default;  // no prefixes at all; use DefaultPolicy() for the built-in refusals
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Parse a CIDR text and append it ("parsing denied CIDR %q: ..." on failure).
  Error AddDeniedCIDR(std::string_view cidr);
  Error AddAllowedCIDR(std::string_view cidr);

  // The decision for one address; a refusal is ErrBlockedDestination itself.
  Error ValidateAddr(const IpAddr& ip) const;
  // An address as 4 or 16 bytes; any other length is refused.
  Error ValidateIP(std::span<const uint8_t> bytes) const;
  // A host, host:port, or bracketed IPv6 with or without port. Names are
  // resolved under ctx and every resolved address must pass.
  Error ValidateHost(const Context& ctx, std::string_view host) const;

  // Entries added after the built-in defaults (what the operator configured).
  size_t ConfiguredDeniedCount() const;
  size_t ConfiguredAllowedCount() const;

  // Resolver used by ValidateHost; empty options mean the system configuration.
  // Set while building only.
  void SetResolverOptions(ResolverOptions opts);
  ResolverOptions GetResolverOptions() const;

 private:
  friend std::shared_ptr<Policy> DefaultPolicy();

  mutable std::shared_mutex mu_;
  // guarded by mu_:
  std::vector<Prefix> denied_;
  std::vector<Prefix> allowed_;
  size_t builtin_denied_ = 0;
  ResolverOptions resolver_;
};

// The 12 built-in denied prefixes, no allowed prefix.
std::shared_ptr<Policy> DefaultPolicy();

// DefaultPolicy plus the configured entries (trimmed, blanks skipped), denied
// first, then allowed. Errors read "adding configured denied CIDR %q: ...".
Result<std::shared_ptr<Policy>> NewPolicyFromConfig(std::span<const std::string> denied,
                                                    std::span<const std::string> allowed);

}  // namespace ostrel::netx
