// Steps shared by the device handlers.
#pragma once

#include <string_view>

#include "core/pkg/runtime/json.h"
#include "core/pkg/types/device_config.h"

namespace ostrel::api::devices {

// The monitor types whose devices can be read and rebooted.
inline bool IsDeviceType(std::string_view type) { return type == "mikrotik" || type == "unifi"; }

// Takes a device's credentials out of its configuration object: every
// "password", "api_token" and "token" key (in any letter case) is removed,
// and the credentials the device checks would have read from them are
// returned, for the monitor's sealed envelope.
types::RouterSecretPayload TakeCredentials(json::Value& config);

}  // namespace ostrel::api::devices
