// A monitor's secret envelope (the "secrets_ct" column of "monitors"): the
// credentials of a device monitor, sealed for the monitor's own row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "server/internal/secret/box.h"

namespace ostrel::secret {

// The plaintext of a monitor's stored envelope; "" for a blank one. Fails
// when there is no box or the envelope does not open for this monitor: the
// caller must then not go on without the secret, and never use the stored
// text in its place.
Result<std::string> OpenMonitorSecrets(const Box* box, int64_t monitor_id, std::string_view stored);

// The envelope to store for a monitor's secret plaintext.
Result<std::string> SealMonitorSecrets(const Box& box, int64_t monitor_id, std::string_view plaintext);

}  // namespace ostrel::secret
