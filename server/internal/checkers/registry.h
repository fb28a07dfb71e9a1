// The map from monitor type name to its checker.
//
// Built once at start-up over the outbound policy, then shared by the
// scheduler, the API and the device endpoints. Get may run on any number of
// tasks at once; Register is meant for building only (it is locked anyway).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/netx/limiter.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

class GroupChecker;
class PushChecker;

// "unknown checker type"; Get's error wraps it as "unknown checker type: <name>".
const Error& ErrUnknownCheckerType();

// What a checker may be built with; handed to every factory of the table in
// registry.cc.
struct CheckerDeps {
  std::string_view type;  // the type name being registered
  std::shared_ptr<const netx::Policy> policy;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter;  // shared by all checkers
};

class Registry {
 public:
  static constexpr int kMaxProbesPerHost = 4;

  // policy is required. Registers nothing.
  explicit Registry(std::shared_ptr<const netx::Policy> policy);

  // Stores c under name, replacing an earlier checker. "push" and "group"
  // go through RegisterPush and RegisterGroup instead.
  void Register(std::string name, std::shared_ptr<Checker> c);
  // Store the checker under "push" or "group" and keep it by type too, for
  // the components that feed it (the push endpoint; the result recording).
  void RegisterPush(std::shared_ptr<PushChecker> c);
  void RegisterGroup(std::shared_ptr<GroupChecker> c);
  // The checker of a type name, or ErrUnknownCheckerType.
  ostrel::Result<std::shared_ptr<Checker>> Get(std::string_view name) const;
  std::vector<std::string> Names() const;
  // The checkers given to RegisterPush and RegisterGroup; null before that.
  std::shared_ptr<PushChecker> Push() const;
  std::shared_ptr<GroupChecker> Group() const;

  const std::shared_ptr<const netx::Policy>& GetPolicy() const { return policy_; }
  const std::shared_ptr<netx::HostConcurrencyLimiter>& Limiter() const { return limiter_; }

 private:
  const std::shared_ptr<const netx::Policy> policy_;
  const std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Checker>, std::less<>> checkers_;  // guarded by mu_
  std::shared_ptr<PushChecker> push_;                                      // guarded by mu_
  std::shared_ptr<GroupChecker> group_;                                    // guarded by mu_
};

// The registry with the checkers of all 21 monitor type names.
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<const netx::Policy> policy);

// The stand-in for a type whose probe is not built: every check reports
// "<type> checks are not implemented yet" with both flags false.
std::shared_ptr<Checker> NotImplementedChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
