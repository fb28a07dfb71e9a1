/*
 * Turns a device monitor's stored settings into what a check needs to talk to the device, and
 * interprets what comes back. On the web path, credentials are extracted first, then a base URL
 * and client options are built and AddDeviceAuth writes the header. On the SNMP path, a client is
 * built, GetDeviceSnmpValues fills a map, and SnmpValue looks identifiers up in it. The functions
 * keep no changing state between calls, and bad text mostly falls back to a default or an empty
 * value instead of an error.
 */
#include "server/internal/checkers/device_common.h"

#include <curl/curl.h>

#include <memory>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/types/device_config.h"
#include "server/internal/snmp/values.h"

namespace ostrel::checkers {

namespace {

// Digits at s[i..] followed by unit; advances i past both.
bool TakeUnit(std::string_view s, size_t& i, char unit, int64_t& out) {
  // Without a match, i and out stay untouched, so the caller can try the next unit at the same
  // place and the skipped unit counts as 0.
  size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == i || j >= s.size() || s[j] != unit) return false;
  auto n = ParseInt64(s.substr(i, j - i));
  out = n.ok() ? *n : -1;  // -1 marks overflow
  i = j + 1;
  return true;
}

// sum of parts[k] * scale[k], or 0 on overflow or a negative total.
int64_t WeightedSum(std::initializer_list<std::pair<int64_t, int64_t>> parts) {
  int64_t total = 0;
  for (const auto& [n, scale] : parts) {
    int64_t term = 0;
    // The n < 0 test catches the -1 that the parsers store for digits past int64. The builtins
    // return true on overflow: 20000000000000 weeks times 604800 does not fit, so the whole sum
    // becomes 0 and not a wrapped number.
    if (n < 0 || __builtin_mul_overflow(n, scale, &term) || __builtin_add_overflow(total, term, &total)) return 0;
  }
  return total;
}

bool AllDigits(std::string_view s) {
  // An empty part must fail, or "1::3" would pass as a clock.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "[Nd ]h:m:s" matched over the whole text; nullopt when it does not match.
std::optional<int64_t> ClockUptime(std::string_view s) {
  int64_t days = 0;
  size_t i = 0;
  const size_t d = s.find('d');
  if (d != std::string_view::npos) {
    // This also turns away the unit form: in "1w2d3h" the text before the d is "1w2", so the
    // caller goes on to read units.
    if (!AllDigits(s.substr(0, d))) return std::nullopt;
    auto n = ParseInt64(s.substr(0, d));
    days = n.ok() ? *n : -1;
    i = d + 1;
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  }
  std::string_view rest = s.substr(i);
  int64_t hms[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    // The third part takes all that is left, so in "1:2:3:4" it is "3:4" and fails the digit test.
    // Minutes and seconds have no upper limit.
    const size_t colon = k < 2 ? rest.find(':') : rest.size();
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, colon);
    if (!AllDigits(part)) return std::nullopt;
    auto n = ParseInt64(part);
    hms[k] = n.ok() ? *n : -1;
    rest = k < 2 ? rest.substr(colon + 1) : std::string_view();
  }
  // For "2d 01:02:03" this is 2 * 86400 + 3600 + 2 * 60 + 3 = 176523. An overflowed part still
  // counts as a match and gives 0, so the unit form is not tried afterwards.
  return WeightedSum({{days, 86400}, {hms[0], 3600}, {hms[1], 60}, {hms[2], 1}});
}

struct CredentialKeys {
  std::string password;
  std::string api_token;
  std::string token;
};

// Absent keys leave their strings empty, but a value of the wrong type, such as a number for the
// password, fails the whole decode.
Error FromJson(const json::Value& v, CredentialKeys& out) {
  json::ObjectReader r(v, "credentials");
  r.Field("password", out.password).Field("api_token", out.api_token).Field("token", out.token);
  return r.Finish();
}

}  // namespace

int64_t ParseMikrotikUptime(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return 0;
  // Must come before the other forms: bare digits carry no unit and are taken as seconds.
  if (auto n = ParseInt64(s); n.ok()) return *n;
  if (auto clock = ClockUptime(s)) return *clock;
  // Units in fixed order from the very start; whatever follows is ignored.
  int64_t parts[5] = {0, 0, 0, 0, 0};
  size_t i = 0;
  const char units[5] = {'w', 'd', 'h', 'm', 's'};
  // The results are ignored because a missing unit is normal. In "2h1d" the h takes 2, then m and
  // s do not match "1d", so the total is 7200.
  for (int k = 0; k < 5; ++k) TakeUnit(s, i, units[k], parts[k]);
  return WeightedSum({{parts[0], 604800}, {parts[1], 86400}, {parts[2], 3600}, {parts[3], 60}, {parts[4], 1}});
}

RouterCredentials ExtractRouterCredentials(std::string_view secrets, std::string_view config) {
  const std::string_view s = TrimSpace(secrets);
  if (!s.empty()) {
    if (s.front() == '{') {
      types::RouterSecretPayload p;
      // Decode returns an error that tests true on failure. A payload that decodes with both
      // fields empty falls through as well, so a password that merely looks like JSON still works.
      if (!json::Decode(s, p) && (!p.password.empty() || !p.api_token.empty())) return {p.password, p.api_token};
    }
    return {std::string(s), ""};
  }
  if (config.empty()) return {};
  CredentialKeys keys;
  // Nothing is kept from a configuration that fails to decode, not even fields read before the
  // error.
  if (json::Decode(config, keys)) return {};
  return {keys.password, keys.api_token.empty() ? keys.token : keys.api_token};
}

// The words are views into s, so the text behind s must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    // Trailing blanks end the scan with j equal to i; the test keeps that from adding an empty
    // word.
    if (j > i) words.push_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

bool IsSnmpMode(std::string_view monitoring_mode) { return EqualFold(TrimSpace(monitoring_mode), "snmp"); }

ostrel::Result<std::string> DeviceBaseUrl(std::string_view scheme, std::string_view host, int64_t port) {
  std::string h(TrimSpace(host));
  if (h.empty()) return Error::New("no host in URL");
  // A colon is taken as the sign of an IPv6 literal, so "fd00::1" becomes "[fd00::1]" while a host
  // already in brackets is left as it is.
  if (h.find(':') != std::string::npos && !(h.front() == '[' && h.back() == ']')) h = "[" + h + "]";
  std::string url = std::string(scheme) + "://" + h + ":" + std::to_string(port);
  // The handle serves just to let libcurl judge the address, for instance to refuse port 70000.
  // The caller gets the text built here, not libcurl's form of it.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Error::New("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return Error::New("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  return url;
}

netx::HTTPClientOptions DeviceHttpOptions(std::shared_ptr<const netx::Policy> policy, std::chrono::nanoseconds timeout,
                                          bool insecure_skip_verify) {
  netx::HTTPClientOptions opts;
  opts.policy = std::move(policy);
  opts.timeout = timeout;
  opts.insecure_skip_verify = insecure_skip_verify;
  return opts;
}

void AddDeviceAuth(HttpHeaders& h, std::string_view username, const RouterCredentials& creds) {
  // A token wins outright: the user name and password are then not sent. With nothing set, no
  // header is added and the request goes out without authentication.
  if (!creds.api_token.empty()) {
    h.Add("Authorization", "Bearer " + creds.api_token);
  } else if (!username.empty() || !creds.password.empty()) {
    h.Add("Authorization", "Basic " + Base64StdEncode(std::string(username) + ":" + creds.password));
  }
}

snmp::Client DeviceSnmpClient(std::string_view host, int64_t snmp_port, int64_t port, std::string_view community,
                              std::string_view version, std::chrono::nanoseconds timeout,
                              std::shared_ptr<const netx::Policy> policy) {
  int64_t p = snmp_port > 0 ? snmp_port : (port > 0 ? port : 161);
  // Out of range stays out of range, for the client to refuse.
  if (p > 65536) p = 65536;
  std::string c(TrimSpace(community));
  if (c.empty()) c = "public";
  if (timeout.count() < 1) timeout = std::chrono::seconds(5);
  // The limit above also makes the cast to int hold: without it 4294967457 would typically narrow
  // to 161 and reach a real port.
  return snmp::NewClient(std::string(TrimSpace(host)), static_cast<int>(p), std::move(c),
                         snmp::ParseSNMPVersion(version), timeout, 1, std::move(policy));
}

ostrel::Result<std::map<std::string, snmp::Value>> GetDeviceSnmpValues(const Context& ctx, const snmp::Client& client,
                                                                       std::span<const std::string> extra) {
  const std::string system[] = {kSnmpSysDescr, kSnmpSysUpTime, kSnmpSysName};
  auto values = client.Get(ctx, system);
  if (!values.ok()) return Error::Wrap("snmp query failed", values.error());
  // merge keeps entries that are already there, so an identifier present in both answers retains
  // the value from the system request.
  if (auto more = client.Get(ctx, extra); more.ok()) values->merge(*more);
  return values;
}

const snmp::Value& SnmpValue(const std::map<std::string, snmp::Value>& answer, const std::string& oid) {
  // Static, so the returned reference stays valid. A reference to a found value lives only as long
  // as the caller's map, so do not pass a temporary map and keep the result.
  static const snmp::Value kEmpty;
  auto it = answer.find(oid);
  return it == answer.end() ? kEmpty : it->second;
}

std::string ReasonPhrase(int code) {
  const std::string text = HttpStatusText(code);
  const size_t sp = text.find(' ');
  // Keeps what follows the first space: "404 Not Found" gives "Not Found".
  return sp == std::string::npos ? "" : text.substr(sp + 1);
}

bool ClosedAfterRequestSent(const HttpResult& res) {
  // A status other than 0 means the device did answer, so the error came later and is no sign of a
  // restart.
  if (!res.error || res.response.status != 0 || !res.request_sent) return false;
  // libcurl's words for a peer that hung up: "Empty reply from server",
  // "Recv failure: Connection reset by peer", "... unexpected eof ...".
  const std::string t = ToLower(res.error.Text());
  // The text was lowered first, so words added here must be lower case to match. Other errors,
  // such as a time-out, give false.
  return t.find("empty reply from server") != std::string::npos || t.find("connection reset") != std::string::npos ||
         t.find("eof") != std::string::npos;
}

Result DeviceFailed(const Stopwatch& sw, std::string diagnostic) {
  return NotAttempted(sw.Elapsed(), std::move(diagnostic));
}

}  // namespace ostrel::checkers
