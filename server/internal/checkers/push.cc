/*
 * Keeps the newest check-in per monitor in a map and turns it into a verdict when asked.
 * RecordPush stamps a record with both clocks and stores it under the exclusive lock; Check copies
 * it out under the shared lock and judges the copy unlocked. The tests run in a fixed order: no
 * record, too old, reported failure, then success.
 */
#include "server/internal/checkers/push.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>

#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"

namespace ostrel::checkers {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kDefaultWindow{60};

// Seconds as nanoseconds without overflowing for absurd settings.
nanoseconds SaturatingSeconds(int64_t s) {
  // Half the whole seconds that int64 nanoseconds can hold, 4611686018, so a setting of
  // 10000000000 is cut to that. Negative values are not clamped; Check passes positive ones.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 / 2;
  return seconds(s > kMax ? kMax : s);
}

}  // namespace

Error FromJson(const json::Value& v, PushConfig& out) {
  json::ObjectReader r(v, "PushConfig");
  r.Field("grace_period_s", out.grace_period_s);
  return r.Finish();
}

PushChecker::PushChecker(SteadyNow steady_now, WallNow wall_now)
    : steady_now_(std::move(steady_now)), wall_now_(std::move(wall_now)) {}

void PushChecker::RecordPush(int64_t monitor_id, std::string status, std::string message) {
  PushHeartbeatRecord rec{steady_now_(), wall_now_(), std::move(status), std::move(message)};
  std::unique_lock lock(mu_);
  heartbeats_[monitor_id] = std::move(rec);
}

Result PushChecker::Check(const Context& /*ctx*/, const Target& target) const {
  const auto start = steady_now_();
  PushConfig cfg;
  (void)UnmarshalConfig(target.config, cfg);  // a bad configuration means the defaults

  std::optional<PushHeartbeatRecord> rec;
  {
    std::shared_lock lock(mu_);
    // Copied, because a concurrent RecordPush may overwrite the entry once the lock is released.
    if (auto it = heartbeats_.find(target.monitor_id); it != heartbeats_.end()) rec = it->second;
  }
  // Read after the copy, so a check-in that landed since start cannot get a negative age.
  const auto now = steady_now_();
  const nanoseconds duration = now - start;
  if (!rec) return Verdict(target, false, duration, "waiting for initial push check-in");

  const nanoseconds age = now - rec->received_at;
  const nanoseconds grace = cfg.grace_period_s > 0 ? SaturatingSeconds(cfg.grace_period_s) : kDefaultWindow;
  const nanoseconds timeout = target.timeout.count() > 0 ? target.timeout : kDefaultWindow;
  // Tested by subtraction, since adding first could overflow; 30 s and 10 s give 40 s.
  const nanoseconds limit = timeout > nanoseconds::max() - grace ? nanoseconds::max() : grace + timeout;
  if (age > limit)
    return Verdict(target, false, duration,
                   fmt::format("missed push check-in: last received {} ago (limit {})", FormatDuration(age),
                               FormatDuration(limit)));

  // Exact, case-sensitive words. A stale "down" never gets here: it was reported as missed above.
  if (rec->status == "down" || rec->status == "fail") {
    return Verdict(
        target, false, duration,
        rec->message.empty() ? "push reported failure status" : fmt::format("push reported failure: {}", rec->message));
  }
  json::Value details = json::Value::object();
  details["last_pushed_at"] = rec->received_wall.Local().Rfc3339();
  details["message"] = rec->message;
  return Verdict(target, true, duration, "", std::move(details));
}

}  // namespace ostrel::checkers
