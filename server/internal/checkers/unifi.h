// The "unifi" checker: reads one device managed by a UniFi Network
// controller, from the controller's device statistics over HTTPS (after a
// login, or with an API key) or directly from the device over SNMP; and the
// restart command the device endpoints send through the controller.
//
// As for MikroTik, every failure reports success false whatever the
// upside-down flag says; only a successful read honours it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/types/device_config.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/http_client.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers {

// Thread-safe; each check builds its own client and cookie store.
class UnifiChecker final : public Checker {
 public:
  explicit UnifiChecker(std::shared_ptr<const netx::Policy> policy);
  Result Check(const Context& ctx, const Target& target) const override;

 private:
  Result ReadController(const Context& ctx, const Target& target, const types::UnifiConfig& cfg) const;
  Result ReadSnmp(const Context& ctx, const Target& target, const types::UnifiConfig& cfg) const;

  std::shared_ptr<const netx::Policy> policy_;
};

std::shared_ptr<Checker> MakeUnifiChecker(const CheckerDeps& deps);

// Signs in at base (a controller address) on the login path of the flagged
// family first, then the other; the session cookie stays in client's store.
// Returns whether the UniFi OS family answered. Errors: "invalid
// credentials (HTTP %d)" at once for 401/403, else the last of "login
// endpoint %s returned HTTP %d" or the transport failure.
ostrel::Result<bool> UnifiLogin(const Context& ctx, netx::HTTPClient& client, const std::string& base,
                                std::string_view username, std::string_view password, bool is_unifi_os);

// Asks the controller to restart the configured device. Errors:
// "authentication failed: %w", "creating reboot request: %w", "sending
// reboot command: %w", "reboot command returned HTTP %d %s".
Error RebootUnifi(const Context& ctx, std::shared_ptr<const netx::Policy> policy, std::string_view password,
                  std::string_view api_key, const types::UnifiConfig& cfg);

}  // namespace ostrel::checkers
