/*
 * Reduces a connection's remote address and any forwarding header to one plain IP text.
 * CleanIPAddress yields the peer, TrustedProxies::Contains decides whether that peer may speak for
 * someone else, and ForwardedAddress reads the header only after it says yes. IPv4 addresses
 * mapped into IPv6 are unmapped along the way, so one host compares equal in either spelling.
 */
#include "server/internal/auth/client_address.h"

#include "core/pkg/runtime/text.h"

namespace ostrel::auth {

std::string CleanIPAddress(std::string_view remote_addr) {
  std::string host = netx::HostPart(TrimSpace(remote_addr));
  std::string_view trimmed = TrimSpace(host);
  if (trimmed.empty()) return "127.0.0.1";
  if (auto ip = netx::IpAddr::Parse(trimmed); ip && ip->Is4In6()) return ip->Unmap().ToString();
  return std::string(trimmed);
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const std::string& raw : entries) {
    std::string_view e = TrimSpace(raw);
    if (e.find('/') != std::string_view::npos) {
      if (auto p = netx::Prefix::Parse(e); p.ok()) prefixes_.push_back(*p);
    } else if (auto ip = netx::IpAddr::Parse(e)) {
      addrs_.push_back(*ip);
    }
  }
}

bool TrustedProxies::Contains(std::string_view address) const {
  auto ip = netx::IpAddr::Parse(TrimSpace(address));
  if (!ip) return false;
  netx::IpAddr plain = ip->Unmap();
  for (const auto& a : addrs_)
    if (a.Unmap() == plain) return true;
  // Tries the unmapped and the original form, because a configured prefix is kept as written and
  // may be in either.
  for (const auto& p : prefixes_)
    if (p.Contains(plain) || p.Contains(*ip)) return true;
  return false;
}

std::string ForwardedAddress(const httpd::Request& req, const TrustedProxies& proxies) {
  std::string peer = CleanIPAddress(req.remote_addr);
  std::string_view xff = req.headers.Get("X-Forwarded-For");
  if (xff.empty() || !proxies.Contains(peer)) return peer;
  std::vector<std::string_view> parts;
  while (true) {
    size_t comma = xff.find(',');
    parts.push_back(TrimSpace(xff.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    xff = xff.substr(comma + 1);
  }
  // With proxies P1 and P2 trusted, peer P1 and header "X, C, P2" give C: P2 is skipped and X is
  // never looked at.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    auto ip = netx::IpAddr::Parse(*it);
    if (!ip) return peer;  // a malformed hop: nothing to its left can be trusted
    std::string text = ip->Unmap().ToString();
    if (!proxies.Contains(text)) return text;
  }
  return peer;
}

}  // namespace ostrel::auth
