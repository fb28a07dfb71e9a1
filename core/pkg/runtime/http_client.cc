#include "core/pkg/runtime/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/pkg/runtime/text.h"
#include "core/pkg/runtime/trust_store.h"

namespace ostrel {

const Error& ErrHttpTransport() {
  static const Error e = Error::New("http request failed before the response headers");
  return e;
}
const Error& ErrHttpBodyRead() {
  static const Error e = Error::New("reading the http response body failed");
  return e;
}
const Error& ErrHttpBodyTooLarge() {
  static const Error e = Error::New("response body exceeds maximum allowed size");
  return e;
}
const Error& ErrHttpHeadersTooLarge() {
  static const Error e = Error::New("response header too large");
  return e;
}
const Error& ErrHttpTooManyRedirects() {
  static const Error e = Error::New("too many redirects");
  return e;
}

void InitHttpGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

constexpr size_t kMaxIdleHandles = 8;
// A redirect answer's own body is read and dropped up to this size, so the
// connection can be reused; beyond it the connection is given up instead.
constexpr size_t kMaxRedirectBody = 64 * 1024;

class SList {
 public:
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list_); }
  void Append(const std::string& s) {
    if (curl_slist* n = curl_slist_append(list_, s.c_str())) list_ = n;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A parsed URL; Set on a handle that already holds one resolves a reference.
class Url {
 public:
  Url() : h_(curl_url()) {}
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  ~Url() { curl_url_cleanup(h_); }
  CURLUcode Set(const std::string& s) {
    return h_ ? curl_url_set(h_, CURLUPART_URL, s.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  }
  CURLUcode SetPart(CURLUPart part, const char* v) { return curl_url_set(h_, part, v, 0); }
  std::optional<std::string> Get(CURLUPart part) const {
    char* out = nullptr;
    if (!h_ || curl_url_get(h_, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

// The URL as the caller wrote it, with a password in it replaced.
std::string RedactedUrl(const std::string& url) {
  Url u;
  if (u.Set(url) != CURLUE_OK || !u.Get(CURLUPART_PASSWORD)) return url;
  u.SetPart(CURLUPART_PASSWORD, "xxxxx");
  return u.Get(CURLUPART_URL).value_or(url);
}

// "Get", "Post": the operation word of transport error texts.
std::string OperationWord(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = ToLower(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool IsRedirectStatus(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// State of one transfer (one hop of a redirect chain), shared with curl's
// callbacks on the calling thread.
struct Hop {
  CURL* easy = nullptr;
  bool follow_redirects = false;
  int64_t max_body = -1;
  size_t max_header = 0;
  bool capture_tls = false;
  const std::function<Error(std::string_view)>* on_body = nullptr;
  const std::function<Error(const HttpResponse&)>* on_headers = nullptr;
  const std::function<Error(const HttpPeerAddress&)>* gate = nullptr;

  HttpResponse resp;
  std::vector<std::pair<std::string, std::string>> fields;  // of the response being read
  std::string reason;                                       // reason phrase on the wire
  bool headers_done = false;
  bool redirecting = false;  // the final headers ask for a redirect that will be followed
  size_t header_bytes = 0;
  bool headers_too_large = false;
  int64_t body_bytes = 0;
  bool body_too_large = false;
  Error consumer_error;
  size_t redirect_body = 0;
  bool redirect_body_dropped = false;
  Error gate_error;
  int sockets_opened = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
};

void CaptureTls(Hop& h) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(h.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return;
  if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return;
  SSL* ssl = static_cast<SSL*>(info->internals);
  HttpTlsInfo tls;
  tls.version = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    tls.cipher_id = SSL_CIPHER_get_protocol_id(c);
    if (const char* n = SSL_CIPHER_standard_name(c)) tls.cipher_name = n;
  }
  auto add_der = [&](X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return;
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &p) == len) tls.peer_chain_der.push_back(std::move(der));
  };
  // On the client side the chain starts with the leaf.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) add_der(sk_X509_value(chain, i));
  } else if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    add_der(leaf);
  }
  h.resp.tls = std::move(tls);
}

void FinishHeaders(Hop& h) {
  h.headers_done = true;
  HttpResponse& r = h.resp;
  for (auto& [name, value] : h.fields) r.headers.Add(std::move(name), std::move(value));
  h.fields.clear();
  r.status_text = HttpStatusText(r.status);
  if (r.status_text.find(' ') == std::string::npos && !h.reason.empty()) r.status_text += " " + h.reason;
  r.content_length = -1;
  if (!r.headers.Has("Transfer-Encoding")) {
    if (auto cl = r.headers.Get("Content-Length")) {
      auto n = ParseInt64(TrimSpace(*cl));
      if (n.ok() && *n >= 0) r.content_length = *n;
    }
  }
  if (h.capture_tls) CaptureTls(h);
  h.redirecting = h.follow_redirects && IsRedirectStatus(r.status) && r.headers.Has("Location");
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  size_t len = size * n;
  h.header_bytes += len;
  if (h.header_bytes > h.max_header) {
    h.headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response: interim, or a retry after auth
    h.fields.clear();
    h.resp.headers.Clear();
    h.resp.tls.reset();
    h.headers_done = false;
    h.resp.status = 0;
    h.reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t i = 0;
      int code = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
      h.resp.status = code;
      h.reason = std::string(TrimSpace(rest.substr(i)));
    }
    return len;
  }
  if (h.headers_done) return len;  // trailers
  if (line.empty()) {
    if (h.resp.status >= 200) FinishHeaders(h);
    if (h.headers_done && !h.redirecting && h.on_headers && *h.on_headers) {
      if (Error err = (*h.on_headers)(h.resp)) {
        h.consumer_error = err;
        return 0;
      }
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !h.fields.empty()) {  // obsolete line folding
    h.fields.back().second.append(" ").append(TrimSpace(line));
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    h.fields.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                          std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  Hop& h = *static_cast<Hop*>(p);
  size_t len = size * n;
  if (h.redirecting) {
    h.redirect_body += len;
    if (h.redirect_body > kMaxRedirectBody) {
      h.redirect_body_dropped = true;
      return 0;
    }
    return len;
  }
  size_t keep = len;
  bool over = false;
  if (h.max_body >= 0 && h.body_bytes + static_cast<int64_t>(len) > h.max_body) {
    keep = static_cast<size_t>(h.max_body - h.body_bytes);
    over = true;
  }
  if (keep > 0) {
    if (h.on_body && *h.on_body) {
      Error err;
      try {
        err = (*h.on_body)(std::string_view(data, keep));
      } catch (const std::exception& e) {
        err = Error::New(std::string("body consumer failed: ") + e.what());
      } catch (...) {
        err = Error::New("body consumer failed");
      }
      if (err) {
        h.consumer_error = err;
        return 0;
      }
    } else {
      h.resp.body.append(data, keep);
    }
    h.body_bytes += static_cast<int64_t>(keep);
  }
  if (over) {
    h.body_too_large = true;
    return 0;
  }
  return len;
}

curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* a) {
  Hop& h = *static_cast<Hop*>(p);
  if (h.gate && *h.gate) {
    HttpPeerAddress peer;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&a->addr);
      peer.bytes.assign(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      peer.port = ntohs(sin->sin_port);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a->addr);
      peer.bytes.assign(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
      peer.port = ntohs(sin6->sin6_port);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    }
    peer.ip = text;
    Error err;
    try {
      err = (*h.gate)(peer);
    } catch (...) {
      err = Error::New("connection gate failed");
    }
    if (err) {
      h.gate_error = err;
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd >= 0) ++h.sockets_opened;
  return fd;
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void FreeHandles(const Handles& h) {
  curl_easy_cleanup(h.easy);
  curl_multi_cleanup(h.multi);
}

// The handles that fresh-connection clients of one thread pass on to each
// other: they keep no connection or session, only their allocations.
struct ThreadHandles {
  std::optional<Handles> idle;
  ~ThreadHandles() {
    if (idle) FreeHandles(*idle);
  }
};
thread_local ThreadHandles t_handles;

// Gives every TLS context curl makes the shared trust anchors instead of a
// bundle parsed per connection. curl calls this before it fills the
// context's store, so it then finds ours with no file to add.
CURLcode UseSharedStore(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Runs one transfer to its end, or until ctx ends (then nullopt).
std::optional<CURLcode> RunTransfer(const Context& ctx, const Handles& hs) {
  if (curl_multi_add_handle(hs.multi, hs.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::optional<CURLcode> result;
  {
    // Wakes the poll below at once; curl's own progress check runs only about
    // once a second.
    CURLM* multi = hs.multi;
    auto wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(hs.multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(hs.multi, &left))
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        if (!result) result = CURLE_RECV_ERROR;
        break;
      }
      if (ctx.Err()) break;
      curl_multi_poll(hs.multi, nullptr, 0, ctx.BoundMs(std::chrono::seconds(1)), nullptr);
    }
  }
  curl_multi_remove_handle(hs.multi, hs.easy);
  return result;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::string ca_file;
  TrustStorePtr trust;  // null: curl loads ca_file itself (and reports why it cannot)
  std::string noproxy;
  SList resolve;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<Handles> pool;  // guarded by pool_mu

  explicit Impl(HttpClientOptions o) : opts(std::move(o)) {
    InitHttpGlobal();
    ca_file = opts.ca_file;
    if (ca_file.empty())
      if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca_file = env;
    if (opts.verify_tls)
      if (auto store = SharedTrustStore(opts.ca_file); store.ok()) trust = std::move(*store);
    if (opts.ignore_proxies) {
      noproxy = "*";
    } else {
      // Setting our list replaces the environment's, so carry it over.
      noproxy = "localhost,127.0.0.0/8,::1";
      const char* env = std::getenv("no_proxy");
      if (!env || !*env) env = std::getenv("NO_PROXY");
      if (env && *env) noproxy.append(",").append(env);
    }
    for (const auto& r : opts.resolve) {
      std::string addr = r.address;
      if (addr.find(':') != std::string::npos && !addr.starts_with("[")) addr = "[" + addr + "]";
      resolve.Append(r.host + ":" + std::to_string(r.port) + ":" + addr);
    }
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareUnlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      if (opts.cookie_jar) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
  }

  ~Impl() {
    for (Handles& h : pool) FreeHandles(h);
    if (share) curl_share_cleanup(share);
  }

  static void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void ShareUnlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Impl*>(p)->share_locks[static_cast<size_t>(data)].unlock();
  }

  std::optional<Handles> Acquire() {
    if (opts.fresh_connections && t_handles.idle) return std::exchange(t_handles.idle, std::nullopt);
    if (!opts.fresh_connections) {
      std::lock_guard lock(pool_mu);
      if (!pool.empty()) {
        Handles h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    Handles h{curl_multi_init(), curl_easy_init()};
    if (!h.multi || !h.easy) {
      if (h.easy) curl_easy_cleanup(h.easy);
      if (h.multi) curl_multi_cleanup(h.multi);
      return std::nullopt;
    }
    return h;
  }

  void Release(Handles h) {
    if (opts.fresh_connections) {
      // The share dies with this client; the handles outlive it.
      curl_easy_setopt(h.easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
      if (!t_handles.idle) {
        t_handles.idle = h;
        return;
      }
    } else {
      std::lock_guard lock(pool_mu);
      if (pool.size() < kMaxIdleHandles) {
        pool.push_back(h);
        return;
      }
    }
    FreeHandles(h);
  }

  // Sets every option of one hop on a reset handle; headers must outlive the transfer.
  void Setup(Hop& hop, SList& headers_out, const Context& run, const std::string& url, const std::string& method,
             const std::string& body, const HttpHeaders& headers) {
    CURL* e = hop.easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opts.verify_tls ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opts.verify_tls ? 2L : 0L);
    if (trust) {
      curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &UseSharedStore);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.get());
      // curl's own cache would keep the store it filled (ours) in the multi
      // handle and give it to the next client on these handles.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    } else if (!ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    }
    if (opts.fresh_connections) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // A resumed session may come without the peer's chain.
    if (hop.capture_tls || opts.fresh_connections) curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
    if (resolve.get()) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
    // An empty file list switches the cookie engine on; the jar lives in the share.
    if (opts.cookie_jar) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    if (auto left = run.Remaining()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(run.BoundMs(*left)));

    bool sends_body = false;
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!body.empty() || method == "POST") {
      sends_body = true;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : headers.All())
      headers_out.Append(value.empty() ? name + ";" : name + ": " + value);
    // curl would otherwise wait up to a second for a "100 Continue" that many
    // servers never send, and label every body as a form.
    if (!headers.Has("Expect")) headers_out.Append("Expect:");
    if (sends_body && !headers.Has("Content-Type")) headers_out.Append("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_out.get());
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

namespace {

Error TransportError(const std::string& method, const std::string& url, const Error& cause) {
  return Error::WithCauses(OperationWord(method) + " " + Quote(RedactedUrl(url)) + ": " + cause.Text(),
                           {ErrHttpTransport(), cause});
}

Error BodyError(const Error& cause) { return Error::WithCauses(cause.Text(), {ErrHttpBodyRead(), cause}); }

// The context's end, or the request's own limit, if either has passed.
Error ContextCause(const Context& ctx, const Context& run) {
  if (Error e = ctx.Err()) return e;
  if (run.Err()) return Error::WithCauses("request time limit exceeded", {ErrDeadlineExceeded()});
  return {};
}

// Why a hop failed, or no error when it did not.
Error HopCause(const Hop& hop, std::optional<CURLcode> rc, bool request_sent, const Context& ctx, const Context& run) {
  if (rc && *rc == CURLE_OK) {
    if (!hop.headers_done) return Error::New("no response headers received");
    return {};
  }
  if (rc && *rc == CURLE_WRITE_ERROR && hop.redirect_body_dropped) return {};
  if (Error e = ContextCause(ctx, run)) return e;
  if (!rc) return Error::New("transfer stopped");
  if (hop.headers_too_large) return ErrHttpHeadersTooLarge();
  // libcurl refuses a single header line longer than its own limit (100 KB)
  // before our header callback sees it, and calls that running out of memory.
  if (*rc == CURLE_OUT_OF_MEMORY && request_sent && !hop.headers_done) return ErrHttpHeadersTooLarge();
  if (hop.body_too_large) return ErrHttpBodyTooLarge();
  if (hop.consumer_error) return hop.consumer_error;
  if (hop.gate_error && hop.sockets_opened == 0) return hop.gate_error;
  return Error::New(hop.errbuf[0] ? std::string(hop.errbuf) : std::string(curl_easy_strerror(*rc)));
}

// Whether the hop's request left whole: libcurl counts the bytes of the
// first send (headers, and a small body with them) and the body bytes sent.
bool RequestSent(CURL* easy, size_t body_size) {
  long request_bytes = 0;
  curl_off_t body_bytes = 0;
  if (curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes) != CURLE_OK ||
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &body_bytes) != CURLE_OK)
    return false;
  return request_bytes > 0 && body_bytes >= static_cast<curl_off_t>(body_size);
}

// The state that a redirect chain carries from hop to hop.
struct Chain {
  std::string url;
  std::string method;
  std::string body;
  HttpHeaders headers;
  int redirects = 0;
};

// Moves chain to the target of a redirect answer, or says why it must stop.
Error NextHop(Chain& c, int status, const std::string& location, int max_redirects,
              const std::function<Error(const HttpRedirect&)>& hook) {
  Url current;
  Url next;
  if (current.Set(c.url) != CURLUE_OK || next.Set(c.url) != CURLUE_OK || next.Set(location) != CURLUE_OK)
    return TransportError(c.method, c.url, Error::New("failed to parse Location header " + Quote(location)));
  std::string next_url = next.Get(CURLUPART_URL).value_or(location);
  std::string scheme = ToLower(next.Get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https")
    return TransportError(c.method, next_url, Error::New("unsupported protocol scheme " + Quote(scheme)));
  if (c.redirects >= max_redirects) return TransportError(c.method, next_url, ErrHttpTooManyRedirects());
  if ((status == 301 || status == 302 || status == 303) && c.method != "GET" && c.method != "HEAD") {
    c.method = "GET";
    c.body.clear();
    c.headers.Remove("Content-Type");
    c.headers.Remove("Content-Length");
  }
  // Credentials meant for one host never travel to another; an API key
  // header is as much a credential as Authorization.
  if (!EqualFold(current.Get(CURLUPART_HOST).value_or(""), next.Get(CURLUPART_HOST).value_or(""))) {
    for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Host", "X-Api-Key"})
      c.headers.Remove(h);
  }
  ++c.redirects;
  if (hook) {
    if (Error e = hook(HttpRedirect{c.url, next_url, status, c.redirects, c.method}))
      return TransportError(c.method, next_url, e);
  }
  c.url = std::move(next_url);
  return {};
}

}  // namespace

Error ValidateHttpRequest(const HttpRequest& request) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!ValidToken(method)) return Error::New("invalid method " + Quote(method));
  for (const auto& [name, value] : request.headers.All()) {
    if (!ValidToken(name)) return Error::New("invalid header field name " + Quote(name));
    if (!ValidFieldValue(value)) return Error::New("invalid header field value for " + Quote(name));
  }
  return {};
}

HttpResult HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  HttpResult out;
  Chain chain{request.url, request.method.empty() ? "GET" : request.method, request.body, request.headers};
  const std::string& url = chain.url;
  const std::string& method = chain.method;

  if (Error invalid = ValidateHttpRequest(request)) {
    out.error = TransportError(method, url, invalid);
    return out;
  }

  auto limit = request.timeout.count() > 0 ? request.timeout : impl_->opts.timeout;
  Context run = limit.count() > 0 ? ctx.WithTimeout(limit) : ctx;
  auto acquired = impl_->Acquire();
  if (!acquired) {
    out.error = TransportError(method, url, Error::New("out of memory creating a transfer"));
    return out;
  }
  Handles hs = *acquired;
  struct ReleaseGuard {
    Impl* impl;
    Handles hs;
    ~ReleaseGuard() { impl->Release(hs); }
  } guard{impl_.get(), hs};

  int max_redirects = request.max_redirects < 0 ? 0 : request.max_redirects;
  for (;;) {
    if (Error e = ContextCause(ctx, run)) {
      out.error = TransportError(method, url, e);
      return out;
    }
    Hop hop;
    hop.easy = hs.easy;
    hop.follow_redirects = request.follow_redirects;
    hop.max_body = request.max_body_bytes;
    hop.max_header = impl_->opts.max_header_bytes;
    hop.capture_tls = request.capture_tls;
    hop.on_body = &request.on_body;
    hop.on_headers = &request.on_headers;
    hop.gate = &impl_->opts.connect_gate;
    SList header_list;
    impl_->Setup(hop, header_list, run, url, method, chain.body, chain.headers);
    std::optional<CURLcode> rc = RunTransfer(run, hs);
    out.request_sent = RequestSent(hs.easy, chain.body.size());
    // Drops curl's list of cookie files, which the next reset would leak;
    // the shared jar keeps its cookies.
    if (impl_->opts.cookie_jar) curl_easy_setopt(hs.easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));

    if (Error cause = HopCause(hop, rc, out.request_sent, ctx, run)) {
      if (hop.headers_done && !hop.redirecting) {
        out.response = std::move(hop.resp);
        out.response.effective_url = url;
        out.error = BodyError(cause);
      } else {
        out.error = TransportError(method, url, cause);
      }
      return out;
    }
    if (!hop.redirecting) {
      out.response = std::move(hop.resp);
      char* eff = nullptr;
      out.response.effective_url =
          curl_easy_getinfo(hs.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff ? std::string(eff) : url;
      return out;
    }

    // Follow the redirect ourselves, so every hop passes the hook and the gate.
    if (Error e = NextHop(chain, hop.resp.status, *hop.resp.headers.Get("Location"), max_redirects,
                          impl_->opts.on_redirect)) {
      out.error = e;
      return out;
    }
  }
}

}  // namespace ostrel
