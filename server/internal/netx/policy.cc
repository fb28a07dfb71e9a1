/*
 * Decides whether an outbound address is permitted, from two prefix lists and a few fixed address
 * classes. Each form of input narrows to ValidateAddr: raw bytes become an address first, and a
 * host is either parsed as a literal or resolved and then checked address by address. A shared
 * mutex lets these checks run side by side, while changes to the lists or the resolver options
 * take it exclusively.
 */
#include "server/internal/netx/policy.h"

#include <fmt/format.h>

#include <mutex>

#include "core/pkg/runtime/text.h"
#include "server/internal/netx/errors.h"

namespace ostrel::netx {

namespace {

constexpr std::string_view kBuiltinDenied[] = {
    "127.0.0.0/8",        "0.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "169.254.169.254/32",
    "100.100.100.200/32", "::1/128",   "::/128",         "fe80::/10",   "ff00::/8",           "fd00:ec2::254/128",
};

bool AnyContains(const std::vector<Prefix>& list, const IpAddr& ip) {
  for (const Prefix& p : list)
    if (p.Contains(ip)) return true;
  return false;
}

}  // namespace

Error Policy::AddDeniedCIDR(std::string_view cidr) {
  auto p = Prefix::Parse(cidr);
  if (!p.ok()) return Error::Wrap(fmt::format("parsing denied CIDR {}", Quote(cidr)), p.error());
  std::unique_lock lock(mu_);
  denied_.push_back(*p);
  return {};
}

Error Policy::AddAllowedCIDR(std::string_view cidr) {
  auto p = Prefix::Parse(cidr);
  if (!p.ok()) return Error::Wrap(fmt::format("parsing allowed CIDR {}", Quote(cidr)), p.error());
  std::unique_lock lock(mu_);
  allowed_.push_back(*p);
  return {};
}

Error Policy::ValidateAddr(const IpAddr& addr) const {
  if (!addr.Valid()) return ErrBlockedDestination();
  const IpAddr ip = addr.Unmap();
  std::shared_lock lock(mu_);
  if (AnyContains(allowed_, ip)) return {};
  // These tests do not go through prefixes, so they also refuse fe80::1%eth0, whose zone keeps it
  // from matching fe80::/10.
  if (ip.IsLoopback() || ip.IsUnspecified() || ip.IsMulticast() || ip.IsLinkLocalUnicast() || ip.IsLinkLocalMulticast())
    return ErrBlockedDestination();
  if (AnyContains(denied_, ip)) return ErrBlockedDestination();
  return {};
}

Error Policy::ValidateIP(std::span<const uint8_t> bytes) const {
  auto ip = IpAddr::FromBytes(bytes);
  if (!ip) return ErrBlockedDestination();
  return ValidateAddr(*ip);
}

Error Policy::ValidateHost(const Context& ctx, std::string_view target) const {
  const std::string host = HostPart(target);
  if (auto ip = IpAddr::Parse(host)) return ValidateAddr(*ip);
  // The options are copied out under the lock, so mu_ is not held during the lookup.
  auto addrs = LookupHost(ctx, host, GetResolverOptions());
  if (!addrs.ok())
    return Error::WithCauses(fmt::format("{}: {}", ErrHostnameResolution().Text(), addrs.error().Text()),
                             {ErrHostnameResolution(), addrs.error()});
  // An empty list would pass the loop below without a single check.
  if (addrs->empty()) return ErrHostnameResolution();
  for (const IpAddr& ip : *addrs)
    if (Error err = ValidateIP(ip.Bytes())) return err;
  return {};
}

size_t Policy::ConfiguredDeniedCount() const {
  std::shared_lock lock(mu_);
  return denied_.size() - builtin_denied_;
}

size_t Policy::ConfiguredAllowedCount() const {
  std::shared_lock lock(mu_);
  return allowed_.size();
}

void Policy::SetResolverOptions(ResolverOptions opts) {
  std::unique_lock lock(mu_);
  resolver_ = std::move(opts);
}

ResolverOptions Policy::GetResolverOptions() const {
  std::shared_lock lock(mu_);
  return resolver_;
}

std::shared_ptr<Policy> DefaultPolicy() {
  auto p = std::make_shared<Policy>();
  // No lock is needed because nobody else holds p yet. The entries are constants that parse, hence
  // the dereference without a check.
  for (std::string_view cidr : kBuiltinDenied) p->denied_.push_back(*Prefix::Parse(cidr));
  // Marks where configured entries begin: one added prefix makes 13 in all, and
  // ConfiguredDeniedCount gives 13 - 12 = 1.
  p->builtin_denied_ = p->denied_.size();
  return p;
}

Result<std::shared_ptr<Policy>> NewPolicyFromConfig(std::span<const std::string> denied,
                                                    std::span<const std::string> allowed) {
  auto p = DefaultPolicy();
  // The first bad entry ends the build, and the partly filled policy is dropped with p.
  for (const std::string& raw : denied) {
    const std::string_view cidr = TrimSpace(raw);
    if (cidr.empty()) continue;
    if (Error err = p->AddDeniedCIDR(cidr))
      return Error::Wrap(fmt::format("adding configured denied CIDR {}", Quote(cidr)), err);
  }
  for (const std::string& raw : allowed) {
    const std::string_view cidr = TrimSpace(raw);
    if (cidr.empty()) continue;
    if (Error err = p->AddAllowedCIDR(cidr))
      return Error::Wrap(fmt::format("adding configured allowed CIDR {}", Quote(cidr)), err);
  }
  return p;
}

}  // namespace ostrel::netx
