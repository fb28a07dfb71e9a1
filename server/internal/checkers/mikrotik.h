// The "mikrotik" checker: reads a RouterOS device's telemetry over its REST
// interface or, in SNMP mode, over SNMP; and the REST reboot the device
// endpoints send.
//
// Unlike other probes, every failure reports success false whatever the
// upside-down flag says; only a successful read honours it.
#pragma once

#include <memory>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/types/device_config.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

// Thread-safe; each check builds its own clients.
class MikrotikChecker final : public Checker {
 public:
  explicit MikrotikChecker(std::shared_ptr<const netx::Policy> policy);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  Result ReadRest(const Context& ctx, const Target& target, const types::MikrotikConfig& cfg) const;
  Result ReadSnmp(const Context& ctx, const Target& target, const types::MikrotikConfig& cfg) const;

  std::shared_ptr<const netx::Policy> policy_;
};

std::shared_ptr<Checker> MakeMikrotikChecker(const CheckerDeps& deps);

// Asks the device to restart (POST /rest/system/reboot). The device closing
// the connection after the whole request went out counts as success.
// Errors: "creating reboot request: %w", "reboot request error: %w",
// "reboot authorization denied (HTTP %d)", "reboot returned HTTP %d".
// SNMP mode is the caller's to refuse.
Error RebootMikrotik(const Context& ctx, std::shared_ptr<const netx::Policy> policy, std::string_view password,
                     std::string_view api_token, const types::MikrotikConfig& cfg);

}  // namespace ostrel::checkers
