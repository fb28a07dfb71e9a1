// The "grpc", "mqtt", "radius" and "game" checkers: a connect to the
// protocol's port, nothing more.
//
// On a UDP network a connect only picks a route, so such a check succeeds
// whenever the host resolves to a permitted address: it cannot see a silent
// service.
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

struct ProtocolConfig {
  std::string hostname;
  int64_t port = 0;     // below 1: the type's default port
  std::string network;  // empty: the type's default network
};
Error FromJson(const json::Value& v, ProtocolConfig& out);

// Thread-safe.
class ProtocolChecker final : public Checker {
 public:
  // protocol: the type name, shown in diagnostics and details.
  ProtocolChecker(std::string protocol, int64_t default_port, std::string default_network,
                  std::shared_ptr<const netx::Policy> policy, std::shared_ptr<netx::HostConcurrencyLimiter> limiter);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  const std::string protocol_;
  const int64_t default_port_;
  const std::string default_network_;
  std::shared_ptr<const netx::Policy> policy_;
  std::shared_ptr<netx::HostConcurrencyLimiter> limiter_;
};

// For the registry: deps.type picks the defaults (grpc tcp 50051, mqtt tcp
// 1883, radius udp 1812, game udp 27015).
std::shared_ptr<Checker> MakeProtocolChecker(const CheckerDeps& deps);

}  // namespace ostrel::checkers
