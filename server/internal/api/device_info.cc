/*
 * Probes a device live and turns the checker's loosely typed details into a fixed telemetry
 * answer. The handler validates the id, the monitor and its type, opens the stored credentials,
 * then runs the registered checker under the monitor's timeout. The helpers above it read one
 * detail each and tell a missing key (nullopt) from a value of the wrong kind (zero or empty
 * text).
 */
#include <cmath>
#include <limits>

#include "core/pkg/types/records.h"
#include "server/internal/api/devices_common.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"

namespace ostrel::api {

namespace {

constexpr std::chrono::seconds kDefaultDeviceTimeout{10};

std::string TextDetail(const json::Value& d, std::string_view key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key gives nullopt. With allow_fraction, 12.9 reads as 12; without it, any float reads
// as 0.
std::optional<int64_t> IntDetail(const json::Value& d, std::string_view key, bool allow_fraction) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    // Unsigned values beyond the int64_t range are clamped to its maximum instead of wrapping
    // negative.
    const uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (allow_fraction && it->is_number_float()) {
    const double f = std::trunc(it->get<double>());
    // Casting a double outside the int64_t range is undefined, so the bound sits just below the
    // limit of about 9.22e18.
    if (!std::isfinite(f) || std::fabs(f) >= 9.2e18) return 0;
    return static_cast<int64_t>(f);
  }
  return 0;  // another kind of value reads as zero
}

// Only a JSON float passes through: 7.5 stays 7.5, while an integer or text reads as 0.
std::optional<double> FractionDetail(const json::Value& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  return it->is_number_float() ? it->get<double>() : 0.0;
}

}  // namespace

httpd::Response DeviceActionsHandler::HandleGetDeviceInfo(httpd::Request& req) {
  auto id = monitors::PathMonitorID(req);
  if (!id) return JSONError(400, "invalid monitor ID");
  auto m = queries.GetMonitorByID(req.ctx, *id);
  if (!m.ok()) return JSONError(404, "monitor not found");
  if (!devices::IsDeviceType(m->type))
    return JSONError(400, "target monitor is not a network device (type: " + m->type + ")");
  auto checker = registry.Get(m->type);
  if (!checker.ok()) return JSONError(500, "checker not found: " + m->type);
  // A secret that does not open is never replaced by the stored text.
  auto secrets = DecryptSecrets(m->id, m->secrets_ct);
  if (!secrets.ok()) return JSONError(500, "failed to open stored device credentials");

  checkers::Target target;
  target.monitor_id = m->id;
  target.name = m->name;
  target.type = m->type;
  target.config = m->config;
  target.secrets = std::move(*secrets);
  // A stored timeout of zero or less falls back to ten seconds.
  target.timeout = m->timeout_s > 0 ? std::chrono::seconds(m->timeout_s) : kDefaultDeviceTimeout;
  target.tls_verify_disabled = m->tls_verify_disabled;
  target.upside_down = m->upside_down;
  const Context check_ctx = req.ctx.WithTimeout(target.timeout);
  const checkers::Result r = checkers::RunCheck(**checker, check_ctx, target);
  check_ctx.Cancel();
  // Tests raw_success because upside_down inverts only the verdict; a device that answered still
  // has telemetry.
  if (!r.raw_success) return JSONError(502, "device probe failed: " + r.diagnostic);

  // Details that are not an object become an empty one, so the lookups below find nothing. The
  // reference keeps the temporary alive.
  const json::Value& d = r.details.is_object() ? r.details : json::Value::object();
  types::DeviceTelemetryDTO t;
  t.monitor_id = m->id;
  t.device_type = m->type;
  t.model = TextDetail(d, "model");
  t.firmware_version = TextDetail(d, "version");
  t.uptime_seconds = IntDetail(d, "uptime_seconds", true).value_or(0);
  t.cpu_load_percent = FractionDetail(d, "cpu_load_percent").value_or(0);
  t.memory_total_bytes = IntDetail(d, "memory_total_bytes", false).value_or(0);
  t.memory_used_bytes = IntDetail(d, "memory_used_bytes", false).value_or(0);
  t.memory_free_bytes = IntDetail(d, "memory_free_bytes", false).value_or(0);
  // Temperature and client count stay optional, so "not reported" differs from zero; the numbers
  // above default to 0.
  t.temperature_c = FractionDetail(d, "temperature_c");
  t.connected_clients = IntDetail(d, "connected_clients", false);
  t.last_polled_at = Time::Now().Local();
  return EncodeJSON(200, t);
}

}  // namespace ostrel::api
