/*
 * Builds the results that checks return and guards the call into a checker. RunCheck passes a
 * normal result through unchanged and turns an escaped exception into NotAttempted.
 */
#include "server/internal/checkers/checker.h"

#include <fmt/format.h>

#include <exception>

#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

Result NotAttempted(std::chrono::nanoseconds duration, std::string diagnostic) {
  Result r;
  r.duration = duration;
  r.diagnostic = std::move(diagnostic);
  return r;
}

Result Verdict(const Target& target, bool ok, std::chrono::nanoseconds duration, std::string diagnostic,
               json::Value details) {
  Result r;
  r.raw_success = ok;
  // Inequality flips the verdict when upside_down is set: a failed probe then counts as success, a
  // working one as failure.
  r.success = ok != target.upside_down;
  r.duration = duration;
  r.diagnostic = std::move(diagnostic);
  r.details = std::move(details);
  return r;
}

std::string InternalErrorDiagnostic(const std::exception& e) {
  return netx::SanitizeDiagnostic(fmt::format("internal checker error: {}", e.what()));
}

Result RunCheck(const Checker& c, const Context& ctx, const Target& target) {
  // Started outside the try block so that both handlers can still report the time spent before the
  // throw.
  Stopwatch sw;
  try {
    return c.Check(ctx, target);
  } catch (const std::exception& e) {
    return NotAttempted(sw.Elapsed(), InternalErrorDiagnostic(e));
  } catch (...) {
    return NotAttempted(sw.Elapsed(), "internal checker error");
  }
}

}  // namespace ostrel::checkers
