// The "push" checker: judges a monitor by the latest check-in that an
// outside machine reported through the push endpoint.
//
// Check-ins live in memory only; after a restart every push monitor waits
// for its next one. RecordPush and Check are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"

namespace ostrel::checkers {

struct PushConfig {
  int64_t grace_period_s = 0;  // 0 or less: 60 seconds
};
Error FromJson(const json::Value& v, PushConfig& out);

struct PushHeartbeatRecord {
  // Ages come from the monotonic clock, so a wall-clock step cannot make a
  // fresh check-in look missed; the wall time is only shown.
  std::chrono::steady_clock::time_point received_at;
  Time received_wall;
  std::string status;
  std::string message;
};

class PushChecker final : public Checker {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  using WallNow = std::function<Time()>;

  // The clocks are injectable for tests.
  explicit PushChecker(
      SteadyNow steady_now = &std::chrono::steady_clock::now, WallNow wall_now = [] { return Time::Now(); });

  // Stores the check-in as of now, replacing the previous one. The push
  // endpoint passes "up" when the request names no status.
  void RecordPush(int64_t monitor_id, std::string status, std::string message);

  Result Check(const Context& ctx, const Target& target) const override;

 private:
  const SteadyNow steady_now_;
  const WallNow wall_now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, PushHeartbeatRecord> heartbeats_;  // guarded by mu_
};

}  // namespace ostrel::checkers
