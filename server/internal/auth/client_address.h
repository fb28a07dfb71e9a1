// Which address a request comes from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/httpd/message.h"
#include "server/internal/netx/ip.h"

namespace ostrel::auth {

// The peer address of a connection's remote address ("ip:port",
// "[v6]:port"): the IP without port or brackets, an IPv4 address mapped into
// IPv6 written as IPv4, blanks trimmed; "127.0.0.1" when nothing is left.
// Every throttle, stored session or key address and audit row uses this.
std::string CleanIPAddress(std::string_view remote_addr);

// The configured trusted proxies: IP addresses (matched by equality) and
// prefixes written with "/" (matched by containment); an entry that is
// neither matches nothing. Read-only after construction.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(const std::vector<std::string>& entries);
  bool Contains(std::string_view address) const;
  bool empty() const { return addrs_.empty() && prefixes_.empty(); }

 private:
  std::vector<netx::IpAddr> addrs_;
  std::vector<netx::Prefix> prefixes_;
};

// The client address for the reboot audit. From a trusted proxy, the
// right-most "X-Forwarded-For" element that is a valid IP and not itself a
// trusted proxy (elements further left can be forged by the client); in
// every other case, and when no such element exists, the peer address.
std::string ForwardedAddress(const httpd::Request& req, const TrustedProxies& proxies);

}  // namespace ostrel::auth
