// The HTTP client of every probe and device action, held to the policy.
//
// Every socket's numeric address is checked right before it is opened (so a
// name that resolves differently between look-up and connect gains nothing),
// every redirect's host must pass ValidateHost, proxies from the environment
// are ignored, and response headers are capped at 65,536 bytes. Build one per
// probe or action: every request opens a new connection with a full TLS
// handshake, as a first-time client would; only the loaded trust anchors and
// the calling thread's idle curl handles are shared. Do runs one request at a
// time per client (calls are serialised).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/http_client.h"
#include "server/internal/netx/policy.h"

namespace ostrel::netx {

struct HTTPClientOptions {
  std::shared_ptr<const Policy> policy;  // required
  // The whole request, redirects and body included; 0 or less: 10 seconds.
  std::chrono::nanoseconds timeout{0};
  // Most requests in one redirect chain, the first included, so 10 lets 9
  // redirects through; 0 or less: 10 (redirects cannot be switched off).
  int max_redirects = 0;
  bool insecure_skip_verify = false;  // certificate and host name checks off
  bool cookie_jar = false;            // keep cookies across this client's requests
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options);
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends request and follows redirects. The client sets the request's
  // redirect settings and time limit; callers set method, URL, headers, body,
  // max_body_bytes (ErrBodyTooLarge past it), capture_tls and on_body. A hop
  // to a refused address fails with ErrBlockedDestination, a refused redirect
  // with "redirect destination blocked: ...", a long chain with
  // ErrTooManyRedirects; all come wrapped in ErrHttpTransport.
  HttpResult Do(const Context& ctx, HttpRequest request);

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  Error CheckRedirect(const HttpRedirect& r);

  const std::shared_ptr<const Policy> policy_;
  const std::chrono::nanoseconds timeout_;
  const int max_redirects_;
  std::mutex mu_;                     // held for a whole Do
  const Context* current_ = nullptr;  // the running Do's context, for redirect checks
  std::unique_ptr<HttpClient> client_;
};

// Cannot fail with these options.
std::unique_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options);

}  // namespace ostrel::netx
