/*
 * Opens outbound connections only to addresses the policy accepts. DialContext splits the address,
 * resolves the host once, filters the results by family and policy, and tries the remaining ones
 * in order. Each attempt goes through DialAddr, which asks the policy again about the address in
 * the socket structure before a socket is created. The resulting Conn is non-blocking and already
 * connected.
 */
#include "server/internal/netx/dialer.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/netx/errors.h"
#include "server/internal/netx/resolver.h"

namespace ostrel::netx {

namespace {

constexpr int kKeepAliveSeconds = 30;

struct NetworkKind {
  bool ok = false;
  bool tcp = true;
  int family = AF_UNSPEC;  // AF_INET / AF_INET6 for the "4"/"6" variants
};

NetworkKind ParseNetwork(std::string_view n) {
  if (n == "tcp") return {true, true, AF_UNSPEC};
  if (n == "tcp4") return {true, true, AF_INET};
  if (n == "tcp6") return {true, true, AF_INET6};
  if (n == "udp") return {true, false, AF_UNSPEC};
  if (n == "udp4") return {true, false, AF_INET};
  if (n == "udp6") return {true, false, AF_INET6};
  return {};
}

bool FamilyFits(const NetworkKind& k, const IpAddr& ip) {
  if (k.family == AF_INET) return ip.Unmap().Is4();
  if (k.family == AF_INET6) return ip.Is6() && !ip.Is4In6();
  return true;
}

// Decimal 0..65535 only; service names are never looked up.
bool ParsePort(std::string_view text, uint16_t& port) {
  // Five digits at most keep v at or below 99999, so it cannot overflow; 70000 passes this test
  // and is refused by the range check below. Leading zeros are accepted, so 00443 is 443.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

void SetKeepAlive(int fd) {
  // The same 30 seconds serve as the idle time before the first probe and as the gap between
  // probes. The results are ignored, so a refused option does not fail the dial.
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

SafeDialer::SafeDialer(std::shared_ptr<const Policy> policy, std::chrono::nanoseconds timeout)
    : policy_(Required(std::move(policy), "outbound policy")), timeout_(timeout) {}

Result<Conn> SafeDialer::DialAddr(const Context& ctx, std::string_view network, const IpAddr& ip, uint16_t port) const {
  const NetworkKind kind = ParseNetwork(network);
  const std::string net(network);
  if (!kind.ok) return Error::New(fmt::format("dial {}: unknown network {}", net, net));
  const std::string where = JoinHostPort(ip.ToString(), std::to_string(port));
  auto fail = [&](std::string_view why) { return Error::New(fmt::format("dial {} {}: {}", net, where, why)); };

  sockaddr_storage ss;
  const socklen_t len = ToSockaddr(ip, port, ss);
  if (len == 0) return fail("invalid address");
  // Check the very bytes connect() will see, not the text they came from.
  auto target = IpAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  // ValidateIP returns an error for a refused address, so a true value here means blocked. The
  // cause is attached so that callers can test for ErrBlockedDestination with Is.
  if (!target || policy_->ValidateIP(target->Bytes()))
    return Error::WithCauses(fmt::format("dial {} {}: {}", net, where, ErrBlockedDestination().Text()),
                             {ErrBlockedDestination()});

  const int type = kind.tcp ? SOCK_STREAM : SOCK_DGRAM;
  const int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  // From here conn owns fd, and every early return below closes it.
  Conn conn(fd, kind.tcp ? "tcp" : "udp", *target, port);
  if (kind.tcp) SetKeepAlive(fd);

  if (Error err = ctx.Err()) return conn.Wait(ctx, POLLOUT, "dial");  // the context's own text
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return conn;
  // An interrupted connect goes on in the background just like one in progress, so both wait for
  // the socket to become writable.
  if (errno != EINPROGRESS && errno != EINTR) return fail("connect: " + ErrnoText(errno));

  // The limit covers this one attempt; a timeout of zero or less leaves only the context's own.
  const Context attempt = timeout_.count() > 0 ? ctx.WithTimeout(timeout_) : ctx;
  if (Error err = conn.Wait(attempt, POLLOUT, "dial")) return err;
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  // A failed connect makes the socket ready as well, so readiness alone proves nothing; SO_ERROR
  // holds the outcome, with 0 for connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
  if (so_error != 0) return fail("connect: " + ErrnoText(so_error));
  return conn;
}

Result<Conn> SafeDialer::DialContext(const Context& ctx, std::string_view network, std::string_view address) const {
  auto split = SplitHostPort(address);
  if (!split.ok()) return Error::Wrap(fmt::format("splitting address {}", Quote(address)), split.error());
  const auto& [host, port_text] = *split;
  uint16_t port = 0;
  if (!ParsePort(port_text, port))
    return Error::Wrap(fmt::format("splitting address {}", Quote(address)),
                       Error::New(fmt::format("address {}: invalid port", address)));
  // Checked before the lookup, so an unknown network name costs no DNS query.
  const NetworkKind kind = ParseNetwork(network);
  if (!kind.ok) return Error::New(fmt::format("dial {}: unknown network {}", network, network));

  auto resolved = LookupHost(ctx, host, policy_->GetResolverOptions());
  if (!resolved.ok()) return Error::Wrap(fmt::format("resolving {}", Quote(host)), resolved.error());
  if (resolved->empty()) return ErrHostnameResolution();

  std::vector<IpAddr> safe;
  // Tells two failures apart: no address of the wanted family at all, or some that the policy
  // refused.
  bool any_family = false;
  for (const IpAddr& ip : *resolved) {
    if (!FamilyFits(kind, ip)) continue;
    any_family = true;
    // One refused address does not fail the dial: if a host has two and one is blocked, the other
    // is still tried.
    if (!policy_->ValidateIP(ip.Bytes())) safe.push_back(ip);
  }
  if (!any_family)
    return Error::Wrap(fmt::format("failed to connect to safe addresses for {}", Quote(host)),
                       Error::New("no suitable address found"));
  if (safe.empty())
    return Error::WithCauses(
        fmt::format("{}: resolved addresses for {} blocked", ErrBlockedDestination().Text(), Quote(host)),
        {ErrBlockedDestination()});

  Error last;
  for (const IpAddr& ip : safe) {
    // Passes on the address already checked, not the host name, so no second lookup can bring a
    // different one. Attempts run one after another: with 3 silent addresses and a timeout of 5
    // seconds this takes up to 15 seconds, unless ctx ends first.
    auto conn = DialAddr(ctx, network, ip, port);
    if (conn.ok()) return conn;
    last = conn.error();
    // Once the context has ended, further attempts would fail at once and replace the error worth
    // reporting.
    if (ctx.Done()) break;
  }
  return Error::Wrap(fmt::format("failed to connect to safe addresses for {}", Quote(host)), last);
}

}  // namespace ostrel::netx
