/*
 * Serves two jobs for a UniFi device: a check that reads its state and a command that restarts it.
 * Check hands CheckDevice two readers, one that asks the controller over HTTPS and one that asks
 * the device over SNMP. The controller reader and RebootUnifi follow the same path: build the
 * address, create a client with its own cookie jar, log in unless there is an API key, then send
 * one request. The login result matters beyond the cookie, because it decides the path prefix of
 * that request. Read failures become a diagnostic, while restart failures go back as wrapped
 * errors.
 */
#include "server/internal/checkers/unifi.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/device_answer.h"
#include "server/internal/checkers/device_common.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/sanitize.h"
#include "server/internal/snmp/values.h"

namespace ostrel::checkers {

using netx::SanitizeDiagnostic;

namespace {

// 2 << 20 is 2 MiB, for a device list that grows with the site. Login and restart answers get 64
// << 10, which is 64 KiB, because their bodies are not used here.
constexpr int64_t kMaxStatsBytes = 2 << 20;
constexpr int64_t kMaxSmallBody = 64 << 10;
constexpr char kUserAgent[] = "Ostrel-Probe/1.0 (UniFi)";

const std::string kLoadAverage = "1.3.6.1.4.1.2021.10.1.3.1";
const std::string kCpuSystem = "1.3.6.1.4.1.2021.11.10.0";
const std::string kCpuUser = "1.3.6.1.4.1.2021.11.9.0";
const std::string kMemTotalKiB = "1.3.6.1.4.1.2021.4.5.0";
const std::string kMemAvailKiB = "1.3.6.1.4.1.2021.4.6.0";
const std::string kClients = "1.3.6.1.4.1.41112.1.6.1.2.1.8";
const std::string kFirmware = "1.3.6.1.4.1.41112.1.6.1.2.1.6";
// Not part of the main SNMP request: ReadSnmp asks for it separately when the other CPU readings
// come to zero.
const std::string kHrProcessorLoad = "1.3.6.1.2.1.25.3.3.1.2.1";

// The controller's address, "https://host:port".
ostrel::Result<std::string> ControllerUrl(const types::UnifiConfig& cfg) {
  // A port below 1 counts as unset. The default follows the configured flag, before any login, so
  // when UnifiLogin finds the other family the port still stays as chosen here.
  const int64_t port = cfg.port >= 1 ? cfg.port : (cfg.is_unifi_os ? 443 : 8443);
  return DeviceBaseUrl("https", cfg.host, port);
}

std::string SiteName(const types::UnifiConfig& cfg) {
  // A site of nothing but spaces also becomes "default", since the test runs on the trimmed text.
  std::string site(TrimSpace(cfg.site));
  return site.empty() ? "default" : site;
}

// One URL path segment: unreserved characters and the sub-delimiters kept,
// everything else (the slash included) percent-encoded.
std::string EscapePathSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  // The bytes are taken as unsigned so that those above 0x7F format as two hex digits. "branch
  // office" becomes "branch%20office", and a slash becomes %2F, so a site name cannot add a path
  // segment.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string SitePath(const std::string& base, bool unifi_os, const std::string& site, std::string_view leaf) {
  // With unifi_os set and site "default", the leaf "/stat/device" gives base +
  // "/proxy/network/api/s/default/stat/device". The leaf is appended unescaped and must bring its
  // own leading slash.
  return base + (unifi_os ? "/proxy/network" : "") + "/api/s/" + EscapePathSegment(site) + std::string(leaf);
}

// Negative input counts as zero, and a product that does not fit is capped at the largest int64_t,
// which happens from 2^53 KiB upwards. Callers can therefore rely on a result that is never
// negative.
int64_t KiBToBytes(int64_t kib) {
  if (kib < 0) kib = 0;
  int64_t out = 0;
  return __builtin_mul_overflow(kib, int64_t{1024}, &out) ? std::numeric_limits<int64_t>::max() : out;
}

// Reads the controller's stat/device answer at url into reader; the error's
// text is the check's diagnostic.
Error FetchDeviceStats(const Context& ctx, netx::HTTPClient& client, std::string url, const std::string& api_key,
                       UnifiDeviceReader& reader) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers.Add("User-Agent", kUserAgent);
  req.headers.Add("Accept", "application/json");
  // Without a key the request relies on the session cookie that UnifiLogin left in this client's
  // jar, so both calls must use the same client.
  if (!api_key.empty()) req.headers.Add("X-API-KEY", api_key);
  req.max_body_bytes = kMaxStatsBytes;
  StreamBodyTo(req, reader);
  if (Error err = ValidateHttpRequest(req))
    return Error::New(SanitizeDiagnostic(fmt::format("invalid stat request: {}", err.Text())));
  HttpResult res = client.Do(ctx, std::move(req));
  const int status = res.response.status;
  // The order of these three tests decides the message. An error with status 0 means no HTTP
  // answer came at all; a status other than 200 is reported as such even if the body also failed;
  // an error alongside 200 means the answer began well but its body could not be read in full.
  if (res.error && status == 0)
    return Error::New(SanitizeDiagnostic(fmt::format("device stats query failed: {}", res.error.Text())));
  if (status != 200) return Error::New(fmt::format("unifi returned HTTP {} {}", status, ReasonPhrase(status)));
  if (res.error)
    return Error::New(SanitizeDiagnostic(fmt::format("reading unifi response failed: {}", res.error.Text())));
  return {};
}

// The facts a check reports about a device.
json::Value DeviceDetails(const UnifiDevice& d, const std::string& site) {
  json::Value details = json::Value::object();
  details["device_type"] = "unifi";
  details["model"] = d.model;
  details["version"] = d.version;
  details["uptime_seconds"] = d.uptime_seconds;
  details["cpu_load_percent"] = d.cpu_load;
  details["memory_percent"] = d.memory_percent;
  details["connected_clients"] = d.connected_clients;
  details["ip"] = d.ip;
  details["mac"] = d.mac;
  details["site"] = site;
  // A reading of zero or below is left out instead of being reported as a temperature, so
  // consumers must expect the key to be absent.
  if (d.temperature > 0) details["temperature_c"] = d.temperature;
  return details;
}

netx::HTTPClientOptions ClientOptions(std::shared_ptr<const netx::Policy> policy, std::chrono::nanoseconds timeout,
                                      bool insecure) {
  netx::HTTPClientOptions opts = DeviceHttpOptions(std::move(policy), timeout, insecure);
  opts.cookie_jar = true;  // the login's session cookie, for the requests after it
  return opts;
}

}  // namespace

ostrel::Result<bool> UnifiLogin(const Context& ctx, netx::HTTPClient& client, const std::string& base,
                                std::string_view username, std::string_view password, bool is_unifi_os) {
  json::Writer w;
  w.BeginObject();
  // The password goes through the JSON writer, so quotes and other special characters in it cannot
  // break the body.
  w.Field("password", password).Field("rememberMe", true).Field("username", username);
  w.EndObject();
  auto body = std::move(w).Finish();
  if (!body.ok()) return body.error();

  struct Path {
    std::string_view path;
    bool unifi_os;
  };
  const Path os{"/api/auth/login", true};
  const Path classic{"/api/login", false};
  // The configured family goes first, so a correct flag costs one request; the other path makes up
  // for a wrong one.
  const Path order[2] = {is_unifi_os ? os : classic, is_unifi_os ? classic : os};
  Error last;
  for (const Path& p : order) {
    HttpRequest req;
    req.method = "POST";
    req.url = base + std::string(p.path);
    // The body is copied, not moved, because a second pass may have to send it again.
    req.body = *body;
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Accept", "application/json");
    req.max_body_bytes = kMaxSmallBody;
    // The request is passed without a move because its URL is still needed for the error text
    // below.
    HttpResult res = client.Do(ctx, req);
    const int status = res.response.status;
    // This is the family that answered, which may differ from is_unifi_os. Callers must build
    // later paths from it.
    if (status == 200) return p.unifi_os;
    // Credentials that were refused end the loop, so they are not sent a second time to the other
    // path.
    if (status == 401 || status == 403) return Error::New(fmt::format("invalid credentials (HTTP {})", status));
    // Each pass that gets this far overwrites last, so after two failures the caller sees the one
    // from the second path. It also means last is always set when the loop runs out.
    if (status == 0 && res.error) {
      last = res.error;
    } else {
      last = Error::New(fmt::format("login endpoint {} returned HTTP {}", req.url, status));
    }
  }
  return last;
}

UnifiChecker::UnifiChecker(std::shared_ptr<const netx::Policy> policy)
    : policy_(Required(std::move(policy), "outbound policy")) {}

Result UnifiChecker::Check(const Context& ctx, const Target& target) const {
  return CheckDevice<types::UnifiConfig>(
      "unifi", target, [&](const types::UnifiConfig& cfg) { return ReadController(ctx, target, cfg); },
      [&](const types::UnifiConfig& cfg) { return ReadSnmp(ctx, target, cfg); });
}

Result UnifiChecker::ReadController(const Context& ctx, const Target& target, const types::UnifiConfig& cfg) const {
  Stopwatch sw;
  const RouterCredentials creds = ExtractRouterCredentials(target.secrets, target.config);
  // A reference into creds, which therefore has to stay alive for the rest of this function.
  const std::string& api_key = creds.api_token;
  auto base = ControllerUrl(cfg);
  if (!base.ok())
    return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("invalid stat request: {}", base.error().Text())));
  const std::string site = SiteName(cfg);
  // Certificate checks are switched off if either the target or the device config asks for it.
  const auto client = netx::NewHTTPClient(ClientOptions(policy_, TimeoutOr(target, kDeviceReadTimeout),
                                                        target.tls_verify_disabled || cfg.tls_verify_disabled));

  // With an API key there is no login to correct this flag, so the configured value must match the
  // controller.
  bool unifi_os = cfg.is_unifi_os;
  if (api_key.empty()) {
    auto login = UnifiLogin(ctx, *client, *base, cfg.username, creds.password, cfg.is_unifi_os);
    if (!login.ok())
      return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("unifi auth failed: {}", login.error().Text())));
    unifi_os = *login;
  }

  // The reader is given the wanted MAC up front and receives the answer during the fetch. Finish
  // may be asked for the device once the fetch has succeeded.
  UnifiDeviceReader reader(cfg.device_mac);
  if (Error err = FetchDeviceStats(ctx, *client, SitePath(*base, unifi_os, site, "/stat/device"), api_key, reader))
    return DeviceFailed(sw, err.Text());
  auto device = reader.Finish();
  // Finish has two ways to come back without a device: an error when the answer was unusable, and
  // an empty value when the list was fine but held no match.
  if (!device.ok()) return DeviceFailed(sw, device.error().Text());
  // Reading another device in its place would report on the wrong box.
  if (!*device)
    return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("no device with mac {} found at unifi site {}",
                                                           Quote(TrimSpace(cfg.device_mac)), Quote(site))));
  return Verdict(target, true, sw.Elapsed(), "", DeviceDetails(**device, site));
}

// Fetches nearly everything in one request and derives model, version, CPU and memory from it. A
// failure of that request fails the check; the later CPU request is optional.
Result UnifiChecker::ReadSnmp(const Context& ctx, const Target& target, const types::UnifiConfig& cfg) const {
  Stopwatch sw;
  const snmp::Client client = DeviceSnmpClient(cfg.host, cfg.snmp_port, cfg.port, cfg.snmp_community, cfg.snmp_version,
                                               target.timeout, policy_);
  const std::string extra[] = {kLoadAverage, kCpuSystem, kCpuUser, kMemTotalKiB, kMemAvailKiB, kClients, kFirmware};
  auto answer = GetDeviceSnmpValues(ctx, client, extra);
  if (!answer.ok()) return DeviceFailed(sw, SanitizeDiagnostic(answer.error().Text()));
  const auto& values = *answer;

  const std::string descr = snmp::ExtractString(SnmpValue(values, kSnmpSysDescr));
  // "Linux U7PG2 4.4.153 #1 SMP 6.5.28" starts with the system's name, so the model is the second
  // word, "U7PG2". A description that starts otherwise gives its first word, and one of a single
  // word is used whole.
  const std::vector<std::string_view> words = Words(descr);
  std::string model;
  if (descr.empty()) {
    model = "UniFi Device";
  } else if (words.size() <= 1) {
    model = descr;
  } else if (EqualFold(words[0], "Linux")) {
    model = std::string(words[1]);
  } else {
    model = std::string(words[0]);
  }
  std::string version = snmp::ExtractString(SnmpValue(values, kFirmware));
  // The last word of the description stands in for a missing firmware value, "6.5.28" in the
  // example above. It takes more than two words, so that a bare name or a name and model are not
  // mistaken for a version.
  if (version.empty() && words.size() > 2) version = std::string(words.back());

  // System and user shares are added: 3 and 4 give 7. A sum of exactly zero is treated as no
  // reading and moves on to the load average, then to one more request. If that request fails too,
  // cpu simply stays 0.
  double cpu = snmp::ExtractFloat64(SnmpValue(values, kCpuSystem)) + snmp::ExtractFloat64(SnmpValue(values, kCpuUser));
  if (cpu == 0) cpu = snmp::ExtractFloat64(SnmpValue(values, kLoadAverage));
  if (cpu == 0) {
    const std::string hr[] = {kHrProcessorLoad};
    if (auto load = client.Get(ctx, hr); load.ok()) cpu = snmp::ExtractFloat64(SnmpValue(*load, kHrProcessorLoad));
  }

  const int64_t total_kib = snmp::ExtractInt64(SnmpValue(values, kMemTotalKiB));
  const int64_t avail_kib = snmp::ExtractInt64(SnmpValue(values, kMemAvailKiB));
  const int64_t total = KiBToBytes(total_kib);
  int64_t used_kib = 0;
  // Available memory above the total gives a negative difference, which KiBToBytes turns into 0. A
  // difference that overflows is set to 0 here.
  if (__builtin_sub_overflow(total_kib, avail_kib, &used_kib)) used_kib = 0;
  const int64_t used = KiBToBytes(used_kib);
  // A total of zero would divide by zero, so it yields 0 percent. With 1000 KiB in total and 250
  // available, used is 768000 of 1024000 bytes, or 75 percent.
  const double percent = total > 0 ? static_cast<double>(used) / static_cast<double>(total) * 100 : 0;

  json::Value details = json::Value::object();
  details["device_type"] = "unifi";
  details["monitoring_mode"] = "snmp";
  details["model"] = model;
  details["version"] = version;
  // sysUpTime counts hundredths of a second, so 500 becomes 5.
  details["uptime_seconds"] = snmp::ExtractInt64(SnmpValue(values, kSnmpSysUpTime)) / 100;
  details["cpu_load_percent"] = cpu;
  details["memory_percent"] = percent;
  details["memory_total_bytes"] = total;
  details["memory_used_bytes"] = used;
  details["connected_clients"] = snmp::ExtractInt64(SnmpValue(values, kClients));
  return Verdict(target, true, sw.Elapsed(), "", std::move(details));
}

std::shared_ptr<Checker> MakeUnifiChecker(const CheckerDeps& deps) {
  return std::make_shared<UnifiChecker>(deps.policy);
}

// Works without a Target, so the timeout is the fixed reboot one and the TLS switch comes from cfg
// alone.
Error RebootUnifi(const Context& ctx, std::shared_ptr<const netx::Policy> policy, std::string_view password,
                  std::string_view api_key, const types::UnifiConfig& cfg) {
  auto base = ControllerUrl(cfg);
  if (!base.ok()) return Error::Wrap("creating reboot request", base.error());
  const auto client =
      netx::NewHTTPClient(ClientOptions(std::move(policy), kDeviceRebootTimeout, cfg.tls_verify_disabled));

  bool unifi_os = cfg.is_unifi_os;
  if (api_key.empty()) {
    auto login = UnifiLogin(ctx, *client, *base, cfg.username, password, cfg.is_unifi_os);
    if (!login.ok()) return Error::Wrap("authentication failed", login.error());
    unifi_os = *login;
  }

  json::Writer w;
  w.BeginObject();
  w.Field("cmd", "restart");
  // The MAC is sent in lower case however it was configured: "AA:BB:CC:00:00:03" goes out as
  // "aa:bb:cc:00:00:03".
  if (!cfg.device_mac.empty()) w.Field("mac", ToLower(cfg.device_mac));
  w.EndObject();
  auto body = std::move(w).Finish();
  if (!body.ok()) return Error::Wrap("creating reboot request", body.error());

  HttpRequest req;
  req.method = "POST";
  // Uses the family found by the login, or the configured one when an API key made the login
  // unnecessary.
  req.url = SitePath(*base, unifi_os, SiteName(cfg), "/cmd/devmgr");
  req.body = std::move(*body);
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  if (!api_key.empty()) req.headers.Add("X-API-KEY", std::string(api_key));
  req.max_body_bytes = kMaxSmallBody;
  if (Error err = ValidateHttpRequest(req)) return Error::Wrap("creating reboot request", err);
  HttpResult res = client->Do(ctx, std::move(req));
  const int status = res.response.status;
  // Once a status has arrived it alone decides the outcome; a transport error counts here only
  // when there was no answer.
  if (res.error && status == 0) return Error::Wrap("sending reboot command", res.error);
  // 202 says the command was accepted, not that the restart is over, and is a success just like
  // 200.
  if (status == 200 || status == 202) return {};
  return Error::New(fmt::format("reboot command returned HTTP {} {}", status, ReasonPhrase(status)));
}

}  // namespace ostrel::checkers
