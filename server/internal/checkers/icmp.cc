/*
 * Decides whether a host is up by timing ICMP echoes to it, with a timed TCP connect when they
 * fail. Check reads the config, takes a slot from the limiter, settles on one address the policy
 * permits and hands it to ProbePing, which runs ExecuteICMPEcho and, on error,
 * ExecuteFallbackProbe. One IcmpSocket serves all packets of an echo run; Open must succeed before
 * Send and AwaitReply, since it sets the descriptor and the two flags by which replies are parsed.
 * Failures before the probe are reported as not attempted, failures of the probe as a verdict.
 */
#include "server/internal/checkers/icmp.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/conn.h"
#include "server/internal/netx/dialer.h"
#include "server/internal/netx/resolver.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxReplyBytes = 1500;
constexpr int kMaxPackets = 5;

// The checksum covers the whole message with its own field still zero, so it is computed last and
// then stored in bytes 2 and 3. For type 8, id 1, seq 1 and no payload the words add up to 0x0802,
// and 0xf7fd is stored.
std::string BuildEcho(uint8_t type, uint16_t id, uint16_t seq, std::string_view payload) {
  std::string m(8, '\0');
  m[0] = static_cast<char>(type);
  m[4] = static_cast<char>(id >> 8);
  m[5] = static_cast<char>(id & 0xff);
  m[6] = static_cast<char>(seq >> 8);
  m[7] = static_cast<char>(seq & 0xff);
  m.append(payload);
  const uint16_t sum = InternetChecksum(m);
  m[2] = static_cast<char>(sum >> 8);
  m[3] = static_cast<char>(sum & 0xff);
  return m;
}

// The caller must ensure that at + 1 is inside b. The casts to uint8_t stop a byte such as 0xef
// from being sign-extended where char is signed, which would set the upper bits of the result.
uint16_t Be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// Two bytes from the kernel's random source; the pid when it has none.
uint16_t NewIdentifier() {
  uint8_t b[2];
  // GRND_NONBLOCK makes the call fail rather than hang while the kernel's pool is not yet seeded.
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof b))
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  return static_cast<uint16_t>(::getpid() & 0xffff);
}

// --- the operating system's ICMP sockets -------------------------------------

class IcmpSocket {
 public:
  IcmpSocket() = default;
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;
  // The object owns the descriptor, which is why copying is deleted: two copies would close it
  // twice.
  ~IcmpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A raw socket first, then a datagram ("ping") socket.
  Error Open(bool v6) {
    v6_ = v6;
    const int family = v6 ? AF_INET6 : AF_INET;
    const int proto = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    Error last;
    for (const bool raw : {true, false}) {
      // SOCK_NONBLOCK is needed by AwaitReply, whose read loop ends on EAGAIN.
      fd_ = ::socket(family, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
      if (fd_ >= 0) {
        raw_ = raw;
        return {};
      }
      const char* net = raw ? (v6 ? "ip6:ipv6-icmp" : "ip4:icmp") : (v6 ? "udp6" : "udp4");
      last = Error::New(fmt::format("listen {} {}: socket: {}", net, v6 ? "::" : "0.0.0.0", netx::ErrnoText(errno)));
    }
    return last;
  }

  bool Send(const std::string& msg, const netx::IpAddr& dst) const {
    sockaddr_storage ss;
    const socklen_t len = netx::ToSockaddr(dst, 0, ss);
    if (len == 0) return false;
    return ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(msg.size());
  }

  // Reads replies until one from dst answers (id, seq) or ctx ends.
  bool AwaitReply(const Context& ctx, const netx::IpAddr& dst, uint16_t id, uint16_t seq) const {
    char buf[kMaxReplyBytes];
    for (;;) {
      if (ctx.Done()) return false;
      // The second descriptor lets the end of ctx interrupt the poll. A wakeup without anything on
      // the socket goes back to the Done test above.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
      const int n = ::poll(fds, 2, ctx.BoundMs(std::chrono::seconds(60)));
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0 || fds[0].revents == 0) continue;
      // Empties the socket's queue before polling again, because unrelated packets may be queued
      // ahead of the reply.
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return false;
        }
        // A raw socket sees every ICMP message of the host.
        auto src = netx::IpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), from_len);
        // dst must already be unmapped, as ExecuteICMPEcho passes it; an IPv4 address in mapped
        // form has 16 bytes and would never equal a 4-byte source.
        if (!src || !std::ranges::equal(src->Unmap().Bytes(), dst.Bytes())) continue;
        if (Matches(std::string_view(buf, static_cast<size_t>(got)), id, seq)) return true;
      }
    }
  }

 private:
  bool Matches(std::string_view m, uint16_t id, uint16_t seq) const {
    // Only raw IPv4 sockets hand over the IP header.
    if (raw_ && !v6_ && m.size() >= 20) {
      // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 *
      // 4 = 20 bytes, which leaves 18 of a 38-byte packet. A header that does not fit stays in
      // place, and its nonzero first byte then fails the type test.
      const size_t header = static_cast<size_t>(static_cast<uint8_t>(m[0]) & 0x0f) * 4;
      if (header <= m.size() && m.size() - header >= 8) m.remove_prefix(header);
    }
    // Keeps the reads at offsets 4 and 6 in bounds.
    if (m.size() < 8) return false;
    // Over loopback a raw IPv4 socket also receives the outgoing request, from the same address as
    // the reply; its type 8 is turned away here.
    if (static_cast<uint8_t>(m[0]) != (v6_ ? 129 : 0)) return false;
    // A datagram socket rewrites the identifier, so the sequence number
    // alone must be enough there.
    return Be16(m, 6) == seq || Be16(m, 4) == id;
  }

  // Negative means no open socket.
  int fd_ = -1;
  // Tells Matches whether an IPv4 packet starts with its IP header.
  bool raw_ = false;
  bool v6_ = false;
};

}  // namespace

Error FromJson(const json::Value& v, ICMPConfig& out) {
  json::ObjectReader r(v, "ICMPConfig");
  r.Field("hostname", out.hostname).Field("packets", out.packets);
  return r.Finish();
}

// Leaves packets as it was, so a bare host name gets the default of one echo.
bool FromBareConfigString(std::string_view text, ICMPConfig& out) {
  if (text.empty()) return false;
  out.hostname = std::string(text);
  return true;
}

// Carries out of the low 16 bits are added back in until none remain: 0xffff + 0x0002 = 0x10001
// folds to 0x0002, and the result is 0xfffd.
uint16_t InternetChecksum(std::string_view data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Be16(data, i);
  if (i < data.size()) sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

std::string BuildICMPv4EchoRequest(uint16_t id, uint16_t seq, std::string_view payload) {
  return BuildEcho(8, id, seq, payload);
}

std::string BuildICMPv6EchoRequest(uint16_t id, uint16_t seq, std::string_view payload) {
  return BuildEcho(128, id, seq, payload);
}

ostrel::Result<nanoseconds> ExecuteICMPEcho(const Context& ctx, const netx::IpAddr& addr, nanoseconds timeout,
                                            int packets) {
  // An IPv4 address in IPv6-mapped form is probed over IPv4, so the socket family follows the
  // unmapped address.
  const bool v6 = !(addr.Is4() || addr.Is4In6());
  const netx::IpAddr dst = addr.Unmap();
  IcmpSocket sock;
  if (Error err = sock.Open(v6)) return Error::Wrap("opening ICMP socket", err);

  const uint16_t id = NewIdentifier();
  int replies = 0;
  nanoseconds total{0};
  for (int seq = 1; seq <= packets; ++seq) {
    if (ctx.Done()) break;
    // Share what time is left among the packets still to go, so a lost
    // early reply cannot starve the later requests.
    nanoseconds wait = timeout;
    // With 2.5 s left and five packets the first waits at most 500 ms; if it is answered at once,
    // the second may wait about 625 ms. The divisor never falls below 1.
    if (auto left = ctx.Remaining()) wait = std::min(wait, nanoseconds(*left) / (packets - seq + 1));

    const std::string msg = v6 ? BuildICMPv6EchoRequest(id, static_cast<uint16_t>(seq), kPingPayload)
                               : BuildICMPv4EchoRequest(id, static_cast<uint16_t>(seq), kPingPayload);
    const auto sent = Clock::now();
    const Context packet = ctx.WithDeadline(sent + wait);
    // A failed send uses up no waiting time, so the later packets share what it would have taken.
    if (!sock.Send(msg, dst)) continue;
    if (sock.AwaitReply(packet, dst, id, static_cast<uint16_t>(seq))) {
      ++replies;
      total += Clock::now() - sent;
    }
  }
  // Replies already received prove the host alive even when the time ran out.
  if (replies > 0) return total / replies;
  // An ended context takes precedence over the general message, so the caller can tell a timeout
  // or cancellation from silence.
  if (Error err = ctx.Err()) return err;
  return Error::New("no ICMP echo reply received");
}

ostrel::Result<nanoseconds> ExecuteFallbackProbe(const Context& ctx, const netx::IpAddr& addr, nanoseconds timeout,
                                                 std::shared_ptr<const netx::Policy> policy) {
  const netx::SafeDialer dialer(std::move(policy), timeout.count() > 0 ? timeout : std::chrono::seconds(10));
  Error last;
  for (const uint16_t port : {443, 80}) {
    // Restarted for each port, so a slow failure on 443 is not counted in the connect time of 80.
    Stopwatch sw;
    auto conn = dialer.DialAddr(ctx, "tcp", addr.Unmap(), port);
    if (conn.ok()) return sw.Elapsed();
    // Port 80 overwrites the error of 443, so only the last failure is reported.
    last = conn.error();
  }
  return Error::Wrap("probe fallback failed", last);
}

ostrel::Result<nanoseconds> ProbePing(const Context& ctx, const netx::IpAddr& addr, nanoseconds timeout, int packets,
                                      std::shared_ptr<const netx::Policy> policy) {
  // With 3 s to spend the echoes get 1.5 s in total. The fallback below runs under the original
  // ctx, not the halved one.
  const auto echo_budget = ctx.Bound(timeout) / 2;
  auto rtt = ExecuteICMPEcho(ctx.WithTimeout(echo_budget), addr, timeout, packets);
  if (rtt.ok()) return rtt;
  return ExecuteFallbackProbe(ctx, addr, timeout, std::move(policy));
}

ICMPChecker::ICMPChecker(std::shared_ptr<const netx::Policy> policy,
                         std::shared_ptr<netx::HostConcurrencyLimiter> limiter)
    : policy_(Required(std::move(policy), "outbound policy")),
      limiter_(Required(std::move(limiter), "host probe limiter")) {}

// The NotAttempted results stay down even for an upside-down target; only a Verdict can be
// inverted. A bad config or a blocked address therefore never counts as up.
Result ICMPChecker::Check(const Context& ctx, const Target& target) const {
  using netx::SanitizeDiagnostic;
  const nanoseconds none{0};
  ICMPConfig cfg;
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(none, SanitizeDiagnostic(fmt::format("invalid ICMP config: {}", err.Text())));
  if (cfg.hostname.empty()) return NotAttempted(none, "hostname is required");

  // The slot is held in a local until Check returns, so it spans name resolution as well as the
  // probe.
  auto slot = AcquireProbeSlot(*limiter_, ctx, cfg.hostname, TimeoutOr(target, std::chrono::seconds(5)));
  if (!slot.ok()) return NotAttempted(none, SanitizeDiagnostic(slot.error().Text()));

  netx::IpAddr addr;
  if (auto literal = netx::IpAddr::Parse(cfg.hostname)) {
    if (Error err = policy_->ValidateIP(literal->Bytes()))
      return NotAttempted(none, SanitizeDiagnostic(fmt::format("target blocked: {}", err.Text())));
    addr = *literal;
  } else {
    auto resolved = netx::LookupHost(ctx, cfg.hostname, policy_->GetResolverOptions());
    if (!resolved.ok())
      return NotAttempted(none, SanitizeDiagnostic(fmt::format("resolving {} failed: {}", Quote(cfg.hostname),
                                                               resolved.error().Text())));
    for (const netx::IpAddr& ip : *resolved) {
      // An empty error means the address is permitted. The first such address is probed and the
      // rest are not tried.
      if (!policy_->ValidateIP(ip.Bytes())) {
        addr = ip;
        break;
      }
    }
    // addr is still in its default, invalid state when the loop found nothing.
    if (!addr.Valid()) return NotAttempted(none, "all resolved target addresses are blocked by policy");
  }

  // Clamped while still 64 bits wide, since narrowing first could turn a huge count into an
  // arbitrary int. 0 becomes 1 and 9 becomes 5.
  const int packets = static_cast<int>(std::clamp<int64_t>(cfg.packets, 1, kMaxPackets));
  const auto timeout = TimeoutOr(target, std::chrono::seconds(5));
  auto rtt = ProbePing(ctx, addr, timeout, packets, policy_);
  if (!rtt.ok())
    return Verdict(target, false, none, SanitizeDiagnostic(fmt::format("ping failed: {}", rtt.error().Text())));
  return Verdict(target, true, *rtt, "");
}

std::shared_ptr<Checker> MakeICMPChecker(const CheckerDeps& deps) {
  return std::make_shared<ICMPChecker>(deps.policy, deps.limiter);
}

}  // namespace ostrel::checkers
