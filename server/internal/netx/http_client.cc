#include "server/internal/netx/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/pkg/runtime/required.h"
#include "server/internal/netx/errors.h"

namespace ostrel::netx {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};
constexpr int kDefaultMaxRedirects = 10;
constexpr size_t kMaxHeaderBytes = 65536;

// The host of an absolute URL as the redirect check needs it: "host:port"
// or "[v6]:port", so ValidateHost can take it apart.
std::string UrlHost(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

HTTPClient::HTTPClient(HTTPClientOptions options)
    : policy_(Required(std::move(options.policy), "outbound policy")),
      timeout_(options.timeout.count() > 0 ? options.timeout : kDefaultTimeout),
      max_redirects_(options.max_redirects > 0 ? options.max_redirects : kDefaultMaxRedirects) {
  HttpClientOptions o;
  o.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  o.verify_tls = !options.insecure_skip_verify;
  o.ignore_proxies = true;  // a proxy would make the connection on our behalf, past the policy
  o.fresh_connections = true;
  o.cookie_jar = options.cookie_jar;
  o.max_header_bytes = kMaxHeaderBytes;
  std::shared_ptr<const Policy> policy = policy_;
  o.connect_gate = [policy](const HttpPeerAddress& peer) -> Error {
    const auto* bytes = reinterpret_cast<const uint8_t*>(peer.bytes.data());
    return policy->ValidateIP({bytes, peer.bytes.size()});
  };
  o.on_redirect = [this](const HttpRedirect& r) { return CheckRedirect(r); };
  client_ = std::make_unique<HttpClient>(std::move(o));
}

Error HTTPClient::CheckRedirect(const HttpRedirect& r) {
  // r.redirects counts this one, so the chain has made that many requests.
  if (r.redirects >= max_redirects_) return ErrTooManyRedirects();
  const Context ctx = current_ != nullptr ? *current_ : Context();
  if (Error err = policy_->ValidateHost(ctx, UrlHost(r.to_url)))
    return Error::Wrap("redirect destination blocked", err);
  return {};
}

HttpResult HTTPClient::Do(const Context& ctx, HttpRequest request) {
  std::lock_guard lock(mu_);
  current_ = &ctx;
  request.follow_redirects = true;
  // The hook stops the chain first, with this package's error identity.
  request.max_redirects = max_redirects_;
  request.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
  HttpResult res = client_->Do(ctx, request);
  current_ = nullptr;
  return res;
}

std::unique_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options) {
  return std::make_unique<HTTPClient>(std::move(options));
}

}  // namespace ostrel::netx
