// The "icmp" checker: echo requests to the target, and when no echo gets
// through, a TCP connect to port 443, then 80, as a sign of life.
//
// Echoes use a raw ICMP socket when the process may open one (CAP_NET_RAW),
// else a datagram ICMP socket (Linux: net.ipv4.ping_group_range must cover
// the process's group).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/ip.h"
#include "server/internal/netx/limiter.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct ICMPConfig {
  std::string hostname;
  int64_t packets = 1;  // clamped to 1..5
};
Error FromJson(const json::Value& v, ICMPConfig& out);
// A bare string configuration is the host name.
bool FromBareConfigString(std::string_view text, ICMPConfig& out);

// Thread-safe.
class ICMPChecker final : public Checker {
 public:
  ICMPChecker(std::shared_ptr<const netx::Policy> policy, std::shared_ptr<netx::HostConcurrencyLimiter> limiter);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  std::shared_ptr<const netx::Policy> policy_;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
};

std::shared_ptr<Checker> MakeICMPChecker(const CheckerDeps& deps);

// --- the pieces of the probe, open for tests ---------------------------------

inline constexpr std::string_view kPingPayload = "OstrelPing";

// RFC 1071: the complemented one's-complement sum of the 16-bit big-endian
// words of data (an odd last byte padded with zero).
uint16_t InternetChecksum(std::string_view data);

// Echo request messages: type (8, or 128 for IPv6), code 0, checksum,
// identifier, sequence number, payload; fields big-endian. The IPv6 checksum
// has no pseudo-header: the kernel fills in the real one.
std::string BuildICMPv4EchoRequest(uint16_t id, uint16_t seq, std::string_view payload);
std::string BuildICMPv6EchoRequest(uint16_t id, uint16_t seq, std::string_view payload);

// Sends packets echo requests one after another, each waiting up to timeout
// for its reply (and all together no longer than ctx allows), and returns
// the average round trip of the replies. Errors: "opening ICMP socket: ...",
// "no ICMP echo reply received", or the context's error when it ended before
// any reply.
ostrel::Result<std::chrono::nanoseconds> ExecuteICMPEcho(const Context& ctx, const netx::IpAddr& addr,
                                                         std::chrono::nanoseconds timeout, int packets);

// A TCP connect to addr on 443, then on 80, through the policy; returns the
// connect time of the first that succeeds.
ostrel::Result<std::chrono::nanoseconds> ExecuteFallbackProbe(const Context& ctx, const netx::IpAddr& addr,
                                                              std::chrono::nanoseconds timeout,
                                                              std::shared_ptr<const netx::Policy> policy);

// The echo, given half of the time left (timeout, or less when ctx ends
// sooner) so that an unanswered echo leaves time for the fallback; then the
// fallback when the echo failed for any reason.
ostrel::Result<std::chrono::nanoseconds> ProbePing(const Context& ctx, const netx::IpAddr& addr,
                                                   std::chrono::nanoseconds timeout, int packets,
                                                   std::shared_ptr<const netx::Policy> policy);

}  // namespace ostrel::checkers
