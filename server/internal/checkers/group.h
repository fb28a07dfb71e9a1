// The "group" checker: judges a monitor by the health of its child monitors
// under the strategy "all_up" (the default), "any_up" or "quorum".
//
// Children's health comes from ChildStates, which the result recording keeps
// current after every check and seeds from the stored monitor states at
// start. A child counts as up only while its health is "up"; a child the
// store does not know counts as down. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"

namespace ostrel::checkers {

struct GroupConfig {
  std::vector<int64_t> child_monitor_ids;
  std::string strategy;  // "all_up" when empty
};
Error FromJson(const json::Value& v, GroupConfig& out);

// The latest health ("unknown", "up", "pending", "down") of every monitor.
class ChildStates {
 public:
  void Set(int64_t monitor_id, std::string health);
  // For a deleted monitor: it then counts as down in every group.
  void Remove(int64_t monitor_id);
  // Replaces the whole table (start-up, from the stored monitor states).
  void Seed(std::span<const std::pair<int64_t, std::string>> healths);
  std::optional<std::string> Get(int64_t monitor_id) const;

  // How many of ids are up (duplicates count each time), under one lock.
  size_t CountUp(std::span<const int64_t> ids) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::string> health_;  // guarded by mu_
};

class GroupChecker final : public Checker {
 public:
  GroupChecker() : states_(std::make_shared<ChildStates>()) {}

  Result Check(const Context& ctx, const Target& target) const override;

  // The table this checker reads; the result recording writes it.
  const std::shared_ptr<ChildStates>& States() const { return states_; }

 private:
  const std::shared_ptr<ChildStates> states_;
};

}  // namespace ostrel::checkers
