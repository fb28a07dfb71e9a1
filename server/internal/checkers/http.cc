/*
 * Runs one HTTP probe per check and turns the answer into a verdict. Check wraps Probe, which
 * decodes the configuration, reads the URL, waits for a per-host slot, builds a client and a
 * request, and then judges status and keyword in that order. Problems found before the request is
 * sent end in NotAttempted; what happens after that ends in Verdict, which applies the monitor's
 * upside-down setting. The on_headers callback takes the time and decides whether the body is read
 * at all. The checker itself keeps only the shared policy and limiter.
 */
#include "server/internal/checkers/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/certificate.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/errors.h"
#include "server/internal/netx/http_client.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

using netx::SanitizeDiagnostic;

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};

// Binds accepted_status_codes leniently: the form has sent numbers, texts and
// lists over the years, and none of them should make a monitor unreadable.
struct LenientCodes {
  // A reference, so that decoding writes straight into the configuration's own list.
  std::vector<std::string>& out;
};

// Numbers become decimal text because the accepted list holds strings. Unsigned values are tested
// first, so those above the int64 maximum are not read through a signed type.
std::optional<std::string> WholeNumberText(const json::Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    // Cuts toward zero, so 204.9 becomes "204". The bound below lies just under 2^63, about
    // 9.223e18, which keeps the cast to int64_t defined.
    const double d = std::trunc(v.get<double>());
    // Past int64 no status code can match; drop the entry.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return std::to_string(static_cast<int64_t>(d));
  }
  return std::nullopt;
}

// Null keeps whatever list was there. Any other value clears it first, so true or an object leaves
// it empty, which IsStatusAccepted reads as 200-299. Unusable list elements are dropped one by
// one, and no input makes this return an error.
Error FromJson(const json::Value& v, LenientCodes& codes) {
  if (v.is_null()) return {};
  codes.out.clear();
  if (v.is_array()) {
    for (const json::Value& e : v) {
      if (e.is_string())
        codes.out.push_back(e.get<std::string>());
      else if (auto n = WholeNumberText(e))
        codes.out.push_back(*n);
    }
  } else if (v.is_string()) {
    const std::string_view t = TrimSpace(v.get_ref<const std::string&>());
    if (!t.empty()) codes.out.emplace_back(t);
  } else if (auto n = WholeNumberText(v)) {
    codes.out.push_back(*n);
  }
  return {};
}

// A decimal integer with an optional sign, as a status code list writes it.
std::optional<int64_t> ReadCode(std::string_view s) {
  s = TrimSpace(s);
  // from_chars takes a minus sign but no plus sign, so the plus is removed by hand.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up: "4o4" stops after the 4 and is refused instead of being read
  // as 4. A number too large for int64_t is reported through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

struct TargetUrl {
  std::string host;  // as the URL writes it, "[v6]" included
};

// Our own reading of the URL, so that a malformed one counts as bad
// configuration rather than an outage of the target.
ostrel::Result<TargetUrl> ParseTargetUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Error::New("out of memory");
  // With flags 0 libcurl does not guess a missing scheme; such a URL is an error.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    // The text is placed after "invalid URL: ", so its first capital is lowered. A second capital
    // marks an abbreviation such as "URL", which stays as it is.
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z' && !(why.size() > 1 && why[1] >= 'A' && why[1] <= 'Z'))
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    return Error::New(why);
  }
  // A missing part comes back as an empty string. libcurl allocates the text, so it is copied and
  // then released with curl_free, which accepts null.
  auto part = [&](CURLUPart p) {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &s, 0) == CURLUE_OK && s != nullptr) out = s;
    curl_free(s);
    return out;
  };
  const std::string scheme = ToLower(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return Error::New(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
  TargetUrl t{part(CURLUPART_HOST)};
  if (t.host.empty()) return Error::New("no host in URL");
  return t;
}

// The headers of the probe's request: configured ones under canonical names,
// then authentication. Framing headers are left to the client: a configured
// Content-Length or Transfer-Encoding would contradict the body it sends.
HttpHeaders RequestHeaders(const HTTPConfig& cfg) {
  HttpHeaders h;
  // The map is sorted by bytes, so capitals come before small letters. If "X-A" and "x-a" are both
  // configured, they share one canonical name and the value of "x-a" is the one that stays.
  for (const auto& [name, value] : cfg.headers) {
    const std::string canonical = CanonicalHeaderName(name);
    if (EqualFold(canonical, "Content-Length") || EqualFold(canonical, "Transfer-Encoding") ||
        EqualFold(canonical, "Trailer"))
      continue;
    h.Remove(canonical);
    h.Add(canonical, value);
  }
  // The user name alone selects basic authentication; an empty password still gives "user:". In
  // both branches a configured Authorization header is removed first, so that two are never sent.
  if (!cfg.basic_auth_user.empty()) {
    h.Remove("Authorization");
    h.Add("Authorization", "Basic " + Base64StdEncode(cfg.basic_auth_user + ":" + cfg.basic_auth_pass));
  } else if (!cfg.bearer_token.empty()) {
    h.Remove("Authorization");
    h.Add("Authorization", "Bearer " + cfg.bearer_token);
  }
  return h;
}

// The certificate details of a response that came over TLS, or null.
json::Value TLSDetails(const HttpResponse& resp) {
  if (!resp.tls || resp.tls->peer_chain_der.empty()) return nullptr;
  // The first entry of the chain is the server's own certificate; issuers follow it.
  const std::string& der = resp.tls->peer_chain_der.front();
  // d2i_X509 moves the pointer it is given, so it gets this local copy. A certificate that does
  // not parse gives null details, not a failed check.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert) return nullptr;
  const TLSConnectionState state{resp.tls->version, resp.tls->cipher_id, resp.tls->cipher_name};
  const CertificateValidity v = JudgeValidity(cert.get(), Time::Now());
  return ExtractPeerCertificateDetails(cert.get(), v.days_remaining, v.expired, v.not_yet_valid, state);
}

// Ends a transfer once its headers have told us all we need.
const Error& ErrBodyNotNeeded() {
  // One shared instance, made on first use and returned by reference, so callbacks need not build
  // an error for each response.
  static const Error e = Error::New("response body not needed");
  return e;
}

}  // namespace

Error FromJson(const json::Value& v, HTTPConfig& out) {
  // Wrapping the list selects the lenient FromJson overload for this field only. The others stay
  // strict: a max_redirects of 2.5 is a decoding error.
  LenientCodes codes{out.accepted_status_codes};
  json::ObjectReader r(v, "HTTPConfig");
  r.Field("url", out.url)
      .Field("method", out.method)
      .Field("accepted_status_codes", codes)
      .Field("headers", out.headers)
      .Field("body", out.body)
      .Field("keyword", out.keyword)
      .Field("invert_keyword", out.invert_keyword)
      .Field("basic_auth_user", out.basic_auth_user)
      .Field("basic_auth_pass", out.basic_auth_pass)
      .Field("bearer_token", out.bearer_token)
      .Field("max_redirects", out.max_redirects);
  return r.Finish();
}

bool FromBareConfigString(std::string_view text, HTTPConfig& out) {
  if (!IsWebUrl(text)) return false;
  out.url = std::string(text);
  return true;
}

bool IsStatusAccepted(int code, const std::vector<std::string>& accepted) {
  if (accepted.empty()) return code >= 200 && code <= 299;
  for (const std::string& entry : accepted) {
    const std::string_view e = TrimSpace(entry);
    const size_t dash = e.find('-');
    if (dash == std::string_view::npos) {
      // An entry that does not read is an empty optional, which equals no number, so it is passed
      // over and the search goes on.
      if (ReadCode(e) == code) return true;
      continue;
    }
    if (e.find('-', dash + 1) != std::string_view::npos) continue;  // "200-300-400" is no range
    const auto low = ReadCode(e.substr(0, dash));
    const auto high = ReadCode(e.substr(dash + 1));
    // A reversed range such as "204-200" matches nothing, since no code is both at least 204 and
    // at most 200. An entry with a missing side, such as "-", has no low or high and is skipped
    // too.
    if (low && high && *low <= code && code <= *high) return true;
  }
  return false;
}

std::string CanonicalHeaderName(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenChar(c)) return std::string(name);
  std::string out(name);
  // True at the start and after each dash. "X-API-KEY" keeps X, A and K and lowers the rest,
  // giving "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

HTTPChecker::HTTPChecker(std::shared_ptr<const netx::Policy> policy,
                         std::shared_ptr<netx::HostConcurrencyLimiter> limiter)
    : policy_(Required(std::move(policy), "outbound policy")),
      limiter_(Required(std::move(limiter), "host probe limiter")) {}

Result HTTPChecker::Check(const Context& ctx, const Target& target) const {
  return CatchProbeException([&] { return Probe(ctx, target); });
}

Result HTTPChecker::Probe(const Context& ctx, const Target& target) const {
  Stopwatch sw;
  HTTPConfig cfg;
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid monitor configuration: {}", err.Text())));
  if (cfg.url.empty()) return NotAttempted(sw.Elapsed(), "target URL is required");
  auto url = ParseTargetUrl(cfg.url);
  if (!url.ok())
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid URL: {}", url.error().Text())));

  // Slots are kept per host as the URL writes it. The slot stays in scope until Probe returns, so
  // it covers the whole transfer.
  auto slot = AcquireProbeSlot(*limiter_, ctx, url->host, TimeoutOr(target, kDefaultTimeout));
  if (!slot.ok()) return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(slot.error().Text()));
  sw = Stopwatch();  // the wait for a slot is ours, not the target's

  netx::HTTPClientOptions opts;
  opts.policy = policy_;
  opts.timeout = TimeoutOr(target, kDefaultTimeout);
  // Clamped before narrowing: a value past the int range would otherwise change its meaning in the
  // cast.
  opts.max_redirects = static_cast<int>(std::clamp<int64_t>(cfg.max_redirects, 0, std::numeric_limits<int>::max()));
  opts.insecure_skip_verify = target.tls_verify_disabled;
  const std::unique_ptr<netx::HTTPClient> client = netx::NewHTTPClient(std::move(opts));

  HttpRequest req;
  req.method = cfg.method.empty() ? "GET" : cfg.method;
  req.url = cfg.url;
  req.body = cfg.body;
  req.headers = RequestHeaders(cfg);
  // Checked before anything is sent, so a line break in a header value or method counts as a
  // configuration problem, not as an outage.
  if (Error err = ValidateHttpRequest(req))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("request creation failed: {}", err.Text())));
  req.capture_tls = true;
  req.max_body_bytes = kMaxKeywordBytes;
  std::optional<std::chrono::nanoseconds> at_headers;
  // Captures locals by reference, so it may run only while Do is running. Time is taken here so
  // that a long body download does not count as response time.
  req.on_headers = [&](const HttpResponse& head) -> Error {
    at_headers = sw.Elapsed();
    // Without a keyword, or with a status that fails anyway, the body is never read.
    if (cfg.keyword.empty() || !IsStatusAccepted(head.status, cfg.accepted_status_codes)) return ErrBodyNotNeeded();
    return {};
  };

  HttpResult res = client->Do(ctx, std::move(req));
  // Without headers, as after a refused connection, the time of the whole attempt is used.
  const auto duration = at_headers.value_or(sw.Elapsed());
  // An error of the body-reading kind goes on, because a status has arrived by then and can still
  // be judged. Any other error fails the check without details.
  if (res.error && !res.error.Is(ErrHttpBodyRead()))
    return Verdict(target, false, duration, SanitizeDiagnostic(res.error.Text()));

  const HttpResponse& resp = res.response;
  json::Value details = TLSDetails(resp);
  if (details.is_null()) details = json::Value::object();
  details["status_code"] = resp.status;

  // The callback asked the same question only to decide about reading the body; the verdict is
  // given here, before body errors are looked at. A refused status therefore wins over a broken
  // body.
  if (!IsStatusAccepted(resp.status, cfg.accepted_status_codes))
    return Verdict(target, false, duration, fmt::format("HTTP status {} not accepted", resp.status),
                   std::move(details));
  if (cfg.keyword.empty()) return Verdict(target, true, duration, "", std::move(details));

  // Past the cap the search runs on the first kMaxKeywordBytes bytes.
  if (res.error && !res.error.Is(netx::ErrBodyTooLarge()))
    return Verdict(target, false, duration, SanitizeDiagnostic(fmt::format("body read error: {}", res.error.Text())),
                   std::move(details));
  // Compares exact bytes, so case matters. A keyword that starts before the cap and ends after it
  // is not found.
  const bool found = std::string_view(resp.body).find(cfg.keyword) != std::string_view::npos;
  if (!found && !cfg.invert_keyword)
    return Verdict(target, false, duration, fmt::format("keyword {} not found in response", Quote(cfg.keyword)),
                   std::move(details));
  if (found && cfg.invert_keyword)
    return Verdict(target, false, duration, fmt::format("unwanted keyword {} found in response", Quote(cfg.keyword)),
                   std::move(details));
  return Verdict(target, true, duration, "", std::move(details));
}

// Checkers made from the same deps share one limiter, so their probes of a host count together.
std::shared_ptr<Checker> MakeHTTPChecker(const CheckerDeps& deps) {
  return std::make_shared<HTTPChecker>(deps.policy, deps.limiter);
}

}  // namespace ostrel::checkers
