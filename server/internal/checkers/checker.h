// What every probe takes and gives: Target in, Result out.
//
// A checker never fails with an error and never throws: every outcome,
// including a configuration it cannot use, is a Result. Checkers are shared
// by all worker tasks, so Check must be safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/json.h"

namespace ostrel::checkers {

struct Target {
  int64_t monitor_id = 0;
  std::string name;                     // not read by checkers
  std::string type;                     // not read by checkers: the registry already chose one
  std::string config;                   // the monitor's config column, raw JSON bytes
  std::string secrets;                  // decrypted secret text; only device checkers read it
  std::chrono::nanoseconds timeout{0};  // below 1ns: the checker's own default
  bool tls_verify_disabled = false;
  bool upside_down = false;
};

// Note: inside ostrel::checkers this name hides the runtime's Result<T>;
// write ostrel::Result<T> there.
struct Result {
  bool success = false;      // the verdict after the upside-down rule
  bool raw_success = false;  // the probe's own verdict
  std::chrono::nanoseconds duration{0};
  std::string diagnostic;  // why it failed, or a note; empty on a plain success
  json::Value details;     // an object of facts, or null when the checker has none
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result Check(const Context& ctx, const Target& target) const = 0;
};

// --- the verdict rule --------------------------------------------------------

// A check that could not be attempted (unusable configuration, missing
// setting, refusal by the host limiter or the network policy before any
// traffic, no client): both flags false whatever upside_down says.
Result NotAttempted(std::chrono::nanoseconds duration, std::string diagnostic);

// An attempted probe: raw_success = ok, success = ok unless upside_down.
Result Verdict(const Target& target, bool ok, std::chrono::nanoseconds duration, std::string diagnostic,
               json::Value details = nullptr);

// The diagnostic of an exception that escaped a check: "internal checker
// error: " and its sanitised text.
std::string InternalErrorDiagnostic(const std::exception& e);

// probe(), or, should it throw, a not-attempted result of no duration that
// names the exception.
template <typename Probe>
Result CatchProbeException(const Probe& probe) {
  try {
    return probe();
  } catch (const std::exception& e) {
    return NotAttempted(std::chrono::nanoseconds(0), InternalErrorDiagnostic(e));
  }
}

// Runs c.Check, turning an escaped exception into a not-attempted result, so
// a faulty checker can never take a worker down.
Result RunCheck(const Checker& c, const Context& ctx, const Target& target);

// Measures a probe from its start.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds Elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ostrel::checkers
