#include "client/views/monitor_form_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/views/monitor_form_dsn.h"
#include "client/views/monitor_health.h"
#include "client/views/view_text.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {

namespace {

// Examples shown as hints and used by the templates; each written once.
constexpr char kExampleUrl[] = "https://api.example.com/health";
constexpr char kExampleHost[] = "example.com";
constexpr char kExampleDsn[] = "postgres://user:password@db.example.com:5432/dbname?sslmode=disable";
constexpr char kTemplatePostgresDsn[] = "postgres://user:password@localhost:5432/dbname?sslmode=disable";
constexpr char kTemplateRedisDsn[] = "redis://localhost:6379/0";
constexpr char kLoopbackHost[] = "127.0.0.1";

// What the server answers in place of a stored credential.
constexpr std::string_view kMasked = "********";

// The limits of the server's monitor table.
constexpr size_t kMaxNameChars = 100;
constexpr size_t kMaxNameBytes = 255;  // the server's own request check
constexpr int64_t kMinInterval = 10, kMaxInterval = 86400;
constexpr int64_t kMinTimeout = 1, kMaxTimeout = 60;
constexpr int64_t kMinRetries = 0, kMaxRetries = 3;
constexpr int64_t kFailThreshold = 1;
constexpr int64_t kResendInterval = 3600;

enum class Kind { kWeb, kHostPort, kIcmp, kDns, kPush, kDocker, kDatabase, kMikrotik, kUnifi, kOther };

Kind KindOf(std::string_view type) {
  if (type == "http" || type == "websocket") return Kind::kWeb;
  if (type == "tcp" || type == "udp" || type == "tls" || type == "grpc" || type == "mqtt" || type == "smtp" ||
      type == "radius" || type == "game_source" || type == "game_minecraft")
    return Kind::kHostPort;
  if (type == "icmp") return Kind::kIcmp;
  if (type == "dns") return Kind::kDns;
  if (type == "push") return Kind::kPush;
  if (type == "docker") return Kind::kDocker;
  if (type == "postgres" || type == "mysql" || type == "redis" || type == "mongodb" || type == "mssql")
    return Kind::kDatabase;
  if (type == "mikrotik") return Kind::kMikrotik;
  if (type == "unifi") return Kind::kUnifi;
  return Kind::kOther;
}

// Blanks around an input are Unicode white space, a no-break space included.
std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

// A decimal integer (blanks around it ignored) within [lo, hi].
std::optional<int64_t> IntIn(std::string_view text, int64_t lo, int64_t hi) {
  auto v = ParseInt64(TrimUnicodeSpace(text));
  if (!v.ok() || *v < lo || *v > hi) return std::nullopt;
  return *v;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) DecodeRune(s, i, len);
  return n;
}

bool IsWebUrl(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("ws://") ||
         url.starts_with("wss://");
}

bool IsHttpUrl(std::string_view url) {
  const std::string lower = ToLower(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool Among(const std::vector<std::string>& options, std::string_view v) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// --- type blocks -------------------------------------------------------------

using R = FormRow;
using I = FormInput;

const std::vector<FormRow>& NetworkRows() {
  static const std::vector<FormRow> rows = {{"Hostname / IP", I::kHost}, {"Port", I::kPort}};
  return rows;
}

TypeBlock BlockFor(std::string_view type, bool snmp) {
  switch (KindOf(type)) {
    case Kind::kWeb:
      return {"HTTP / URL Parameters",
              {R{"Target URL", I::kUrl}, R{"HTTP Method", I::kMethod}, R{"Expected Keyword", I::kKeyword},
               R{"JSON Pointer", I::kJsonPointer}},
              ""};
    case Kind::kHostPort:
      if (type == "game_source" || type == "game_minecraft")
        return {"Game Server Query Parameters", {R{"Server Address", I::kHost}, R{"Query Port", I::kPort}}, ""};
      return {"Network & Host Parameters", NetworkRows(), ""};
    case Kind::kIcmp: return {"Ping (ICMP) Parameters", {R{"Target Hostname / IP", I::kHost}}, ""};
    case Kind::kDns:
      return {"DNS Query Parameters",
              {R{"Resolver Server", I::kHost}, R{"Record Type", I::kRecordType}, R{"Query Hostname", I::kUrl}},
              ""};
    case Kind::kPush:
      return {"Push (Passive Heartbeat) Parameters",
              {},
              "Send HTTP GET or POST requests to the generated push URL at regular intervals."};
    case Kind::kDocker:
      return {"Docker Container Parameters",
              {R{"Container Name / ID", I::kContainer}, R{"Docker API URL", I::kDockerUrl}},
              ""};
    case Kind::kDatabase:
      return {fmt::format("{} Database Parameters", UnicodeToUpper(type)), {R{"Connection String / DSN", I::kDsn}}, ""};
    case Kind::kMikrotik:
      if (snmp)
        return {"MikroTik RouterOS Telemetry Parameters",
                {R{"Monitoring Mode", I::kMode}, R{"Router Hostname / IP", I::kHost}, R{"SNMP Port", I::kSnmpPort},
                 R{"SNMP Community", I::kSnmpCommunity}, R{"SNMP Version", I::kSnmpVersion}},
                ""};
      return {"MikroTik RouterOS Telemetry Parameters",
              {R{"Monitoring Mode", I::kMode}, R{"Router Hostname / IP", I::kHost}, R{"REST API Port", I::kPort},
               R{"API Username", I::kDeviceUser}, R{"API Password", I::kDevicePassword}, R{"API Token", I::kApiToken},
               R{"Security", I::kUseTls}, R{"TLS Verification", I::kSkipVerification}},
              ""};
    case Kind::kUnifi:
      if (snmp)
        return {"Ubiquiti UniFi Telemetry Parameters",
                {R{"Monitoring Mode", I::kMode}, R{"Device / Host IP", I::kHost}, R{"SNMP Port", I::kSnmpPort},
                 R{"SNMP Community", I::kSnmpCommunity}, R{"SNMP Version", I::kSnmpVersion}},
                ""};
      return {"Ubiquiti UniFi Telemetry Parameters",
              {R{"Monitoring Mode", I::kMode}, R{"Controller Host / IP", I::kHost}, R{"Controller Port", I::kPort},
               R{"Site ID", I::kSite}, R{"Device MAC Address", I::kMac}, R{"Username", I::kDeviceUser},
               R{"Password", I::kDevicePassword}, R{"API Key", I::kApiToken}, R{"Platform", I::kUnifiOs},
               R{"TLS Verification", I::kSkipVerification}},
              ""};
    case Kind::kOther: break;
  }
  return {"", {}, "Composite Group Monitor (Aggregates child monitors)"};
}

// --- templates ---------------------------------------------------------------

struct Assignment {
  FormInput input;
  std::string_view value;  // "true"/"false" for check boxes
};

struct Template {
  std::string_view entry;
  std::string_view name;
  std::string_view type;
  std::vector<Assignment> values;  // in the order they are written
  std::string_view interval, timeout, retries;
};

const std::vector<Template>& Templates() {
  static const std::vector<Template> t = {
      {"Select a Quick-Start Template...", "", "", {}, "", "", ""},
      {"Production Web API (HTTPS)",
       "Production Web API",
       "http",
       {{I::kUrl, kExampleUrl}, {I::kMethod, "GET"}},
       "60",
       "10",
       "2"},
      {"PostgreSQL Database Health",
       "Production PostgreSQL DB",
       "postgres",
       {{I::kDsn, kTemplatePostgresDsn}},
       "30",
       "5",
       "1"},
      {"Redis In-Memory Cache", "Redis Primary Cache", "redis", {{I::kDsn, kTemplateRedisDsn}}, "15", "3", "1"},
      {"TCP Port Health Probe",
       "Core TCP Port Service",
       "tcp",
       {{I::kHost, kLoopbackHost}, {I::kPort, "8080"}},
       "30",
       "5",
       "1"},
      {"DNS Resolution Health",
       "Public DNS Resolver Probe",
       "dns",
       {{I::kHost, "1.1.1.1"}, {I::kRecordType, "A"}, {I::kUrl, kExampleHost}},
       "60",
       "5",
       "1"},
      {"TLS Certificate Expiry Watcher",
       "SSL/TLS Expiry Monitor",
       "tls",
       {{I::kHost, kExampleHost}, {I::kPort, "443"}},
       "300",
       "10",
       "1"},
      {"MikroTik RouterOS (REST Authenticated)",
       "MikroTik Core Router (REST)",
       "mikrotik",
       {{I::kMode, kModeRest},
        {I::kHost, "192.168.88.1"},
        {I::kPort, "443"},
        {I::kDeviceUser, "admin"},
        {I::kUseTls, "true"}},
       "30",
       "10",
       "1"},
      {"MikroTik RouterOS (SNMP Unauthenticated)",
       "MikroTik Core Router (SNMP)",
       "mikrotik",
       {{I::kMode, kModeSnmp},
        {I::kHost, "192.168.88.1"},
        {I::kSnmpPort, "161"},
        {I::kSnmpCommunity, "public"},
        {I::kSnmpVersion, "v2c"}},
       "30",
       "5",
       "1"},
      {"Ubiquiti UniFi Device (REST Authenticated)",
       "UniFi Dream Machine Pro (REST)",
       "unifi",
       {{I::kMode, kModeRest},
        {I::kHost, "192.168.1.1"},
        {I::kPort, "443"},
        {I::kSite, "default"},
        {I::kDeviceUser, "admin"},
        {I::kUnifiOs, "true"}},
       "30",
       "10",
       "1"},
      {"Ubiquiti UniFi Device (SNMP Unauthenticated)",
       "UniFi Switch / AP (SNMP)",
       "unifi",
       {{I::kMode, kModeSnmp},
        {I::kHost, "192.168.1.20"},
        {I::kSnmpPort, "161"},
        {I::kSnmpCommunity, "public"},
        {I::kSnmpVersion, "v2c"}},
       "30",
       "5",
       "1"},
  };
  return t;
}

// --- pre-fill ----------------------------------------------------------------

// A whole number from any JSON number; fractions cut toward zero.
std::optional<int64_t> WholeNumber(const json::Value& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return v.get<int64_t>();
  }
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // Casting a value outside int64 is undefined: refuse it first.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d <= -9.2233720368547758e18) return std::nullopt;
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

std::string* TextOf(MonitorFormInputs& in, FormInput input) {
  switch (input) {
    case FormInput::kName: return &in.name;
    case FormInput::kInterval: return &in.interval;
    case FormInput::kTimeout: return &in.timeout;
    case FormInput::kRetries: return &in.retries;
    case FormInput::kUrl: return &in.url;
    case FormInput::kMethod: return &in.method;
    case FormInput::kKeyword: return &in.keyword;
    case FormInput::kJsonPointer: return &in.json_pointer;
    case FormInput::kHost: return &in.host;
    case FormInput::kPort: return &in.port;
    case FormInput::kRecordType: return &in.record_type;
    case FormInput::kDsn: return &in.dsn;
    case FormInput::kContainer: return &in.container;
    case FormInput::kDockerUrl: return &in.docker_url;
    case FormInput::kDeviceUser: return &in.device_user;
    case FormInput::kDevicePassword: return &in.device_password;
    case FormInput::kApiToken: return &in.api_token;
    case FormInput::kSite: return &in.site;
    case FormInput::kMac: return &in.mac;
    case FormInput::kMode: return &in.mode;
    case FormInput::kSnmpCommunity: return &in.snmp_community;
    case FormInput::kSnmpVersion: return &in.snmp_version;
    case FormInput::kSnmpPort: return &in.snmp_port;
    default: return nullptr;
  }
}

bool* FlagOf(MonitorFormInputs& in, FormInput input) {
  switch (input) {
    case FormInput::kUseTls: return &in.use_tls;
    case FormInput::kUnifiOs: return &in.unifi_os;
    case FormInput::kSkipVerification: return &in.skip_verification;
    default: return nullptr;
  }
}

const std::vector<std::string>& MonitorTypes() {
  static const std::vector<std::string> v = {
      "http",     "tcp",         "icmp",           "dns",       "tls",   "push",     "group", "docker",
      "postgres", "mysql",       "redis",          "mongodb",   "mssql", "grpc",     "mqtt",  "radius",
      "smtp",     "game_source", "game_minecraft", "websocket", "udp",   "mikrotik", "unifi"};
  return v;
}
const std::vector<std::string>& HttpMethods() {
  static const std::vector<std::string> v = {"GET", "POST", "PUT", "HEAD", "PATCH", "DELETE"};
  return v;
}
const std::vector<std::string>& DnsRecordTypes() {
  static const std::vector<std::string> v = {"A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV"};
  return v;
}
const std::vector<std::string>& DeviceModes() {
  static const std::vector<std::string> v = {kModeRest, kModeSnmp};
  return v;
}
const std::vector<std::string>& SnmpVersions() {
  static const std::vector<std::string> v = {"v2c", "v1"};
  return v;
}
const std::vector<std::string>& TemplateEntries() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (const Template& t : Templates()) out.emplace_back(t.entry);
    return out;
  }();
  return v;
}

std::string_view InputHint(FormInput input) {
  static const std::string host_hint = fmt::format("e.g. 192.168.1.100 or {}", kExampleHost);
  static const std::string dsn_hint = fmt::format("e.g. {}", kExampleDsn);
  switch (input) {
    case I::kName: return "e.g. Production Web API";
    case I::kUrl: return kExampleUrl;
    case I::kKeyword: return "Optional keyword or regex to match in response";
    case I::kJsonPointer: return "e.g. /status or /data/healthy";
    case I::kHost: return host_hint;
    case I::kPort: return "e.g. 5432, 3306, 6379, 8080, 443, 8443";
    case I::kDsn: return dsn_hint;
    case I::kContainer: return "e.g. web-app or container_id";
    case I::kDockerUrl: return "e.g. http://127.0.0.1:2375 (Docker Engine API or its proxy)";
    case I::kDeviceUser: return "Device / Controller Admin Username";
    case I::kDevicePassword: return "Device Password / Secret";
    case I::kApiToken: return "API Token / Key (optional)";
    case I::kSite: return "UniFi Site ID (e.g. default)";
    case I::kMac: return "Device MAC (e.g. aa:bb:cc:dd:ee:ff, optional)";
    case I::kSnmpCommunity: return "public";
    case I::kSnmpPort: return "161";
    default: return "";
  }
}

MonitorFormModel::MonitorFormModel(const std::optional<types::MonitorDTO>& monitor) {
  if (!monitor) return;
  if (monitor->id > 0) {
    title_ = fmt::format("Edit Monitor ({})", monitor->name);
    read_only_ = true;
  }
  Prefill(*monitor);
}

std::string_view MonitorFormModel::ReadOnlyNote() {
  return "A saved monitor cannot be changed: changes are made by creating a new monitor (Clone), then deleting "
         "this one.";
}

void MonitorFormModel::SelectType(std::string_view type) { in_.type = Among(MonitorTypes(), type) ? type : "http"; }

void MonitorFormModel::SelectMode(std::string_view mode) { in_.mode = std::string(mode); }

void MonitorFormModel::ApplyTemplate(size_t index) {
  if (index >= Templates().size()) return;
  template_ = index;
  if (index == 0) return;
  const Template& t = Templates()[index];
  in_.name = std::string(t.name);
  SelectType(t.type);
  for (const Assignment& a : t.values) {
    if (a.input == I::kMode) {
      SelectMode(a.value);
    } else if (bool* flag = FlagOf(in_, a.input)) {
      *flag = a.value == "true";
    } else if (std::string* text = TextOf(in_, a.input)) {
      *text = std::string(a.value);
    }
  }
  in_.interval = std::string(t.interval);
  in_.timeout = std::string(t.timeout);
  in_.retries = std::string(t.retries);
}

void MonitorFormModel::Prefill(const types::MonitorDTO& m) {
  in_.name = m.name;
  SelectType(m.type);
  in_.interval = std::to_string(m.interval_s);
  in_.timeout = std::to_string(m.timeout_s);
  in_.retries = std::to_string(m.retries);
  in_.upside_down = m.upside_down;
  in_.enabled = m.enabled;
  const std::optional<json::Value> cfg = ConfigObject(m.config);
  if (!cfg) return;

  // Each text key into its own input; a masked credential is not taken and
  // its input is left empty, to be typed again.
  auto text = [&](std::string_view key, FormInput input) {
    auto it = cfg->find(key);
    if (it == cfg->end() || !it->is_string()) return false;
    const std::string& v = it->get_ref<const std::string&>();
    if (v.find(kMasked) != std::string::npos) {
      *TextOf(in_, input) = "";
      masked_.insert(input);
      return true;
    }
    *TextOf(in_, input) = v;
    return true;
  };
  auto option = [&](std::string_view key, const std::vector<std::string>& options, std::string& out) {
    auto it = cfg->find(key);
    if (it != cfg->end() && it->is_string() && Among(options, it->get_ref<const std::string&>()))
      out = it->get<std::string>();
  };
  auto flag = [&](std::string_view key, bool& out) {
    auto it = cfg->find(key);
    if (it != cfg->end() && it->is_boolean()) out = it->get<bool>();
  };
  auto number = [&](std::string_view key) -> std::optional<int64_t> {
    auto it = cfg->find(key);
    if (it == cfg->end()) return std::nullopt;
    return WholeNumber(*it);
  };

  text("url", I::kUrl);
  if (KindOf(in_.type) == Kind::kDns) {
    // A DNS monitor asks its resolver for the record of its hostname.
    text("resolver", I::kHost);
    text("hostname", I::kUrl);
  } else if (!text("hostname", I::kHost)) {
    text("host", I::kHost);
  }
  if (auto port = number("port")) in_.port = std::to_string(*port);
  option("method", HttpMethods(), in_.method);
  text("keyword", I::kKeyword);
  text("json_pointer", I::kJsonPointer);
  option("record_type", DnsRecordTypes(), in_.record_type);
  text("dsn", I::kDsn);
  if (!text("container_name", I::kContainer)) text("container", I::kContainer);
  text("proxy_url", I::kDockerUrl);
  text("username", I::kDeviceUser);
  text("password", I::kDevicePassword);
  text("api_token", I::kApiToken);
  text("site", I::kSite);
  text("device_mac", I::kMac);
  flag("use_tls", in_.use_tls);
  flag("is_unifi_os", in_.unifi_os);
  flag("tls_verify_disabled", in_.skip_verification);
  auto mode = cfg->find("monitoring_mode");
  SelectMode(mode != cfg->end() && mode->is_string() && EqualFold(mode->get_ref<const std::string&>(), "snmp")
                 ? kModeSnmp
                 : kModeRest);
  if (auto c = cfg->find("snmp_community");
      c != cfg->end() && c->is_string() && !c->get_ref<const std::string&>().empty())
    text("snmp_community", I::kSnmpCommunity);
  option("snmp_version", SnmpVersions(), in_.snmp_version);
  if (auto p = number("snmp_port"); p && *p > 0) in_.snmp_port = std::to_string(*p);
}

TypeBlock MonitorFormModel::CurrentBlock() const { return BlockFor(in_.type, SnmpMode()); }

// --- checks ------------------------------------------------------------------

std::string MonitorFormModel::CheckCommon(bool save) const {
  const std::string_view name = TrimUnicodeSpace(in_.name);
  if (name.empty()) return save ? "⚠️ Monitor name cannot be empty." : "⚠️ Monitor name cannot be empty";
  if (CodePoints(name) > kMaxNameChars || name.size() > kMaxNameBytes)
    return save ? "⚠️ Monitor name cannot exceed 100 characters."
                : "⚠️ Monitor name cannot exceed 100 characters";
  const auto interval = IntIn(in_.interval, kMinInterval, kMaxInterval);
  if (!interval)
    return save ? "⚠️ Heartbeat interval must be a valid number between 10 and 86400 seconds."
                : "⚠️ Heartbeat interval must be between 10 and 86400 seconds";
  const auto timeout = IntIn(in_.timeout, kMinTimeout, kMaxTimeout);
  if (!timeout || *timeout > *interval)
    return save ? "⚠️ Probe timeout must be between 1 and 60 seconds and cannot exceed the heartbeat interval."
                : "⚠️ Timeout must be between 1 and 60s (and not exceed interval)";
  if (!IntIn(in_.retries, kMinRetries, kMaxRetries))
    return save ? "⚠️ Max retries must be a number between 0 and 3." : "⚠️ Max retries must be between 0 and 3";
  return "";
}

std::string MonitorFormModel::CheckType(bool save) const {
  // Test and Save word their messages apart: Save's end with a full stop.
  auto msg = [save](std::string_view test, std::string_view saved) { return std::string(save ? saved : test); };
  const std::string host = Trimmed(in_.host);
  switch (KindOf(in_.type)) {
    case Kind::kWeb: {
      const std::string url = Trimmed(in_.url);
      if (save && url.empty()) return "⚠️ Target URL is required for HTTP/WebSocket monitors.";
      if (!IsWebUrl(url)) return "⚠️ Target URL must start with http://, https://, ws://, or wss://";
      return "";
    }
    case Kind::kHostPort:
      if (host.empty())
        return msg("⚠️ Target hostname or IP address is required",
                   "⚠️ Target hostname or IP address is required.");
      if (!IntIn(in_.port, 1, 65535))
        return msg("⚠️ Port must be a valid number between 1 and 65535",
                   "⚠️ Port must be a valid number between 1 and 65535.");
      return "";
    case Kind::kIcmp:
      if (host.empty())
        return msg("⚠️ Target hostname or IP address is required for Ping",
                   "⚠️ Target hostname or IP address is required for Ping.");
      return "";
    case Kind::kDns:
      if (host.empty() || TrimUnicodeSpace(in_.url).empty())
        return msg("⚠️ DNS Resolver IP and Query hostname required",
                   "⚠️ DNS Resolver IP and Query hostname are both required.");
      return "";
    case Kind::kDocker: {
      if (TrimUnicodeSpace(in_.container).empty())
        return msg("⚠️ Docker container name or ID is required", "⚠️ Docker container name or ID is required.");
      const std::string url = Trimmed(in_.docker_url);
      if (url.empty()) return msg("⚠️ Docker API URL is required", "⚠️ Docker API URL is required.");
      if (!IsHttpUrl(url))
        return msg("⚠️ Docker API URL must start with http:// or https://",
                   "⚠️ Docker API URL must start with http:// or https://.");
      return "";
    }
    case Kind::kDatabase:
      if (TrimUnicodeSpace(in_.dsn).empty())
        return msg("⚠️ Database connection string / DSN required",
                   "⚠️ Database connection string (DSN) is required.");
      if (!ParseDatabaseAddress(in_.type, Trimmed(in_.dsn)))
        return msg("⚠️ Database connection string / DSN must name a host (and a port from 1 to 65535)",
                   "⚠️ Database connection string (DSN) must name a host (and a port from 1 to 65535).");
      return "";
    case Kind::kMikrotik:
    case Kind::kUnifi: {
      const bool mikrotik = KindOf(in_.type) == Kind::kMikrotik;
      if (host.empty()) {
        if (mikrotik)
          return msg("⚠️ Target hostname or IP address is required for MikroTik",
                     "⚠️ MikroTik router hostname or IP address is required.");
        return msg("⚠️ Controller hostname or IP address is required for UniFi",
                   "⚠️ UniFi controller hostname or IP address is required.");
      }
      // An empty community would silently become "public", not the stored one.
      if (SnmpMode() && masked_.count(I::kSnmpCommunity) && TrimUnicodeSpace(in_.snmp_community).empty())
        return msg("⚠️ SNMP community must be entered again", "⚠️ SNMP community must be entered again.");
      return "";
    }
    case Kind::kPush:
    case Kind::kOther: return "";
  }
  return "";
}

FormMessage MonitorFormModel::RunTest() {
  std::string failure = CheckCommon(false);
  if (failure.empty()) failure = CheckType(false);
  if (failure.empty())
    // The form never connects anywhere: the line must not read as a test.
    test_line_ = {fmt::format("✓ Configuration validated successfully for [{}] probe (settings only; no "
                              "connection was made)",
                              UnicodeToUpper(in_.type)),
                  ui::Importance::kSuccess};
  else
    test_line_ = {std::move(failure), ui::Importance::kDanger};
  return test_line_;
}

namespace {

int64_t PortOr(std::string_view text, int64_t fallback) { return IntIn(text, 1, 65535).value_or(fallback); }

// Secrets go as typed, and only when typed.
void AddCredentials(const MonitorFormInputs& in, json::Value& c) {
  c["username"] = Trimmed(in.device_user);
  if (!in.device_password.empty()) c["password"] = in.device_password;
  if (!in.api_token.empty()) c["api_token"] = in.api_token;
}

void AddSnmp(const MonitorFormInputs& in, json::Value& c) {
  c["monitoring_mode"] = "snmp";
  const int64_t port = PortOr(in.snmp_port, 161);
  c["snmp_port"] = port;
  c["port"] = port;
  const std::string community = Trimmed(in.snmp_community);
  c["snmp_community"] = community.empty() ? "public" : community;
  c["snmp_version"] = in.snmp_version;
}

void AddMikrotikRest(const MonitorFormInputs& in, json::Value& c) {
  c["monitoring_mode"] = "rest";
  c["port"] = PortOr(in.port, 443);
  AddCredentials(in, c);
  c["use_tls"] = in.use_tls;
  c["tls_verify_disabled"] = in.skip_verification;
}

void AddUnifiRest(const MonitorFormInputs& in, json::Value& c) {
  c["monitoring_mode"] = "rest";
  c["port"] = PortOr(in.port, in.unifi_os ? 443 : 8443);
  const std::string site = Trimmed(in.site);
  c["site"] = site.empty() ? "default" : site;
  if (!in.mac.empty()) c["device_mac"] = Trimmed(in.mac);
  AddCredentials(in, c);
  c["is_unifi_os"] = in.unifi_os;
  c["tls_verify_disabled"] = in.skip_verification;
}

}  // namespace

json::Value MonitorFormModel::BuildConfig() const {
  json::Value c = json::Value::object();
  const std::string host = Trimmed(in_.host);
  switch (KindOf(in_.type)) {
    case Kind::kWeb:
      c["url"] = Trimmed(in_.url);
      c["method"] = in_.method;
      if (!in_.keyword.empty()) c["keyword"] = in_.keyword;
      if (!in_.json_pointer.empty()) c["json_pointer"] = in_.json_pointer;
      break;
    case Kind::kHostPort:
      c["hostname"] = host;
      c["port"] = *IntIn(in_.port, 1, 65535);
      break;
    case Kind::kIcmp: c["hostname"] = host; break;
    case Kind::kDns:
      c["resolver"] = host;
      c["record_type"] = in_.record_type;
      c["hostname"] = Trimmed(in_.url);
      break;
    case Kind::kDocker:
      c["container_name"] = Trimmed(in_.container);
      c["proxy_url"] = Trimmed(in_.docker_url);
      break;
    case Kind::kDatabase: {
      const std::string dsn = Trimmed(in_.dsn);
      const DatabaseAddress address = *ParseDatabaseAddress(in_.type, dsn);
      c["dsn"] = dsn;
      c["host"] = address.host;
      c["port"] = address.port;
      c["engine"] = in_.type;
      break;
    }
    case Kind::kMikrotik:
      c["host"] = host;
      if (SnmpMode()) {
        AddSnmp(in_, c);
      } else {
        AddMikrotikRest(in_, c);
      }
      break;
    case Kind::kUnifi:
      c["host"] = host;
      if (SnmpMode()) {
        AddSnmp(in_, c);
      } else {
        AddUnifiRest(in_, c);
      }
      break;
    case Kind::kPush:
    case Kind::kOther: break;
  }
  return c;
}

std::variant<std::string, json::Value> MonitorFormModel::Save() {
  std::string failure;
  if (read_only_) failure = fmt::format("⚠️ {}", ReadOnlyNote());
  if (failure.empty()) failure = CheckCommon(true);
  if (failure.empty()) failure = CheckType(true);
  if (!failure.empty()) {
    error_line_ = failure;
    return failure;
  }
  json::Value body = json::Value::object();
  body["name"] = Trimmed(in_.name);
  body["type"] = in_.type;
  body["config"] = BuildConfig();
  body["interval_s"] = *IntIn(in_.interval, kMinInterval, kMaxInterval);
  body["timeout_s"] = *IntIn(in_.timeout, kMinTimeout, kMaxTimeout);
  body["max_retries"] = *IntIn(in_.retries, kMinRetries, kMaxRetries);
  body["upside_down"] = in_.upside_down;
  body["enabled"] = in_.enabled;
  body["fail_threshold"] = kFailThreshold;
  body["resend_interval"] = kResendInterval;
  return body;
}

}  // namespace ostrel::views
