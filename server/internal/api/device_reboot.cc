#include <fmt/format.h>

#include "core/pkg/types/device_config.h"
#include "core/pkg/types/records.h"
#include "server/internal/api/devices_common.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/auth/principal.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/device_common.h"
#include "server/internal/checkers/mikrotik.h"
#include "server/internal/checkers/unifi.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::api {

namespace {

constexpr std::chrono::seconds kRebootDeadline{15};
constexpr char kAction[] = "device:reboot";

// Gives the reboot slot back on every way out but a successful reboot.
class RebootSlot {
 public:
  RebootSlot(DeviceActionsHandler& h, int64_t id) : h_(h), id_(id) {}
  ~RebootSlot() {
    if (!done_) h_.ReleaseReboot(id_);
  }
  void Succeeded() {
    done_ = true;
    h_.FinishReboot(id_);
  }

 private:
  DeviceActionsHandler& h_;
  int64_t id_;
  bool done_ = false;
};

// The device's settings as the reboot reads them; a configuration that does
// not decode leaves every field empty.
template <typename Config>
Config DeviceConfig(const store::gen::Monitor& m) {
  Config cfg;
  if (checkers::UnmarshalConfig(m.config, cfg)) cfg = Config{};
  cfg.tls_verify_disabled = cfg.tls_verify_disabled || m.tls_verify_disabled;
  return cfg;
}

}  // namespace

httpd::Response DeviceActionsHandler::HandleDeviceReboot(httpd::Request& req) {
  auto id = monitors::PathMonitorID(req);
  if (!id) return JSONError(400, "invalid monitor ID");
  if (auto left = ReserveReboot(*id)) {
    return JSONError(
        429, fmt::format("reboot cooldown active; please wait {} seconds before attempting another reboot", *left));
  }
  RebootSlot slot(*this, *id);

  types::DeviceActionRequest body;
  (void)DecodeLenient(req, body);  // the reason is optional, and a bad body only loses it

  auto m = queries.GetMonitorByID(req.ctx, *id);
  if (!m.ok()) return JSONError(404, "monitor not found");
  if (!devices::IsDeviceType(m->type))
    return JSONError(400, "target monitor is not a rebootable device (type: " + m->type + ")");
  // A secret that does not open is never replaced by the stored text.
  auto secrets = DecryptSecrets(m->id, m->secrets_ct);
  if (!secrets.ok()) return JSONError(500, "failed to open stored device credentials");
  const checkers::RouterCredentials creds = checkers::ExtractRouterCredentials(*secrets, m->config);

  auth::AuditEntry audit;
  if (const auth::Principal* who = auth::PrincipalFromRequest(req)) {
    if (who->user_id >= 1) audit.actor_user_id = who->user_id;
    audit.actor_label = who->username;
  }
  if (audit.actor_label.empty()) audit.actor_label = "system";
  audit.action = kAction;
  audit.object_type = "monitor";
  audit.object_id = std::to_string(m->id);
  audit.address = auth::ForwardedAddress(req, trusted_proxies);
  auto record = [&](std::string_view outcome, std::string_view sentence) {
    audit.outcome = std::string(outcome);
    audit.detail = auth::AuditSentence(sentence);
    (void)auth_service.AppendAuditLog(req.ctx, audit);  // a failed append does not stop the action
  };

  const Context ctx = req.ctx.WithTimeout(kRebootDeadline);
  const auto mikrotik = m->type == "mikrotik" ? DeviceConfig<types::MikrotikConfig>(*m) : types::MikrotikConfig{};
  const auto unifi = m->type == "unifi" ? DeviceConfig<types::UnifiConfig>(*m) : types::UnifiConfig{};
  const std::string& mode = m->type == "mikrotik" ? mikrotik.monitoring_mode : unifi.monitoring_mode;
  if (checkers::IsSnmpMode(mode)) {
    record(auth::kOutcomeDenied, "Device reboot rejected: SNMP monitoring operates in read-only mode");
    return JSONError(400,
                     "Device reboot requires REST API authentication. SNMP monitoring operates in read-only mode.");
  }

  const std::shared_ptr<const netx::Policy>& policy = registry.GetPolicy();
  const Error err = m->type == "mikrotik"
                        ? checkers::RebootMikrotik(ctx, policy, creds.password, creds.api_token, mikrotik)
                        : checkers::RebootUnifi(ctx, policy, creds.password, creds.api_token, unifi);
  ctx.Cancel();
  std::string sentence = fmt::format("device reboot executed for monitor {} ({}, type: {})", m->id, m->name, m->type);
  if (!body.reason.empty()) sentence += " - Reason: " + body.reason;
  if (err) sentence += " - Error: " + err.Text();
  record(err ? auth::kOutcomeError : auth::kOutcomeSuccess, sentence);
  if (err) return JSONError(502, "reboot failed: " + netx::SanitizeDiagnostic(err.Text()));

  slot.Succeeded();
  types::DeviceActionResponse out;
  out.success = true;
  out.action = "reboot";
  out.message = fmt::format("Device reboot command successfully dispatched to {}", m->name);
  out.executed_at = Time::Now().Local();
  return EncodeJSON(200, out);
}

}  // namespace ostrel::api
