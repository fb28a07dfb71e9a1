#include <optional>
#include <string>

#include "core/pkg/runtime/text.h"
#include "server/internal/api/devices_common.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_common.h"
#include "server/internal/auth/principal.h"
#include "server/internal/secret/monitor_secrets.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::api {

namespace {

struct CreateMonitorRequest {
  std::string name;
  std::string type;
  json::Value config;
  std::string url;
  std::string hostname;
  int32_t port = 0;
  std::optional<int64_t> parent_id;
  bool enabled = false;
  int32_t interval_s = 0;
  int32_t timeout_s = 0;
  int32_t max_retries = 0;
  int32_t fail_threshold = 0;
  int32_t resend_interval_s = 0;
  bool upside_down = false;
  bool tls_verify_disabled = false;
};

Error FromJson(const json::Value& v, CreateMonitorRequest& out) {
  json::ObjectReader r(v, "CreateMonitorRequest");
  r.Field("name", out.name)
      .Field("type", out.type)
      .Field("config", out.config)
      .Field("url", out.url)
      .Field("hostname", out.hostname)
      .Field("port", out.port)
      .Field("parent_id", out.parent_id)
      .Field("enabled", out.enabled)
      .Field("interval_s", out.interval_s)
      .Field("timeout_s", out.timeout_s)
      .Field("max_retries", out.max_retries)
      .Field("fail_threshold", out.fail_threshold)
      .Field("resend_interval_s", out.resend_interval_s)
      .Field("upside_down", out.upside_down)
      .Field("tls_verify_disabled", out.tls_verify_disabled);
  return r.Finish();
}

// The first refusal of the request's values, "" when it passes; fills in
// the defaults on the way.
std::string Validate(CreateMonitorRequest& in) {
  in.name = std::string(TrimSpace(in.name));
  if (in.name.empty()) return "monitor name cannot be empty";
  if (in.name.size() >= 256) return "monitor name cannot exceed 255 characters";
  if (in.name.find('\0') != std::string::npos) return "monitor name cannot contain NUL characters";
  // Names are printed on terminals, where these would act instead of show.
  if (HasControlCharacter(in.name)) return "monitor name cannot contain control characters";
  in.type = std::string(TrimSpace(in.type));
  if (in.type.empty()) return "monitor type is required";
  if (in.interval_s == 0) in.interval_s = 60;
  if (in.interval_s < 5 || in.interval_s > 86400) return "interval_s must be between 5 and 86400 seconds";
  if (in.timeout_s < 0 || in.timeout_s > 300) return "timeout_s must be between 1 and 300 seconds";
  if (in.timeout_s == 0) in.timeout_s = 10;
  if (in.interval_s < in.timeout_s) return "timeout_s cannot exceed interval_s";
  if (in.max_retries < 0 || in.max_retries > 10) return "max_retries must be between 0 and 10";
  if (in.fail_threshold < 1 || in.fail_threshold > 5) in.fail_threshold = 1;
  if (in.resend_interval_s < 300 || in.resend_interval_s > 86400) in.resend_interval_s = 3600;
  return "";
}

// Code points, as the table counts a name's characters.
size_t CharacterCount(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The table's own rules, narrower than the checks above; "" when they pass.
// Checked here so that a refusal names its field rather than ending in the
// database's error.
std::string TableRefusal(const CreateMonitorRequest& in, const json::Value& config) {
  if (CharacterCount(in.name) > 100) return "monitor name cannot exceed 100 characters";
  if (in.type.find('\0') != std::string::npos) return "monitor type cannot contain NUL characters";
  if (in.interval_s < 10) return "interval_s must be between 10 and 86400 seconds";
  if (in.timeout_s > 60) return "timeout_s must be between 1 and 60 seconds";
  if (in.max_retries > 3) return "max_retries must be between 0 and 3";
  if (config.is_null()) return "monitor config is required";
  if (monitors::ContainsNul(config)) return "monitor config cannot contain NUL characters";
  return "";
}

// Whether a failed insert was the table refusing the values rather than
// the database failing.
bool RefusedByTable(const Error& err) {
  std::string state = store::pg::SqlState(err);
  return err.Is(store::pg::ErrNulInText()) || state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0;
}

}  // namespace

httpd::Response MonitorsHandler::HandleCreateMonitor(httpd::Request& req) {
  CreateMonitorRequest in;
  if (auto err = DecodeLenient(req, in)) return JSONError(400, "invalid json request body");
  if (auto refusal = Validate(in); !refusal.empty()) return JSONError(400, refusal);
  json::Value config = monitors::NormaliseConfig(in.config, in.url, in.hostname, in.port);
  if (auto refusal = TableRefusal(in, config); !refusal.empty()) return JSONError(400, refusal);
  if (in.parent_id) {
    auto parent = queries.GetMonitorByID(req.ctx, *in.parent_id);
    if (!parent.ok() && parent.error().Is(store::pg::ErrNoRows()))
      return JSONError(400, "parent_id does not name an existing monitor");
    if (!parent.ok()) return JSONError(500, "failed to create monitor");
  }
  // Device credentials never rest in the clear: they go into the monitor's
  // sealed envelope, which can only be made once the row has its id.
  types::RouterSecretPayload secret;
  if (devices::IsDeviceType(in.type)) secret = devices::TakeCredentials(config);
  const bool has_secret = !secret.password.empty() || !secret.api_token.empty();
  auto config_text = json::Encode(config);
  if (!config_text.ok()) return JSONError(500, "failed to create monitor");

  store::gen::CreateMonitorParams p;
  p.name = in.name;
  p.type = in.type;
  p.config = std::move(*config_text);
  p.parent_id = in.parent_id;
  p.enabled = in.enabled;
  p.interval_s = in.interval_s;
  p.timeout_s = in.timeout_s;
  p.retries = in.max_retries;
  p.fail_threshold = in.fail_threshold;
  p.resend_interval_s = in.resend_interval_s;
  p.upside_down = in.upside_down;
  p.tls_verify_disabled = in.tls_verify_disabled;
  if (const auth::Principal* who = auth::PrincipalFromRequest(req); who != nullptr && who->user_id > 0) {
    p.created_by = who->user_id;
  }
  auto m = queries.CreateMonitor(req.ctx, p);
  if (!m.ok()) return JSONError(RefusedByTable(m.error()) ? 400 : 500, "failed to create monitor");
  if (has_secret) {
    auto sealed = json::Encode(secret);
    auto envelope =
        sealed.ok() ? secret::SealMonitorSecrets(box, m->id, *sealed) : ostrel::Result<std::string>(sealed.error());
    Error stored = envelope.ok() ? queries.UpdateMonitorSecrets(req.ctx, m->id, *envelope) : envelope.error();
    if (stored) {
      // Without its credentials the monitor would only ever fail.
      (void)queries.DeleteMonitor(req.ctx, m->id);
      return JSONError(500, "failed to create monitor");
    }
    m->secrets_ct = std::move(*envelope);
  }
  return EncodeJSON(201, monitors::ToMonitorDTO(*m));
}

}  // namespace ostrel::api
