// The one outbound HTTP client of both programs, over libcurl.
//
// An HttpClient holds the settings that stay fixed for its callers (trust,
// proxies, cookie jar, connection gate, redirect hook) and runs any number of
// requests at once from any thread. Every request runs under a Context: it
// ends at the earlier of its own time limit and the context's deadline, and a
// cancelled context wakes the transfer at once.
//
// Failures carry their phase: ErrHttpTransport() when no final response
// headers arrived (connect, TLS, send, headers, redirects), ErrHttpBodyRead()
// when the headers did and reading the body failed. Context ends wrap
// ErrCanceled() / ErrDeadlineExceeded(); hook errors are wrapped unchanged, so
// callers can test all of these with Error::Is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/http_message.h"

namespace ostrel {

// Initialises libcurl once per process. Call from main before starting any
// thread; HttpClient also calls it, so tests need not.
void InitHttpGlobal();

// Phase tags: every failed request wraps exactly one of the two.
const Error& ErrHttpTransport();  // "http request failed before the response headers"
const Error& ErrHttpBodyRead();   // "reading the http response body failed"
// Causes the client produces itself.
const Error& ErrHttpBodyTooLarge();      // "response body exceeds maximum allowed size"
const Error& ErrHttpHeadersTooLarge();   // "response header too large"
const Error& ErrHttpTooManyRedirects();  // "too many redirects"

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";  // sent as given
  std::string url;             // absolute http:// or https:// address
  HttpHeaders headers;         // no User-Agent and no Accept of curl's unless set here
  std::string body;            // sent when not empty (always for POST)
  // Whole-exchange limit including redirects; zero means the client's limit.
  std::chrono::milliseconds timeout{0};
  // Body bytes kept (or streamed) before failing with ErrHttpBodyTooLarge;
  // a body of exactly this size is fine. Negative: unlimited.
  int64_t max_body_bytes = -1;
  // Follow 301/302/303/307/308 with a Location, at most max_redirects times.
  // 301-303 turn any method but GET/HEAD into a body-less GET; a change of host
  // drops Authorization, Cookie, X-API-KEY and Host.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Fill HttpResponse::tls for responses that came over TLS.
  bool capture_tls = false;
  // Streaming: each body chunk goes here (on the calling thread) instead of
  // into HttpResponse::body. An error aborts the transfer and is returned
  // (wrapped, body phase).
  std::function<Error(std::string_view chunk)> on_body;
  // Called once the final answer's headers have arrived (not for a redirect
  // being followed), before its first body chunk, with status, headers and
  // content_length set. An error aborts the transfer and is returned
  // (wrapped, body phase).
  std::function<Error(const HttpResponse& head)> on_headers;
};

struct HttpTlsInfo {
  uint16_t version = 0;                     // protocol number: 0x0303 TLS 1.2, 0x0304 TLS 1.3
  uint16_t cipher_id = 0;                   // IANA suite number
  std::string cipher_name;                  // IANA name, e.g. "TLS_AES_128_GCM_SHA256"
  std::vector<std::string> peer_chain_der;  // leaf first
};

struct HttpResponse {
  int status = 0;               // 0 when no response headers arrived
  std::string status_text;      // "404 Not Found"
  HttpHeaders headers;          // of the final response
  std::string body;             // empty in streaming mode
  int64_t content_length = -1;  // declared length, -1 when none
  std::string effective_url;    // after redirects
  std::optional<HttpTlsInfo> tls;
};

// A response, an error, or (for a body-phase failure) both: then the response
// holds the status, headers and the body bytes received before the failure,
// e.g. the first max_body_bytes bytes with ErrHttpBodyTooLarge.
struct [[nodiscard]] HttpResult {
  HttpResponse response;
  Error error;
  // The last request of the chain went out whole (headers and body) before
  // the exchange ended, so a peer that then dropped the connection had it.
  bool request_sent = false;
  bool ok() const { return error.ok(); }
};

struct HttpPeerAddress {
  std::string ip;     // text form, e.g. "127.0.0.1" or "::1"
  std::string bytes;  // 4 or 16 raw address bytes
  uint16_t port = 0;
};

struct HttpRedirect {
  std::string from_url;
  std::string to_url;  // resolved, absolute
  int status = 0;
  int redirects = 0;   // redirects in the chain so far, this one included
  std::string method;  // of the next request
};

// Why request cannot be sent as it stands: a method or header name that is
// not an HTTP token, or a header value holding CR, LF or NUL (curl would put
// them on the wire as they are). Do refuses such a request with this cause;
// callers may ask first to tell bad input from a failed transfer.
Error ValidateHttpRequest(const HttpRequest& request);

// Host name resolution override, like curl's "host:port:address".
struct HttpResolveEntry {
  std::string host;
  uint16_t port = 0;
  std::string address;
};

struct HttpClientOptions {
  // Default limit for requests without one; zero: only the context's.
  std::chrono::milliseconds timeout{0};
  bool verify_tls = true;  // peer chain and host name
  // Trust anchors (PEM file). Empty: $SSL_CERT_FILE when set, else the system
  // store. Loaded once per process and shared (SharedTrustStore).
  std::string ca_file;
  // Every request on a new connection with a full handshake (no kept
  // connection, no resumed TLS session), as a first-time client sees the
  // server. Such a client borrows curl handles kept per calling thread, so a
  // client made per request costs no handle set-up.
  bool fresh_connections = false;
  // Ignore *_proxy in the environment. Loopback never goes through a proxy.
  bool ignore_proxies = false;
  // Keep cookies in memory across this client's requests.
  bool cookie_jar = false;
  size_t max_header_bytes = 65536;
  // Called with the numeric address before every socket is opened; an error
  // refuses the connection before any packet is sent and is the request's cause.
  std::function<Error(const HttpPeerAddress&)> connect_gate;
  // Called before each redirect is followed; an error stops the chain and is
  // the request's cause.
  std::function<Error(const HttpRedirect&)> on_redirect;
  std::vector<HttpResolveEntry> resolve;
};

// Thread-safe; must outlive the requests running on it. The hooks run on the
// thread that called Do, possibly on several threads at once. Unless
// fresh_connections is set, idle connections are kept for reuse by later
// requests of the same client.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends request and reads the answer under ctx; never throws for transport
  // or protocol failures (see HttpResult).
  HttpResult Do(const Context& ctx, const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
