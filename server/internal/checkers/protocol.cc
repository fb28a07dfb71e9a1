/*
 * Checks a service by connecting to its port and closing at once, with no protocol data exchanged.
 * Check fills gaps in the config from the type's defaults, rejects an unusable host, network or
 * port, waits for one of the host's probe slots and only then dials through the policy. Problems
 * met before the dial, and a refusal by the policy, end in NotAttempted, which is not given the
 * target and so cannot apply its upside-down flag; other outcomes go through Verdict.
 */
#include "server/internal/checkers/protocol.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/dialer.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

namespace {

// The network comes from the user, so only plain TCP and UDP may be chosen.
bool KnownNetwork(std::string_view n) {
  // The match is exact and case-sensitive: "TCP" is refused. An empty name would be too, so Check
  // puts in the default first.
  constexpr std::array<std::string_view, 6> kNetworks = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  for (std::string_view k : kNetworks)
    if (n == k) return true;
  return false;
}

struct Defaults {
  std::string_view type;
  int64_t port;
  std::string_view network;
};

constexpr Defaults kDefaults[] = {
    {"grpc", 50051, "tcp"},
    {"mqtt", 1883, "tcp"},
    {"radius", 1812, "udp"},
    {"game", 27015, "udp"},
};

}  // namespace

Error FromJson(const json::Value& v, ProtocolConfig& out) {
  json::ObjectReader r(v, "ProtocolConfig");
  r.Field("hostname", out.hostname).Field("port", out.port).Field("network", out.network);
  return r.Finish();
}

ProtocolChecker::ProtocolChecker(std::string protocol, int64_t default_port, std::string default_network,
                                 std::shared_ptr<const netx::Policy> policy,
                                 std::shared_ptr<netx::HostConcurrencyLimiter> limiter)
    : protocol_(std::move(protocol)),
      default_port_(default_port),
      default_network_(std::move(default_network)),
      policy_(Required(std::move(policy), "outbound policy")),
      limiter_(Required(std::move(limiter), "host probe limiter")) {}

Result ProtocolChecker::Check(const Context& ctx, const Target& target) const {
  Stopwatch sw;
  ProtocolConfig cfg;
  (void)UnmarshalConfig(target.config, cfg);  // what decoded before a fault is used
  if (cfg.hostname.empty()) return NotAttempted(sw.Elapsed(), "hostname is required");
  // Only values below 1 fall back: 0 or -1 becomes the default port, while 70000 is kept and
  // refused below.
  const int64_t port = cfg.port < 1 ? default_port_ : cfg.port;
  const std::string network = cfg.network.empty() ? default_network_ : cfg.network;
  if (!KnownNetwork(network))
    return NotAttempted(sw.Elapsed(), netx::SanitizeDiagnostic(fmt::format("{} probe failed: unknown network {}",
                                                                           protocol_, Quote(network))));
  if (port > 65535) return NotAttempted(sw.Elapsed(), fmt::format("{} probe failed: invalid port {}", protocol_, port));

  // The slot is a local, held through the dial and given back when Check returns.
  auto slot = AcquireProbeSlot(*limiter_, ctx, cfg.hostname, TimeoutOr(target, std::chrono::seconds(5)));
  if (!slot.ok()) return NotAttempted(sw.Elapsed(), netx::SanitizeDiagnostic(slot.error().Text()));
  sw = Stopwatch();  // the wait for a slot is ours, not the target's

  // The dial gets the full time-out again, whatever the wait used: with the 5-second fallback a
  // check can take about 10 seconds.
  const netx::SafeDialer dialer(policy_, TimeoutOr(target, std::chrono::seconds(5)));
  auto conn = dialer.DialContext(ctx, network, HostColonPort(cfg.hostname, port));
  // Read before the connection is closed and the details are built, so only the dial is timed.
  const auto duration = sw.Elapsed();
  if (!conn.ok()) {
    std::string diag = netx::SanitizeDiagnostic(fmt::format("{} probe failed: {}", protocol_, conn.error().Text()));
    if (RefusedByPolicy(conn.error())) return NotAttempted(duration, std::move(diag));
    return Verdict(target, false, duration, std::move(diag));
  }
  conn->Close();
  json::Value details = json::Value::object();
  details["protocol"] = protocol_;
  details["port"] = port;
  return Verdict(target, true, duration, "", std::move(details));
}

std::shared_ptr<Checker> MakeProtocolChecker(const CheckerDeps& deps) {
  for (const Defaults& d : kDefaults) {
    if (d.type == deps.type)
      return std::make_shared<ProtocolChecker>(std::string(d.type), d.port, std::string(d.network), deps.policy,
                                               deps.limiter);
  }
  return NotImplementedChecker(deps);
}

}  // namespace ostrel::checkers
