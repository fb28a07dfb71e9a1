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

// A device monitor as its reboot needs it: the row, the credentials from
// its envelope and the settings of its kind (the other kind's are empty).
struct RebootTarget {
  store::gen::Monitor monitor;
  checkers::RouterCredentials creds;
  types::MikrotikConfig mikrotik;
  types::UnifiConfig unifi;

  bool IsMikrotik() const { return monitor.type == "mikrotik"; }
  const std::string& MonitoringMode() const { return IsMikrotik() ? mikrotik.monitoring_mode : unifi.monitoring_mode; }
};

// Fills target with monitor id; the refusal when it is no device monitor or
// its credentials do not open.
std::optional<httpd::Response> LoadTarget(const DeviceActionsHandler& h, const Context& ctx, int64_t id,
                                          RebootTarget& target) {
  auto m = h.queries.GetMonitorByID(ctx, id);
  if (!m.ok()) return JSONError(404, "monitor not found");
  if (!devices::IsDeviceType(m->type))
    return JSONError(400, "target monitor is not a rebootable device (type: " + m->type + ")");
  // A secret that does not open is never replaced by the stored text.
  auto secrets = h.DecryptSecrets(m->id, m->secrets_ct);
  if (!secrets.ok()) return JSONError(500, "failed to open stored device credentials");
  target.creds = checkers::ExtractRouterCredentials(*secrets, m->config);
  if (m->type == "mikrotik") target.mikrotik = DeviceConfig<types::MikrotikConfig>(*m);
  if (m->type == "unifi") target.unifi = DeviceConfig<types::UnifiConfig>(*m);
  target.monitor = std::move(*m);
  return std::nullopt;
}

// The audit rows of one reboot request: who asked, from where, about which
// monitor. A failed append does not stop the action.
class RebootAudit {
 public:
  RebootAudit(auth::Service& service, const httpd::Request& req, const auth::TrustedProxies& proxies,
              const store::gen::Monitor& m)
      : service_(service), ctx_(req.ctx) {
    if (const auth::Principal* who = auth::PrincipalFromRequest(req)) {
      if (who->user_id >= 1) entry_.actor_user_id = who->user_id;
      entry_.actor_label = who->username;
    }
    if (entry_.actor_label.empty()) entry_.actor_label = "system";
    entry_.action = kAction;
    entry_.object_type = "monitor";
    entry_.object_id = std::to_string(m.id);
    entry_.address = auth::ForwardedAddress(req, proxies);
  }

  void Record(std::string_view outcome, std::string_view sentence) {
    entry_.outcome = std::string(outcome);
    entry_.detail = auth::AuditSentence(sentence);
    (void)service_.AppendAuditLog(ctx_, entry_);
  }

 private:
  auth::Service& service_;
  const Context& ctx_;
  auth::AuditEntry entry_;
};

// Sends the reboot command, within kRebootDeadline, under the outbound policy.
Error SendReboot(const Context& req_ctx, const std::shared_ptr<const netx::Policy>& policy, const RebootTarget& t) {
  const Context ctx = req_ctx.WithTimeout(kRebootDeadline);
  const Error err = t.IsMikrotik()
                        ? checkers::RebootMikrotik(ctx, policy, t.creds.password, t.creds.api_token, t.mikrotik)
                        : checkers::RebootUnifi(ctx, policy, t.creds.password, t.creds.api_token, t.unifi);
  ctx.Cancel();
  return err;
}

// The audit sentence of an attempted reboot.
std::string AttemptSentence(const store::gen::Monitor& m, std::string_view reason, const Error& err) {
  std::string sentence = fmt::format("device reboot executed for monitor {} ({}, type: {})", m.id, m.name, m.type);
  if (!reason.empty()) sentence += fmt::format(" - Reason: {}", reason);
  if (err) sentence += " - Error: " + err.Text();
  return sentence;
}

httpd::Response Dispatched(const store::gen::Monitor& m) {
  types::DeviceActionResponse out;
  out.success = true;
  out.action = "reboot";
  out.message = fmt::format("Device reboot command successfully dispatched to {}", m.name);
  out.executed_at = Time::Now().Local();
  return EncodeJSON(200, out);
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

  RebootTarget target;
  if (auto refused = LoadTarget(*this, req.ctx, *id, target)) return std::move(*refused);
  RebootAudit audit(auth_service, req, trusted_proxies, target.monitor);
  if (checkers::IsSnmpMode(target.MonitoringMode())) {
    audit.Record(auth::kOutcomeDenied, "Device reboot rejected: SNMP monitoring operates in read-only mode");
    return JSONError(400,
                     "Device reboot requires REST API authentication. SNMP monitoring operates in read-only mode.");
  }

  const Error err = SendReboot(req.ctx, registry.GetPolicy(), target);
  audit.Record(err ? auth::kOutcomeError : auth::kOutcomeSuccess, AttemptSentence(target.monitor, body.reason, err));
  if (err) return JSONError(502, "reboot failed: " + netx::SanitizeDiagnostic(err.Text()));
  slot.Succeeded();
  return Dispatched(target.monitor);
}

}  // namespace ostrel::api
