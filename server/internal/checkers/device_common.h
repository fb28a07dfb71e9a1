// What the MikroTik and UniFi device checks share: the credentials of a
// device monitor, device addresses, SNMP reads and the outcome of a reboot
// request (their JSON answers: device_answer.h). Pure functions; thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/checkers/config.h"
#include "server/internal/netx/http_client.h"
#include "server/internal/netx/policy.h"
#include "server/internal/netx/sanitize.h"
#include "server/internal/snmp/client.h"

namespace ostrel::checkers {

// The time-out of a device read whose target sets none, and of a reboot request.
inline constexpr std::chrono::seconds kDeviceReadTimeout{10};
inline constexpr std::chrono::seconds kDeviceRebootTimeout{15};

// The system group every SNMP device answers: description, uptime in
// hundredths of a second, and name.
inline const std::string kSnmpSysDescr = "1.3.6.1.2.1.1.1.0";
inline const std::string kSnmpSysUpTime = "1.3.6.1.2.1.1.3.0";
inline const std::string kSnmpSysName = "1.3.6.1.2.1.1.5.0";

// Seconds of a RouterOS uptime text: a plain integer, "[Nd ]hh:mm:ss", or
// units "1w2d3h4m5s" read from the start (so "up 5m" is 0). Overflow or a
// negative total gives 0.
int64_t ParseMikrotikUptime(std::string_view text);

struct RouterCredentials {
  std::string password;
  std::string api_token;
};

// The credentials of a device monitor: from the opened secret text (a
// RouterSecretPayload, or else the whole trimmed text as the password), or,
// when that is blank, from the configuration's "password" and "api_token"
// (else "token") keys.
RouterCredentials ExtractRouterCredentials(std::string_view secrets, std::string_view config);

// The blank-separated words of s (spaces, tabs, line breaks).
std::vector<std::string_view> Words(std::string_view s);

// monitoring_mode, trimmed and in any letter case, is "snmp".
bool IsSnmpMode(std::string_view monitoring_mode);

// "scheme://host:port" with the host trimmed and an IPv6 literal written in
// brackets; an error when the host is empty or the address does not parse.
ostrel::Result<std::string> DeviceBaseUrl(std::string_view scheme, std::string_view host, int64_t port);

// The HTTP client options of a device's web interface.
netx::HTTPClientOptions DeviceHttpOptions(std::shared_ptr<const netx::Policy> policy, std::chrono::nanoseconds timeout,
                                          bool insecure_skip_verify);

// Hands the answer's body to reader (a device_answer.h reader) as it
// arrives, instead of keeping it whole.
template <typename Reader>
void StreamBodyTo(HttpRequest& req, Reader& reader) {
  req.on_body = [&reader](std::string_view chunk) {
    reader.Feed(chunk);
    return Error();
  };
}

// Adds the device's authentication: a bearer API token, else basic
// authentication when a user name or password is set.
void AddDeviceAuth(HttpHeaders& h, std::string_view username, const RouterCredentials& creds);

// The SNMP client of a device read: port snmp_port, else port, else 161;
// the community trimmed, else "public"; one retry; timeout below 1ns: 5 s.
snmp::Client DeviceSnmpClient(std::string_view host, int64_t snmp_port, int64_t port, std::string_view community,
                              std::string_view version, std::chrono::nanoseconds timeout,
                              std::shared_ptr<const netx::Policy> policy);

// The system group, then the extra identifiers in a second request whose
// failure is ignored (older devices refuse some of them). Fails, as "snmp
// query failed: ...", only when the system group cannot be read.
ostrel::Result<std::map<std::string, snmp::Value>> GetDeviceSnmpValues(const Context& ctx, const snmp::Client& client,
                                                                       std::span<const std::string> extra);

// The value of oid in an answer; an empty value when it is missing.
const snmp::Value& SnmpValue(const std::map<std::string, snmp::Value>& answer, const std::string& oid);

// The reason phrase of a status code ("Not Found"), "" for unknown codes.
std::string ReasonPhrase(int code);

// Whether a failed reboot request ended with the device closing or
// resetting the connection after the whole request went out, as it does
// when it restarts at once. A connection refused, or reset during the TLS
// handshake or while the request was still being sent, is no such end.
bool ClosedAfterRequestSent(const HttpResult& res);

// Every failure of a device read: both flags false, whatever upside_down says.
Result DeviceFailed(const Stopwatch& sw, std::string diagnostic);

// The entry of a device check: decodes the configuration, requires a host and
// reads over SNMP or the device's web interface; no exception leaves it.
template <typename Config, typename ReadWeb, typename ReadSnmp>
Result CheckDevice(std::string_view kind, const Target& target, const ReadWeb& read_web, const ReadSnmp& read_snmp) {
  Stopwatch sw;
  try {
    Config cfg;
    if (Error err = UnmarshalConfig(target.config, cfg))
      return DeviceFailed(sw, netx::SanitizeDiagnostic(fmt::format("invalid {} configuration: {}", kind, err.Text())));
    if (TrimSpace(cfg.host).empty()) return DeviceFailed(sw, fmt::format("{} host is required", kind));
    return IsSnmpMode(cfg.monitoring_mode) ? read_snmp(cfg) : read_web(cfg);
  } catch (const std::exception& e) {
    return DeviceFailed(sw, InternalErrorDiagnostic(e));
  }
}

}  // namespace ostrel::checkers
