#include "server/internal/checkers/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "server/internal/checkers/probe.h"
#include "server/internal/checkers/testing/web_test_certs.h"
#include "server/internal/checkers/testing/web_test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::KeyKind;
using testing::MakeCert;

// Paths of the PEM files, not their contents, ready for the s_server command line.
struct Files {
  std::string cert, key;
};

// One CA trusted through SSL_CERT_FILE, and leaf certificates of every kind
// the cases need, written once for the whole suite.
class TLSCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a socket the peer has closed raises SIGPIPE, which would end the test binary. The
    // checker can meet this when it sends its closing TLS alert to a server that is already gone.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = new ostrel::testing::TempDir("web");
    // This must precede the first verifying check, so that the trust store it loads contains this
    // CA.
    const testing::TestCert ca = MakeCert({.common_name = "Ostrel Test CA", .ca = true});
    ::setenv("SSL_CERT_FILE", dir_->Write("ca.pem", ca.CertPem()).c_str(), 1);
    // The flag tells who signs: true for the CA, false for the certificate itself. Cases that
    // verify and expect a name, date or key-size error need a CA-signed leaf, or the untrusted
    // issuer would be reported instead. Validity offsets count from the moment of creation, so
    // "expired" ran from ten days ago to one day ago.
    const std::map<std::string, std::pair<CertSpec, bool>> specs = {
        {"valid", {{.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}}, true}},
        {"wrong-host", {{.common_name = "wrong.example", .dns_names = {"wrong.example"}}, true}},
        {"expired",
         {{.common_name = "localhost", .dns_names = {"localhost"}, .not_before = -240h, .not_after = -24h}, true}},
        {"future", {{.common_name = "localhost", .not_before = 48h, .not_after = 720h}, false}},
        {"three-days", {{.common_name = "localhost", .not_after = 72h}, false}},
        {"twelve-hours", {{.common_name = "localhost", .not_after = 12h}, false}},
        {"no-names", {{.ip_addresses = {"127.0.0.1"}}, false}},
        {"sni", {{.common_name = "sni.localhost"}, false}},
        {"old-device", {{.common_name = "localhost", .dns_names = {"localhost"}, .key = KeyKind::kRsa1024}, true}},
    };
    for (const auto& [name, spec] : specs) {
      // A null issuer makes the certificate self-signed.
      const testing::TestCert c = MakeCert(spec.first, spec.second ? &ca : nullptr);
      files_[name] = {dir_->Write(name + ".pem", c.CertPem()), dir_->Write(name + ".key", c.KeyPem())};
    }
    auto policy = netx::NewPolicyFromConfig({}, std::vector<std::string>{"127.0.0.1/32"});
    ASSERT_TRUE(policy.ok()) << policy.error().Text();
    policy_ = new std::shared_ptr<netx::Policy>(*policy);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    // The fixtures are plain pointers freed here, while the suite is being torn down, rather than
    // static objects destroyed at program exit in an order that is hard to control.
    delete dir_;
    delete policy_;
  }

  // Makes a new checker and limiter for each call, so no slot or setting carries over from one
  // case to the next. The client contexts are still shared, because the checker keeps those per
  // thread.
  static Result Run(const std::string& config, bool verify_disabled, bool upside_down = false,
                    std::chrono::nanoseconds timeout = 5s) {
    TLSChecker checker(*policy_, NewProbeLimiter());
    Target t;
    t.config = config;
    t.timeout = timeout;
    t.tls_verify_disabled = verify_disabled;
    t.upside_down = upside_down;
    return checker.Check(Context::Background(), t);
  }

  static inline ostrel::testing::TempDir* dir_ = nullptr;
  // Filled by SetUpTestSuite, so test bodies may read it, even while building their case tables,
  // but static initialisers may not.
  static inline std::map<std::string, Files> files_;
  static inline std::shared_ptr<netx::Policy>* policy_ = nullptr;
};

// The default of 0 days makes the checker fall back to its own threshold of 7. Values go into the
// JSON unescaped, so host must not contain quotes or backslashes.
std::string Config(const std::string& host, uint16_t port, int min_days = 0) {
  return fmt::format(R"({{"hostname":"{}","port":{},"min_valid_days":{}}})", host, port, min_days);
}

// Day counts round up. A certificate made for 72 h has slightly less left when checked and still
// counts as 3 days: below the default threshold of 7, but enough for a threshold of 3, as only
// fewer days than the threshold fail. Twelve hours count as 1 day, and an expired certificate as
// 0, not a negative number. With verification on, a bad date or name already fails the handshake,
// so the checker's own date messages appear only in the unchecked cases.
TEST_F(TLSCheckerTest, CertificatesAndVerification) {
  struct Case {
    const char* what;
    const char* cert;
    std::vector<std::string> server_args;
    std::string host;
    int min_days;
    bool verify_disabled;
    bool want_ok;
    std::string want_diag;                            // whole; a prefix when it ends in " " or "("
    // Compared only for the keys listed; nullptr expects a JSON null, as for a certificate without
    // DNS names.
    std::map<std::string, json::Value> want_details;  // keys under "cert"
  } cases[] = {
      {"verified by name",
       "valid",
       {},
       "localhost",
       0,
       false,
       true,
       "",
       {{"subject", "localhost"}, {"issuer", "Ostrel Test CA"}, {"days_remaining", 30}, {"tls_version", "TLS 1.3"}}},
      {"verified by address", "valid", {}, "127.0.0.1", 0, false, true, "", {{"ip_addresses", {"127.0.0.1"}}}},
      {"name not in the certificate",
       "wrong-host",
       {},
       "localhost",
       0,
       false,
       false,
       "TLS handshake failed: certificate verify failed: hostname mismatch",
       {}},
      {"address not in the certificate",
       "wrong-host",
       {},
       "127.0.0.1",
       0,
       false,
       false,
       "TLS handshake failed: certificate verify failed: IP address mismatch",
       {}},
      {"wrong host unchecked", "wrong-host", {}, "localhost", 0, true, true, "", {{"subject", "wrong.example"}}},
      {"expired and verified",
       "expired",
       {},
       "localhost",
       0,
       false,
       false,
       "TLS handshake failed: certificate verify failed: certificate has expired",
       {}},
      {"expired unchecked",
       "expired",
       {},
       "localhost",
       0,
       true,
       false,
       "certificate expired on ",
       {{"days_remaining", 0}}},
      {"not yet valid", "future", {}, "localhost", 0, true, false, "certificate is not yet valid (valid from ", {}},
      {"untrusted issuer",
       "three-days",
       {},
       "localhost",
       0,
       false,
       false,
       "TLS handshake failed: certificate verify failed: self-signed certificate",
       {}},
      {"3 days left",
       "three-days",
       {},
       "localhost",
       0,
       true,
       false,
       "certificate expires in 3 days (threshold: 7 days)",
       {{"days_remaining", 3}}},
      {"3 days left, threshold 3", "three-days", {}, "localhost", 3, true, true, "", {{"days_remaining", 3}}},
      {"12 hours count as a day", "twelve-hours", {}, "localhost", 1, true, true, "", {{"days_remaining", 1}}},
      {"no common name, no DNS name",
       "no-names",
       {},
       "localhost",
       0,
       true,
       true,
       "",
       {{"subject", "O=Ostrel Test,C=DE"}, {"dns_names", nullptr}}},
      {"TLS 1.2 suite",
       "valid",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       "localhost",
       0,
       false,
       true,
       "",
       {{"tls_version", "TLS 1.2"}, {"cipher_suite", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}}},
      {"TLS 1.3 suite",
       "valid",
       {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       "localhost",
       0,
       false,
       true,
       "",
       {{"cipher_suite", "TLS_CHACHA20_POLY1305_SHA256"}}},
      {"TLS 1.1 refused",
       "three-days",
       {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       "localhost",
       0,
       true,
       false,
       "TLS handshake failed: tlsv1 alert protocol version",
       {}},
      // An old device (1024-bit RSA key, 1024-bit DH group) passes only
      // while nobody verifies.
      {"old device unchecked",
       "old-device",
       {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0"},
       "localhost",
       0,
       true,
       true,
       "",
       {{"cipher_suite", "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"}}},
      {"old device verified",
       "old-device",
       {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0"},
       "localhost",
       0,
       false,
       false,
       "TLS handshake failed: certificate verify failed: EE certificate key too weak",
       {}},
      // SNI goes out for names, never for addresses.
      {"SNI for a name",
       "valid",
       {"-servername", "localhost", "-cert2", files_["sni"].cert, "-key2", files_["sni"].key},
       "localhost",
       0,
       true,
       true,
       "",
       {{"subject", "sni.localhost"}}},
      {"no SNI for an address",
       "valid",
       {"-servername", "127.0.0.1", "-cert2", files_["sni"].cert, "-key2", files_["sni"].key},
       "127.0.0.1",
       0,
       true,
       true,
       "",
       {{"subject", "localhost"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one iteration: its destructor stops s_server before the next case starts another
    // with different arguments.
    testing::OpenSslServer server;
    // at() throws on a misspelt certificate name, where operator[] would add an entry with empty
    // paths.
    const Files& f = files_.at(c.cert);
    ASSERT_EQ(server.Start(*dir_, "127.0.0.1", f.cert, f.key, c.server_args), "");
    const Result r = Run(Config(c.host, server.Port(), c.min_days), c.verify_disabled);
    // raw_success is the probe's own outcome and success the one after any inversion. No case here
    // is upside down, so both must agree.
    EXPECT_EQ(r.raw_success, c.want_ok) << r.diagnostic;
    EXPECT_EQ(r.success, c.want_ok);
    // Messages that end in a date differ from run to run, so only the text before it is compared.
    if (c.want_diag.ends_with(' ') || c.want_diag.ends_with('('))
      EXPECT_TRUE(r.diagnostic.starts_with(c.want_diag)) << r.diagnostic;
    else
      EXPECT_EQ(r.diagnostic, c.want_diag);
    for (const auto& [key, want] : c.want_details) EXPECT_EQ(r.details["cert"][key], want) << key;
    EXPECT_GT(r.duration.count(), 0);
  }
}

// Inversion changes the verdict but not the evidence: the expired certificate gives raw_success
// false and success true, with the diagnostic and details kept. Verification is off so that the
// handshake completes and there is a certificate to describe.
TEST_F(TLSCheckerTest, ExpiredCertificateDetailsAndUpsideDown) {
  testing::OpenSslServer server;
  ASSERT_EQ(server.Start(*dir_, "127.0.0.1", files_["expired"].cert, files_["expired"].key), "");
  const Result r = Run(Config("localhost", server.Port()), /*verify_disabled=*/true, /*upside_down=*/true);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.raw_success);
  const json::Value& cert = r.details["cert"];
  EXPECT_EQ(cert["is_expired"], true);
  EXPECT_EQ(cert["is_not_yet_valid"], false);
  EXPECT_EQ(cert["days_remaining"], 0);
  // The message and the details must show the same moment in the same format; taking the expected
  // text from the details avoids a fixed date.
  EXPECT_EQ(r.diagnostic, "certificate expired on " + cert["expires_at"].get<std::string>());
  // Names the issuer's signature: the test CA has the default P-256 key, and the leaf's spec asks
  // for SHA256.
  EXPECT_EQ(cert["signature_algorithm"], "ECDSA-SHA256");
}

// Separates probes that never began from those that failed. A missing hostname or undecodable
// config is no attempt, so success stays false even when upside down. A blocked address is a
// verdict on the target, so inversion turns it into success.
TEST_F(TLSCheckerTest, FailuresBeforeAndDuringTheHandshake) {
  // A listener that never speaks TLS: the handshake must end at the time-out.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port is left at 0, so bind picks a free one and getsockname below reads it back.
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Nothing calls accept: the kernel completes the TCP connection from the backlog. The dial
  // therefore succeeds, and the checker sends its hello and waits for a reply, which is why the
  // expected error names a read.
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t silent_port = ntohs(sa.sin_port);

  struct Case {
    const char* what;
    std::string config;
    bool upside_down;
    bool want_success;
    std::string want_diag;  // prefix
  } cases[] = {
      {"no hostname", R"({"port":443})", true, false, "hostname is required"},
      {"undecodable", R"({"hostname":5})", true, false, "invalid TLS config: json: cannot unmarshal"},
      {"refused address", Config("127.0.0.3", 443), true, true, "destination address is blocked"},
      {"silent peer", Config("127.0.0.1", silent_port), false, false,
       "TLS handshake failed: read tcp [ip-redacted]:" + std::to_string(silent_port) + ": i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Verification stays on, as none of these cases gets as far as a certificate. The short 300 ms
    // limit is what the silent peer has to run into.
    const Result r = Run(c.config, false, c.upside_down, 300ms);
    EXPECT_FALSE(r.raw_success);
    EXPECT_EQ(r.success, c.want_success);
    EXPECT_TRUE(r.diagnostic.starts_with(c.want_diag)) << r.diagnostic;
  }
  ::close(silent);
}

// A full limiter says nothing about the target, so the result must not be inverted: upside_down is
// set, yet success stays false. Holding the slot as "LOCALHOST" and probing "localhost" also shows
// that the limiter ignores case in host names.
TEST_F(TLSCheckerTest, HostLimiterRefusalIsNotAnAttempt) {
  auto limiter = std::make_shared<netx::HostConcurrencyLimiter>(1);
  // Takes the only slot and stays in scope until the test ends, so the check below can't get one.
  auto held = limiter->Acquire(Context::Background(), "LOCALHOST");
  ASSERT_TRUE(held.ok());
  TLSChecker checker(*policy_, limiter);
  Target t;
  // Nothing has to listen on port 1, since the check gives up before it dials.
  t.config = Config("localhost", 1);
  t.upside_down = true;
  t.timeout = std::chrono::milliseconds(200);  // the slot stays taken past it
  const Result r = checker.Check(Context::Background(), t);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.raw_success);
  EXPECT_TRUE(r.diagnostic.starts_with("concurrent check limit exceeded")) << r.diagnostic;
}

}  // namespace
}  // namespace ostrel::checkers
