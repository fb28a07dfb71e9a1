/*
 * Computes a group monitor's result from an in-memory table of child health, with no network
 * traffic of its own. ChildStates is the shared state: Set, Remove and Seed change it under an
 * exclusive lock, Get and CountUp read it under a shared one. GroupChecker::Check decodes the
 * configured ids, takes one count from CountUp, applies the strategy to it and hands the outcome
 * to Verdict, except for an empty group, which it answers itself.
 */
#include "server/internal/checkers/group.h"

#include <fmt/format.h>

#include <mutex>

#include "server/internal/checkers/config.h"

namespace ostrel::checkers {

Error FromJson(const json::Value& v, GroupConfig& out) {
  json::ObjectReader r(v, "GroupConfig");
  r.Field("child_monitor_ids", out.child_monitor_ids).Field("strategy", out.strategy);
  return r.Finish();
}

void ChildStates::Set(int64_t monitor_id, std::string health) {
  std::unique_lock lock(mu_);
  health_[monitor_id] = std::move(health);
}

void ChildStates::Remove(int64_t monitor_id) {
  std::unique_lock lock(mu_);
  health_.erase(monitor_id);
}

void ChildStates::Seed(std::span<const std::pair<int64_t, std::string>> healths) {
  // The new map is built before the lock is taken, so readers wait only for the move. An id listed
  // twice keeps a single entry.
  std::unordered_map<int64_t, std::string> fresh(healths.begin(), healths.end());
  std::unique_lock lock(mu_);
  health_ = std::move(fresh);
}

std::optional<std::string> ChildStates::Get(int64_t monitor_id) const {
  std::shared_lock lock(mu_);
  auto it = health_.find(monitor_id);
  if (it == health_.end()) return std::nullopt;
  return it->second;
}

size_t ChildStates::CountUp(std::span<const int64_t> ids) const {
  std::shared_lock lock(mu_);
  size_t up = 0;
  for (int64_t id : ids) {
    auto it = health_.find(id);
    if (it != health_.end() && it->second == "up") ++up;
  }
  return up;
}

Result GroupChecker::Check(const Context& /*ctx*/, const Target& target) const {
  Stopwatch sw;
  GroupConfig cfg;
  (void)UnmarshalConfig(target.config, cfg);  // a bad configuration means what was decoded
  const std::string strategy = cfg.strategy.empty() ? "all_up" : cfg.strategy;

  const size_t total = cfg.child_monitor_ids.size();
  const size_t up = states_->CountUp(cfg.child_monitor_ids);
  // Cannot underflow: CountUp looks at each listed id once, so up is at most total.
  const size_t down = total - up;
  const auto duration = sw.Elapsed();

  // Nothing to watch is not an outage, whichever way the monitor is turned.
  if (total == 0) {
    // Built by hand instead of through Verdict, so an upside-down monitor is not turned into a
    // failure here. details stays null.
    Result r;
    r.success = r.raw_success = true;
    r.duration = duration;
    r.diagnostic = "empty group (operational)";
    return r;
  }

  bool ok;
  if (strategy == "any_up") {
    ok = up > 0;
  } else if (strategy == "quorum") {
    // Integer division makes this a strict majority: 2 of 3 passes (2 > 1), 2 of 4 does not (2 > 2
    // is false).
    ok = up > total / 2;
  } else {
    ok = down == 0;  // "all_up" and any unknown word
  }
  json::Value details = json::Value::object();
  details["total_children"] = total;
  details["up_count"] = up;
  details["down_count"] = down;
  details["strategy"] = strategy;
  std::string diag;
  if (!ok) diag = fmt::format("group check failed ({}): {}/{} children down", strategy, down, total);
  return Verdict(target, ok, duration, std::move(diag), std::move(details));
}

}  // namespace ostrel::checkers
