// Name resolution that honours a Context's deadline and cancellation.
//
// getaddrinfo cannot be interrupted, so names are resolved with c-ares, which
// reads /etc/hosts and /etc/resolv.conf like the system resolver. Safe to call
// from any number of threads; each lookup uses its own channel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/netx/ip.h"

namespace ostrel::netx {

struct ResolverOptions {
  // "host:port,host:port" of the name servers to ask; empty means the
  // system's configuration (hosts file first, then resolv.conf).
  std::string servers;
};

// All addresses of host in the resolver's order; an address literal resolves
// to itself. An empty list is not an error here: callers decide what it means.
// Errors read "lookup <host>: <why>" and wrap the context's error when it ended.
Result<std::vector<IpAddr>> LookupHost(const Context& ctx, std::string_view host, const ResolverOptions& opts = {});

}  // namespace ostrel::netx
