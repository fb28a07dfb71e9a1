// The "tcp" checker: connects, optionally writes a greeting, and optionally
// looks for a banner in the first piece the peer sends back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/limiter.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

struct TCPConfig {
  std::string hostname;
  int64_t port = 0;
  std::string send_data;        // written after connecting when not empty
  std::string expected_banner;  // must occur in the first read when not empty
};
Error FromJson(const json::Value& v, TCPConfig& out);

// Thread-safe; holds only shared, thread-safe parts.
class TCPChecker final : public Checker {
 public:
  static constexpr size_t kMaxBannerBytes = 4096;

  TCPChecker(std::shared_ptr<const netx::Policy> policy, std::shared_ptr<netx::HostConcurrencyLimiter> limiter);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  std::shared_ptr<const netx::Policy> policy_;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
};

std::shared_ptr<Checker> MakeTCPChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
