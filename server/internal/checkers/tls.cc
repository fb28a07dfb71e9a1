#include "server/internal/checkers/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/runtime/trust_store.h"
#include "server/internal/checkers/certificate.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/dialer.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

using netx::SanitizeDiagnostic;

namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first queued OpenSSL error as text, with the certificate check's own
// reason when that is what failed.
std::string SslErrorText(SSL* ssl, int code, int saved_errno) {
  if (code == SSL_ERROR_SYSCALL) {
    if (ERR_peek_error() == 0) return saved_errno != 0 ? netx::ErrnoText(saved_errno) : "unexpected EOF";
  } else if (code == SSL_ERROR_ZERO_RETURN) {
    return "connection closed by peer";
  }
  const unsigned long err = ERR_get_error();
  std::string text;
  if (const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr) {
    text = reason;
  } else if (err != 0) {
    text = fmt::format("error:{:08X}", err);
  } else {
    text = fmt::format("TLS error {}", code);
  }
  // Without verification the result may hold an ignored complaint; name it
  // only when it is what ended the handshake.
  const long verify = SSL_get_verify_result(ssl);
  if (ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED && verify != X509_V_OK)
    text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  return text;
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

SslCtxPtr NewClientContext(bool verify) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Every check is a first visit: never resume an earlier session.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The system level refuses old device keys (1024-bit RSA, SHA-1) even
    // when nobody checks them; only the protocol floor stays.
    SSL_CTX_set_security_level(ctx.get(), 1);
  }
  return ctx;
}

// This thread's client context, made once and reused by its checks: making
// one costs more than the handshake it serves. The verifying one follows the
// shared trust store when that is reloaded.
ostrel::Result<SSL_CTX*> ClientContext(bool verify) {
  thread_local SslCtxPtr insecure;
  thread_local SslCtxPtr verifying;
  thread_local X509_STORE* verifying_store = nullptr;  // kept alive by verifying
  if (!verify) {
    if (!insecure) insecure = NewClientContext(false);
    if (!insecure) return Error::New("cannot create TLS context");
    return insecure.get();
  }
  auto store = SharedTrustStore();
  if (!store.ok()) return Error::New("cannot load trusted certificates");
  if (!verifying || verifying_store != store->get()) {
    verifying = NewClientContext(true);
    if (!verifying) return Error::New("cannot create TLS context");
    SSL_CTX_set1_cert_store(verifying.get(), store->get());
    verifying_store = store->get();
  }
  return verifying.get();
}

struct Handshake {
  std::unique_ptr<SSL, SslFree> ssl;
};

// A TLS client on conn's socket, at least TLS 1.2, run to the end of the
// handshake under ctx. host is the name without brackets: sent as SNI when
// it is a name (never for an address) and checked against the certificate
// when verification is on.
ostrel::Result<Handshake> ClientHandshake(const Context& ctx, netx::Conn& conn, const std::string& host, bool verify) {
  auto tls_ctx = ClientContext(verify);
  if (!tls_ctx.ok()) return tls_ctx.error();
  Handshake h;
  h.ssl.reset(SSL_new(*tls_ctx));
  if (!h.ssl || SSL_set_fd(h.ssl.get(), conn.Fd()) != 1) return Error::New("cannot create TLS connection");
  SSL* ssl = h.ssl.get();
  const bool ip = IsIpLiteral(host);
  if (!ip && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verify) {
    // OpenSSL checks only the chain unless told which name to expect.
    const int ok =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) return Error::New(fmt::format("cannot verify host name {}", Quote(host)));
  }
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return h;
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const bool read = code == SSL_ERROR_WANT_READ;
      if (Error err = conn.Wait(ctx, read ? POLLIN : POLLOUT, read ? "read" : "write")) return err;
      continue;
    }
    return Error::New(SslErrorText(ssl, code, saved_errno));
  }
}

TLSConnectionState ConnectionState(SSL* ssl) {
  TLSConnectionState s;
  s.version = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    s.cipher_id = SSL_CIPHER_get_protocol_id(c);
    if (const char* name = SSL_CIPHER_standard_name(c)) s.cipher_name = name;
  }
  return s;
}

}  // namespace

Error FromJson(const json::Value& v, TLSConfig& out) {
  json::ObjectReader r(v, "TLSConfig");
  r.Field("hostname", out.hostname).Field("port", out.port).Field("min_valid_days", out.min_valid_days);
  return r.Finish();
}

TLSChecker::TLSChecker(std::shared_ptr<const netx::Policy> policy,
                       std::shared_ptr<netx::HostConcurrencyLimiter> limiter)
    : policy_(Required(std::move(policy), "outbound policy")),
      limiter_(Required(std::move(limiter), "host probe limiter")) {}

Result TLSChecker::Check(const Context& ctx, const Target& target) const {
  return CatchProbeException([&] { return Probe(ctx, target); });
}

Result TLSChecker::Probe(const Context& ctx, const Target& target) const {
  Stopwatch sw;
  TLSConfig cfg;
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid TLS config: {}", err.Text())));
  if (cfg.hostname.empty()) return NotAttempted(sw.Elapsed(), "hostname is required");
  const int64_t port = cfg.port > 0 ? cfg.port : kDefaultPort;
  const int64_t min_days = cfg.min_valid_days > 0 ? cfg.min_valid_days : kDefaultMinValidDays;

  auto slot = AcquireProbeSlot(*limiter_, ctx, cfg.hostname, TimeoutOr(target, kDefaultTimeout));
  if (!slot.ok()) return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(slot.error().Text()));
  sw = Stopwatch();  // the wait for a slot is ours, not the target's

  const auto timeout = TimeoutOr(target, kDefaultTimeout);
  const netx::SafeDialer dialer(policy_, timeout);
  auto conn = dialer.DialContext(ctx, "tcp", fmt::format("{}:{}", cfg.hostname, port));
  if (!conn.ok()) return Verdict(target, false, sw.Elapsed(), SanitizeDiagnostic(conn.error().Text()));

  std::string host = cfg.hostname;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto tls = ClientHandshake(ctx.WithTimeout(timeout), *conn, host, !target.tls_verify_disabled);
  if (!tls.ok())
    return Verdict(target, false, sw.Elapsed(),
                   SanitizeDiagnostic(fmt::format("TLS handshake failed: {}", tls.error().Text())));
  SSL* ssl = tls->ssl.get();
  X509* cert = SSL_get0_peer_certificate(ssl);
  const TLSConnectionState state = ConnectionState(ssl);
  // Best effort: tell the server we are done; it may already be gone.
  SSL_shutdown(ssl);
  if (cert == nullptr) return Verdict(target, false, sw.Elapsed(), "no peer certificates presented");

  const CertificateValidity v = JudgeValidity(cert, Time::Now());
  json::Value details = ExtractPeerCertificateDetails(cert, v.days_remaining, v.expired, v.not_yet_valid, state);
  if (v.not_yet_valid)
    return Verdict(target, false, sw.Elapsed(),
                   fmt::format("certificate is not yet valid (valid from {})", CertificateTimeText(v.not_before)),
                   std::move(details));
  if (v.expired)
    return Verdict(target, false, sw.Elapsed(),
                   fmt::format("certificate expired on {}", CertificateTimeText(v.not_after)), std::move(details));
  if (v.days_remaining < min_days)
    return Verdict(target, false, sw.Elapsed(),
                   fmt::format("certificate expires in {} days (threshold: {} days)", v.days_remaining, min_days),
                   std::move(details));
  return Verdict(target, true, sw.Elapsed(), "", std::move(details));
}

std::shared_ptr<Checker> MakeTLSChecker(const CheckerDeps& deps) {
  return std::make_shared<TLSChecker>(deps.policy, deps.limiter);
}

}  // namespace ostrel::checkers
