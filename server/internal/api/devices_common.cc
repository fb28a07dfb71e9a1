// Steps shared by the device handlers: opening a monitor's secret envelope
// and the reboot cool-downs.
#include "server/internal/api/devices_common.h"

#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/checkers/device_common.h"
#include "server/internal/secret/monitor_secrets.h"

namespace ostrel::api {

namespace devices {

// Credentials are read from an encoded copy before the loop erases their keys; the other order
// would return them empty. A config that is not an object is left as it is.
types::RouterSecretPayload TakeCredentials(json::Value& config) {
  if (!config.is_object()) return {};
  auto text = json::Encode(config);
  const checkers::RouterCredentials creds =
      text.ok() ? checkers::ExtractRouterCredentials("", *text) : checkers::RouterCredentials{};
  for (auto it = config.begin(); it != config.end();) {
    const std::string& key = it.key();
    if (EqualFold(key, "password") || EqualFold(key, "api_token") || EqualFold(key, "token")) {
      // erase returns the entry after the removed one, so advancing again here would skip a key.
      it = config.erase(it);
    } else {
      ++it;
    }
  }
  return {creds.password, creds.api_token};
}

}  // namespace devices

ostrel::Result<std::string> DeviceActionsHandler::DecryptSecrets(int64_t monitor_id,
                                                                 const std::optional<std::string>& stored) const {
  // An absent envelope and an empty one take the same path.
  return secret::OpenMonitorSecrets(&box, monitor_id, stored.value_or(""));
}

std::optional<int64_t> DeviceActionsHandler::ReserveReboot(int64_t monitor_id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(cooldown_mu);
  auto it = reboot_cooldowns.find(monitor_id);
  if (it != reboot_cooldowns.end()) {
    const auto elapsed = now - it->second.at;
    // The wait is cut to whole seconds: 100.4 s after the last start, 199.6 s remain and 199 is
    // returned.
    if (elapsed < kRebootCooldown)
      return std::chrono::duration_cast<std::chrono::seconds>(kRebootCooldown - elapsed).count();
  }
  CooldownEntry e{now, true, std::nullopt};
  // Read before the entry is overwritten, since a failed attempt must restore this time and not
  // its own.
  if (it != reboot_cooldowns.end()) e.previous = it->second.at;
  reboot_cooldowns[monitor_id] = e;
  return std::nullopt;
}

void DeviceActionsHandler::ReleaseReboot(int64_t monitor_id) {
  std::lock_guard lock(cooldown_mu);
  auto it = reboot_cooldowns.find(monitor_id);
  if (it == reboot_cooldowns.end() || !it->second.running) return;
  // The restored time was already at least 300 s old when the slot was taken, so it does not block
  // a retry.
  if (it->second.previous) {
    it->second = CooldownEntry{*it->second.previous, false, std::nullopt};
  } else {
    reboot_cooldowns.erase(it);
  }
}

void DeviceActionsHandler::FinishReboot(int64_t monitor_id) {
  std::lock_guard lock(cooldown_mu);
  // A reboot reserved at 0 s that finishes at 12 s blocks new ones until 312 s.
  reboot_cooldowns[monitor_id] = CooldownEntry{std::chrono::steady_clock::now(), false, std::nullopt};
}

}  // namespace ostrel::api
