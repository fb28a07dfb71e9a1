/*
 * Probes a TCP port in stages: read the configuration, wait for a host slot, dial under the
 * outbound policy, then optionally write and look for a banner. Faults on our side (bad settings,
 * no slot, a policy refusal) end in NotAttempted, which upside_down cannot turn into success.
 * Faults of the target end in a Verdict, which it can.
 */
#include "server/internal/checkers/tcp.h"

#include <fmt/format.h>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/dialer.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

using netx::SanitizeDiagnostic;

Error FromJson(const json::Value& v, TCPConfig& out) {
  json::ObjectReader r(v, "TCPConfig");
  r.Field("hostname", out.hostname)
      .Field("port", out.port)
      .Field("send_data", out.send_data)
      .Field("expected_banner", out.expected_banner);
  return r.Finish();
}

TCPChecker::TCPChecker(std::shared_ptr<const netx::Policy> policy,
                       std::shared_ptr<netx::HostConcurrencyLimiter> limiter)
    : policy_(Required(std::move(policy), "outbound policy")),
      limiter_(Required(std::move(limiter), "host probe limiter")) {}

Result TCPChecker::Check(const Context& ctx, const Target& target) const {
  Stopwatch sw;
  TCPConfig cfg;
  // Unlike the push checker, which falls back to defaults, an unreadable configuration ends the
  // check: without a host and port there is nothing to probe.
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid TCP config: {}", err.Text())));
  // Ports above 65535 are as unusable as missing ones: a configuration
  // fault, not an outage of the target.
  if (cfg.hostname.empty() || !ValidPort(cfg.port))
    return NotAttempted(sw.Elapsed(), "hostname and valid port are required");

  // The slot stays in scope until Check returns, so it also spans the write and the read.
  auto slot = AcquireProbeSlot(*limiter_, ctx, cfg.hostname, TimeoutOr(target, std::chrono::seconds(10)));
  if (!slot.ok()) return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(slot.error().Text()));
  sw = Stopwatch();  // the wait for a slot is ours, not the target's

  const auto timeout = TimeoutOr(target, std::chrono::seconds(10));
  const netx::SafeDialer dialer(policy_, timeout);
  auto conn = dialer.DialContext(ctx, "tcp", HostColonPort(cfg.hostname, cfg.port));
  // Fixed before any write or read, so a success reports the connect time alone; later failures
  // report the time elapsed up to them.
  const auto duration = sw.Elapsed();
  if (!conn.ok()) {
    std::string diag = SanitizeDiagnostic(conn.error().Text());
    // A refusal by policy says nothing about the target, so it must not count as down or, upside
    // down, as up.
    if (RefusedByPolicy(conn.error())) return NotAttempted(duration, std::move(diag));
    return Verdict(target, false, duration, std::move(diag));
  }

  // Writing and reading share one fresh time-out, apart from the dial's. With 10 s each, a slow
  // peer can hold the check for about 20 s after the slot is obtained.
  const Context io = ctx.WithTimeout(timeout);
  if (!cfg.send_data.empty()) {
    if (Error err = conn->WriteAll(io, cfg.send_data))
      return Verdict(target, false, sw.Elapsed(),
                     SanitizeDiagnostic(fmt::format("failed writing to port: {}", err.Text())));
  }
  if (!cfg.expected_banner.empty()) {
    // One read only: a banner split over two segments is judged on the first.
    std::string buf(kMaxBannerBytes, '\0');
    const netx::ReadResult rr = conn->Read(io, buf);
    // An error that comes with some bytes is passed over, and those bytes are still searched.
    if (rr.n == 0 && rr.err)
      return Verdict(target, false, sw.Elapsed(),
                     SanitizeDiagnostic(fmt::format("failed reading banner: {}", rr.err.Text())));
    // Cuts off the unused zero bytes, so the search covers nothing but what the peer sent.
    buf.resize(rr.n);
    if (buf.find(cfg.expected_banner) == std::string::npos)
      return Verdict(target, false, sw.Elapsed(),
                     fmt::format("expected banner {} not found", Quote(cfg.expected_banner)));
  }
  json::Value details = json::Value::object();
  details["port"] = cfg.port;
  // The details carry the port but not the hostname.
  return Verdict(target, true, duration, "", std::move(details));
}

std::shared_ptr<Checker> MakeTCPChecker(const CheckerDeps& deps) {
  return std::make_shared<TCPChecker>(deps.policy, deps.limiter);
}

}  // namespace ostrel::checkers
