/*
 * Reads a MikroTik router's model, version, uptime, CPU load, memory and temperature over REST or
 * SNMP, and can ask it to reboot. Check hands both readers to CheckDevice as callbacks; each
 * returns either DeviceFailed with a message or a passing Verdict with a details object. The REST
 * reader streams a resource answer and then an optional health answer through one client. The SNMP
 * reader asks for its values in one request and works through fallbacks where one comes back empty
 * or zero. Rebooting shares the base URL and authentication helpers with the REST side but reports
 * a plain Error.
 */
#include "server/internal/checkers/mikrotik.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/device_answer.h"
#include "server/internal/checkers/device_common.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/http_client.h"
#include "server/internal/netx/sanitize.h"
#include "server/internal/snmp/values.h"

namespace ostrel::checkers {

using netx::SanitizeDiagnostic;

namespace {

constexpr int64_t kMaxResourceBytes = 1 << 20;
constexpr int64_t kMaxHealthBytes = 64 << 10;
constexpr char kUserAgent[] = "Ostrel-Probe/1.0 (MikroTik)";

// ReadSnmp asks for these nine together. An Alt name is its main OID without the last component,
// and its value is used only when the main one reads as zero.
const std::string kVersion = "1.3.6.1.4.1.14988.1.1.4.4.0";
const std::string kBoardName = "1.3.6.1.4.1.14988.1.1.7.4.0";
const std::string kTemperature = "1.3.6.1.4.1.14988.1.1.3.10.0";
const std::string kCpu = "1.3.6.1.4.1.14988.1.1.1.3.1.2.1";
const std::string kCpuAlt = "1.3.6.1.4.1.14988.1.1.1.3.1.2";
const std::string kMemTotal = "1.3.6.1.4.1.14988.1.1.1.1.1.0";
const std::string kMemTotalAlt = "1.3.6.1.4.1.14988.1.1.1.1.1";
const std::string kMemUsed = "1.3.6.1.4.1.14988.1.1.1.2.1.0";
const std::string kMemUsedAlt = "1.3.6.1.4.1.14988.1.1.1.2.1";
// Asked for in a second request, and only when both kCpu and kCpuAlt read as zero.
const std::string kHrProcessorLoad[] = {"1.3.6.1.2.1.25.3.3.1.2.1", "1.3.6.1.2.1.25.3.3.1.2.0",
                                        "1.3.6.1.2.1.25.3.3.1.2"};
// Unit, size and used amount of one storage entry, the fallback for memory. Size and used count
// units, so both are multiplied by the unit to get bytes.
const std::string kHrStorageUnit = "1.3.6.1.2.1.25.2.3.1.4.1";
const std::string kHrStorageSize = "1.3.6.1.2.1.25.2.3.1.5.1";
const std::string kHrStorageUsed = "1.3.6.1.2.1.25.2.3.1.6.1";

ostrel::Result<std::string> BaseUrl(const types::MikrotikConfig& cfg) {
  const std::string scheme = cfg.use_tls ? "https" : "http";
  // A port below 1 means none was set: 443 with TLS, 80 without.
  const int64_t port = cfg.port >= 1 ? cfg.port : (cfg.use_tls ? 443 : 80);
  return DeviceBaseUrl(scheme, cfg.host, port);
}

// The first positive temperature of /rest/system/health, if any.
std::optional<double> FetchMikrotikHealth(const Context& ctx, netx::HTTPClient& client, const std::string& base,
                                          std::string_view username, const RouterCredentials& creds) {
  HttpRequest req;
  req.url = base + "/rest/system/health";
  req.headers.Add("Accept", "application/json");
  AddDeviceAuth(req.headers, username, creds);
  req.max_body_bytes = kMaxHealthBytes;
  MikrotikHealthReader reader;
  // The reader is attached before the request is moved into Do and must outlive that call, as the
  // body goes into it rather than into the result.
  StreamBodyTo(req, reader);
  HttpResult res = client.Do(ctx, std::move(req));
  // Any failure just means no temperature, so a router without this endpoint still passes its
  // check.
  if (res.error || res.response.status != 200) return std::nullopt;
  return reader.Finish();
}

// Text in brackets at the end wins, else the last word: "RouterOS (CHR)" gives "CHR" and "RouterOS
// RB750" gives "RB750". A single word gives "", so that the product name alone is not taken for a
// board and the caller moves on to its next source.
std::string BoardFromDescription(std::string_view descr) {
  descr = TrimSpace(descr);
  if (descr.empty()) return "";
  const size_t open = descr.find('(');
  if (open != std::string_view::npos && descr.back() == ')' && open < descr.size() - 1)
    return std::string(TrimSpace(descr.substr(open + 1, descr.size() - open - 2)));
  const std::vector<std::string_view> words = Words(descr);
  return words.size() > 1 ? std::string(words.back()) : "";
}

std::string VersionFromDescription(std::string_view descr) {
  const size_t at = descr.find("RouterOS");
  if (at == std::string_view::npos) return "";
  // Skips the 8 letters of "RouterOS" and takes the next word without a leading "v": "RouterOS
  // v7.14 CHR" gives "7.14".
  const std::vector<std::string_view> words = Words(descr.substr(at + 8));
  if (words.empty()) return "";
  std::string_view word = words.front();
  if (word.starts_with('v')) word.remove_prefix(1);
  return std::string(word);
}

// Multiplies a count by its unit, giving the largest int64_t on overflow instead of a wrapped
// number: 262144 units of 4096 give 1073741824.
int64_t MulClamped(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<int64_t>::max() : out;
}

}  // namespace

MikrotikChecker::MikrotikChecker(std::shared_ptr<const netx::Policy> policy)
    : policy_(Required(std::move(policy), "outbound policy")) {}

Result MikrotikChecker::Check(const Context& ctx, const Target& target) const {
  // The lambdas hold ctx and target by reference, so they may be called only while this call runs.
  return CheckDevice<types::MikrotikConfig>(
      "mikrotik", target, [&](const types::MikrotikConfig& cfg) { return ReadRest(ctx, target, cfg); },
      [&](const types::MikrotikConfig& cfg) { return ReadSnmp(ctx, target, cfg); });
}

Result MikrotikChecker::ReadRest(const Context& ctx, const Target& target, const types::MikrotikConfig& cfg) const {
  // Started before any work, so the elapsed time in a passing verdict covers the health request as
  // well.
  Stopwatch sw;
  const RouterCredentials creds = ExtractRouterCredentials(target.secrets, target.config);
  auto base = BaseUrl(cfg);
  if (!base.ok())
    return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("invalid request url: {}", base.error().Text())));

  // Certificate checks are off if either the target or the config turns them off.
  const auto client = netx::NewHTTPClient(DeviceHttpOptions(policy_, TimeoutOr(target, kDeviceReadTimeout),
                                                            target.tls_verify_disabled || cfg.tls_verify_disabled));

  HttpRequest req;
  req.url = *base + "/rest/system/resource";
  req.headers.Add("User-Agent", kUserAgent);
  req.headers.Add("Accept", "application/json");
  AddDeviceAuth(req.headers, cfg.username, creds);
  req.max_body_bytes = kMaxResourceBytes;
  MikrotikResourceReader reader;
  StreamBodyTo(req, reader);
  // Tested before Do, which takes the request by move, so that a malformed URL gets its own
  // message and not that of a failed connection.
  if (Error err = ValidateHttpRequest(req))
    return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("invalid request url: {}", err.Text())));
  HttpResult res = client->Do(ctx, std::move(req));
  const int status = res.response.status;
  // Status 0 with an error means that no response came. An error with a status is held back until
  // the status has been judged, so a 401 whose body broke off is still reported as an
  // authentication failure.
  if (res.error && status == 0)
    return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("connection failed: {}", res.error.Text())));
  if (status == 401 || status == 403)
    return DeviceFailed(sw, fmt::format("authentication failed: invalid username or password (HTTP {})", status));
  if (status < 200 || status > 299)
    return DeviceFailed(sw, fmt::format("router returned non-2xx status: {} {}", status, ReasonPhrase(status)));
  if (res.error)
    return DeviceFailed(sw, SanitizeDiagnostic(fmt::format("failed to read response: {}", res.error.Text())));
  // Asked for its result only after a 2xx answer read without error, so an error page is not
  // reported as bad JSON.
  auto resource = reader.Finish();
  if (!resource.ok())
    return DeviceFailed(sw,
                        SanitizeDiagnostic(fmt::format("failed to parse routeros json: {}", resource.error().Text())));
  const MikrotikResource& r = *resource;
  const std::string model = r.model.empty() ? "MikroTik RouterOS" : r.model;
  int64_t used = 0;
  double percent = 0;
  // Without a total, used and percent stay 0, which also avoids a division by zero. With total
  // 1000 and free 250, used is 750 and percent 75; more free than total counts as 0 used.
  if (r.total_memory >= 1) {
    if (__builtin_sub_overflow(r.total_memory, r.free_memory, &used) || used < 0) used = 0;
    percent = static_cast<double>(used) / static_cast<double>(r.total_memory) * 100;
  }
  // Sent only once the resource answer is good, with the same client and credentials; a missing
  // result leaves temperature_c out of the details.
  const auto temperature = FetchMikrotikHealth(ctx, *client, *base, cfg.username, creds);

  json::Value details = json::Value::object();
  details["device_type"] = "mikrotik";
  details["model"] = model;
  details["version"] = r.version;
  details["uptime_seconds"] = r.uptime_seconds;
  details["cpu_load_percent"] = r.cpu_load;
  details["memory_total_bytes"] = r.total_memory;
  details["memory_used_bytes"] = used;
  details["memory_free_bytes"] = r.free_memory;
  details["memory_percent"] = percent;
  if (temperature) details["temperature_c"] = *temperature;
  return Verdict(target, true, sw.Elapsed(), "", std::move(details));
}

Result MikrotikChecker::ReadSnmp(const Context& ctx, const Target& target, const types::MikrotikConfig& cfg) const {
  Stopwatch sw;
  const snmp::Client client = DeviceSnmpClient(cfg.host, cfg.snmp_port, cfg.port, cfg.snmp_community, cfg.snmp_version,
                                               target.timeout, policy_);
  // The system description, name and uptime are read from the same answer below without being
  // listed here.
  const std::string extra[] = {kVersion,  kBoardName,   kTemperature, kCpu,       kCpuAlt,
                               kMemTotal, kMemTotalAlt, kMemUsed,     kMemUsedAlt};
  auto answer = GetDeviceSnmpValues(ctx, client, extra);
  if (!answer.ok()) return DeviceFailed(sw, SanitizeDiagnostic(answer.error().Text()));
  const auto& values = *answer;

  const std::string descr = snmp::ExtractString(SnmpValue(values, kSnmpSysDescr));
  // The board's own value comes first, then the description, then the system name, which an
  // administrator can set freely, and last a fixed text, so the model is not left empty.
  std::string board = snmp::ExtractString(SnmpValue(values, kBoardName));
  if (board.empty()) board = BoardFromDescription(descr);
  if (board.empty()) board = snmp::ExtractString(SnmpValue(values, kSnmpSysName));
  if (board.empty()) board = "MikroTik Router";
  std::string version = snmp::ExtractString(SnmpValue(values, kVersion));
  if (version.empty()) version = VersionFromDescription(descr);

  double cpu = snmp::ExtractFloat64(SnmpValue(values, kCpu));
  // Zero is taken as no reading, so an idle router also goes through the alternate OID and the
  // extra request, and ends at 0 if they show no load.
  if (cpu == 0) cpu = snmp::ExtractFloat64(SnmpValue(values, kCpuAlt));
  if (cpu == 0) {
    // A failed request is ignored and the load stays 0. Otherwise the first positive value is
    // used, not an average: 0, 12, 30 gives 12.
    if (auto hr = client.Get(ctx, kHrProcessorLoad); hr.ok()) {
      for (const auto& [oid, v] : *hr) {
        if (const double load = snmp::ExtractFloat64(v); load > 0) {
          cpu = load;
          break;
        }
      }
    }
  }

  int64_t total = snmp::ExtractInt64(SnmpValue(values, kMemTotal));
  if (total == 0) total = snmp::ExtractInt64(SnmpValue(values, kMemTotalAlt));
  int64_t used = snmp::ExtractInt64(SnmpValue(values, kMemUsed));
  if (used == 0) used = snmp::ExtractInt64(SnmpValue(values, kMemUsedAlt));
  // Replaces used as well as total, so that both come from the same storage entry.
  if (total == 0) {
    const std::string storage[] = {kHrStorageUnit, kHrStorageSize, kHrStorageUsed};
    auto st = client.Get(ctx, storage);
    const int64_t unit = st.ok() ? snmp::ExtractInt64(SnmpValue(*st, kHrStorageUnit)) : 0;
    const int64_t size = st.ok() ? snmp::ExtractInt64(SnmpValue(*st, kHrStorageSize)) : 0;
    // Both are 0 unless the request succeeded, so this test also guards the use of *st inside.
    if (unit >= 1 && size >= 1) {
      total = MulClamped(size, unit);
      used = MulClamped(snmp::ExtractInt64(SnmpValue(*st, kHrStorageUsed)), unit);
    }
  }
  int64_t free = 0;
  // Here free is derived from total and used, the reverse of ReadRest; a used value above the
  // total gives 0 instead of a negative number.
  if (__builtin_sub_overflow(total, used, &free) || free < 0) free = 0;

  double temperature = snmp::ExtractFloat64(SnmpValue(values, kTemperature));
  // Readings above 100 are taken as tenths of a degree: 415 becomes 41.5, while 42 stays as it is.
  if (temperature > 100) temperature /= 10;

  json::Value details = json::Value::object();
  details["device_type"] = "mikrotik";
  details["monitoring_mode"] = "snmp";
  details["board_name"] = board;
  details["model"] = board;
  details["version"] = version;
  // sysUpTime counts hundredths of a second; the division drops the rest, so 12345 gives 123.
  details["uptime_seconds"] = snmp::ExtractInt64(SnmpValue(values, kSnmpSysUpTime)) / 100;
  details["cpu_load_percent"] = cpu;
  details["memory_total_bytes"] = total;
  details["memory_used_bytes"] = used;
  details["memory_free_bytes"] = free;
  // Zero or less counts as no reading, and the key is left out.
  if (temperature > 0) details["temperature_c"] = temperature;
  return Verdict(target, true, sw.Elapsed(), "", std::move(details));
}

std::shared_ptr<Checker> MakeMikrotikChecker(const CheckerDeps& deps) {
  return std::make_shared<MikrotikChecker>(deps.policy);
}

// Returns an empty Error when the router accepted the request or closed the connection after it
// was sent. That does not confirm that the router came back up.
Error RebootMikrotik(const Context& ctx, std::shared_ptr<const netx::Policy> policy, std::string_view password,
                     std::string_view api_token, const types::MikrotikConfig& cfg) {
  auto base = BaseUrl(cfg);
  if (!base.ok()) return Error::Wrap("creating reboot request", base.error());
  // No Target is passed in, so only the config's own flag decides on certificate checks.
  const auto client =
      netx::NewHTTPClient(DeviceHttpOptions(std::move(policy), kDeviceRebootTimeout, cfg.tls_verify_disabled));

  HttpRequest req;
  req.method = "POST";
  req.url = *base + "/rest/system/reboot";
  req.body = "{}";
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  AddDeviceAuth(req.headers, cfg.username, {std::string(password), std::string(api_token)});
  if (Error err = ValidateHttpRequest(req)) return Error::Wrap("creating reboot request", err);
  req.max_body_bytes = kMaxHealthBytes;  // the answer is not read; keep what arrives small

  HttpResult res = client->Do(ctx, std::move(req));
  const int status = res.response.status;
  if (res.error && status == 0) {
    // The device drops the connection as it restarts.
    if (ClosedAfterRequestSent(res)) return {};
    // Other failures without a status, such as a refused connection, are errors, as nothing shows
    // that the request reached the router.
    return Error::Wrap("reboot request error", res.error);
  }
  if (status == 401 || status == 403) return Error::New(fmt::format("reboot authorization denied (HTTP {})", status));
  // A status below 400 is enough, even if reading the body failed afterwards, which a restarting
  // router can cause.
  if (status >= 400) return Error::New(fmt::format("reboot returned HTTP {}", status));
  return {};
}

}  // namespace ostrel::checkers
