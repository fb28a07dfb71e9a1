// Steps shared by the monitor handlers: the path identifier, the stored
// configuration's normal form, and the monitor as the API shows it with its
// credentials masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/json.h"
#include "core/pkg/types/config_mask.h"
#include "core/pkg/types/records.h"
#include "server/internal/httpd/message.h"
#include "server/internal/store/gen/models.h"

namespace ostrel::api::monitors {

// The "id" path parameter as a signed 64-bit decimal; nullopt when it is not one.
std::optional<int64_t> PathMonitorID(const httpd::Request& req);

// Standard padded base64 (line breaks ignored); nullopt when s is not that.
std::optional<std::string> DecodeBase64(std::string_view s);

// The configuration to store: a string holding JSON (or base64 of JSON)
// becomes that JSON; a missing, null or empty-object one is built from url,
// hostname and port when any is given.
json::Value NormaliseConfig(const json::Value& config, std::string_view url, std::string_view hostname, int32_t port);

// Whether a string or key anywhere in v holds a NUL character, which the
// database cannot store.
bool ContainsNul(const json::Value& v);

// The stored configuration text with every credential it holds masked.
using types::MaskConfig;

// The monitor as the API answers with it, credentials masked.
types::MonitorDTO ToMonitorDTO(const store::gen::Monitor& m);

}  // namespace ostrel::api::monitors
