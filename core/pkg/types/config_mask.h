// Credentials inside a monitor's configuration JSON, replaced by eight
// asterisks wherever a monitor's settings are shown: by the server in every
// answer, by the client on its target line. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/pkg/runtime/json.h"

namespace ostrel::types {

inline constexpr char kCredentialMask[] = "********";

// Masks, in the members of object: credential members (password, token,
// secret, community, ... by name), credential headers under "headers", URL
// passwords in any text, and passwords in connection strings under names
// holding "dsn" or "connection". Empty texts stay empty; a non-object is
// left alone.
void MaskConfigCredentials(json::Value& object);

// The configuration text with its credentials masked; text that is not a
// JSON object is returned unchanged.
std::string MaskConfig(std::string_view config);

}  // namespace ostrel::types
