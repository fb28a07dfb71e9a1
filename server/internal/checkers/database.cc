/*
 * Probes a database by opening a TCP connection, followed by a PING when the engine is Redis.
 * Check decodes the record, requires a host and port, takes a slot for the host, asks the policy,
 * dials and only then talks to the peer. Whatever stops it before the dial, or a refusal by the
 * policy during it, becomes NotAttempted, while a failure of the target goes through Verdict.
 */
#include "server/internal/checkers/database.h"

#include <fmt/format.h>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/dialer.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

using netx::SanitizeDiagnostic;

Error FromJson(const json::Value& v, DBConfig& out) {
  json::ObjectReader r(v, "DBConfig");
  r.Field("engine", out.engine)
      .Field("host", out.host)
      .Field("port", out.port)
      .Field("database", out.database)
      .Field("username", out.username)
      .Field("password", out.password)
      .Field("query", out.query);
  return r.Finish();
}

DatabaseChecker::DatabaseChecker(std::shared_ptr<const netx::Policy> policy,
                                 std::shared_ptr<netx::HostConcurrencyLimiter> limiter)
    : policy_(Required(std::move(policy), "outbound policy")),
      limiter_(Required(std::move(limiter), "host probe limiter")) {}

Result DatabaseChecker::Check(const Context& ctx, const Target& target) const {
  Stopwatch sw;
  DBConfig cfg;
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid DB config: {}", err.Text())));
  // A record without a port keeps the default 0, which is refused here like an explicit 0.
  if (cfg.host.empty() || !ValidPort(cfg.port))
    return NotAttempted(sw.Elapsed(), "host and valid port are required for database monitor");

  // The local lives until Check returns, so it spans both the dial and the Redis exchange.
  auto slot = AcquireProbeSlot(*limiter_, ctx, cfg.host, TimeoutOr(target, std::chrono::seconds(5)));
  if (!slot.ok()) return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(slot.error().Text()));
  sw = Stopwatch();  // the wait for a slot is ours, not the target's
  if (Error err = policy_->ValidateHost(ctx, cfg.host))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("database host blocked: {}", err.Text())));

  const auto timeout = TimeoutOr(target, std::chrono::seconds(5));
  const netx::SafeDialer dialer(policy_, timeout);
  auto conn = dialer.DialContext(ctx, "tcp", HostColonPort(cfg.host, cfg.port));
  // Read before the PING, so an up verdict reports the connect alone; the wrong-answer verdict
  // below reads the watch again.
  const auto duration = sw.Elapsed();
  if (!conn.ok()) {
    std::string diag = SanitizeDiagnostic(fmt::format("database connection failed: {}", conn.error().Text()));
    if (RefusedByPolicy(conn.error())) return NotAttempted(duration, std::move(diag));
    return Verdict(target, false, duration, std::move(diag));
  }

  if (ToLower(cfg.engine) == "redis") {
    // The exchange gets a full timeout of its own, so with 5 s the dial and the PING together can
    // take about 10 s.
    const Context io = ctx.WithTimeout(timeout);
    // Only the answer decides: a failed write shows up as a failed read,
    // and a server that says nothing or hangs up counts as alive.
    (void)conn->WriteAll(io, "PING\r\n");
    std::string buf(kMaxRedisAnswerBytes, '\0');
    const netx::ReadResult rr = conn->Read(io, buf);
    // Cuts the NUL filling off; when nothing was read, buf becomes empty and the target counts as
    // up.
    buf.resize(rr.n);
    if (!buf.empty() && !Contains(buf, "PONG") && !Contains(buf, "NOAUTH"))
      // The answer is the peer's bytes: the sanitiser makes them safe to store.
      return Verdict(target, false, sw.Elapsed(),
                     SanitizeDiagnostic(fmt::format("unexpected redis ping response: {}", buf)));
  }
  json::Value details = json::Value::object();
  details["engine"] = cfg.engine;
  details["port"] = cfg.port;
  return Verdict(target, true, duration, "", std::move(details));
}

std::shared_ptr<Checker> MakeDatabaseChecker(const CheckerDeps& deps) {
  return std::make_shared<DatabaseChecker>(deps.policy, deps.limiter);
}

}  // namespace ostrel::checkers
