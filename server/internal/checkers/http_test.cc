/*
 * Tests the HTTP checker in two layers. The HTTPConfigTest cases call the decoding and matching
 * helpers directly. The HTTPCheckerTest cases run whole checks against a local nginx that
 * SetUpTestSuite starts once, with its scripted answers, certificates and test policy shared by
 * all cases. Most of them are rows of a Case table that Run executes and Expect compares. Since a
 * result does not show the request, the server echoes parts of it in the body and the keyword
 * option checks them.
 */
#include "server/internal/checkers/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "core/pkg/runtime/text.h"
#include "core/pkg/types/tls_certificate.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/checkers/testing/web_test_certs.h"
#include "server/internal/checkers/testing/web_test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::MakeCert;

// Strings inside a list keep their blanks, while a single string is trimmed and vanishes if blank.
// In the mixed list 200 becomes "200", 404.5 becomes "404", and true, null and the object are
// dropped. The row in capitals shows that field names match regardless of case.
TEST(HTTPConfigTest, AcceptedStatusCodesReadLeniently) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"accepted_status_codes":["200"," 301-302 "]})", {"200", " 301-302 "}},
      {R"({"accepted_status_codes":200})", {"200"}},
      {R"({"accepted_status_codes":204.9})", {"204"}},
      {R"({"accepted_status_codes":" 200-399 "})", {"200-399"}},
      {R"({"accepted_status_codes":"  "})", {}},
      {R"({"accepted_status_codes":[200,"500-599",true,null,{"a":1},404.5]})", {"200", "500-599", "404"}},
      {R"({"accepted_status_codes":true})", {}},
      {R"({"accepted_status_codes":{"a":"200"}})", {}},
      {R"({"ACCEPTED_STATUS_CODES":"418"})", {"418"}},
  };
  for (const Case& c : cases) {
    HTTPConfig cfg;
    // An Error converts to true when it holds an error, so EXPECT_FALSE means that decoding
    // worked.
    EXPECT_FALSE(UnmarshalConfig(c.json, cfg)) << c.json;
    EXPECT_EQ(cfg.accepted_status_codes, c.want) << c.json;
  }
  // Null must leave the earlier list alone, unlike true or an object, which empty it in the rows
  // above.
  HTTPConfig keep{.accepted_status_codes = {"201"}};
  EXPECT_FALSE(UnmarshalConfig(R"({"accepted_status_codes":null})", keep));
  EXPECT_EQ(keep.accepted_status_codes, std::vector<std::string>{"201"});

  // The configuration is a JSON string instead of an object, so it takes the bare-string path. The
  // blanks around the URL must be gone afterwards.
  HTTPConfig bare;
  EXPECT_FALSE(UnmarshalConfig(R"(" https://example.test/health ")", bare));
  EXPECT_EQ(bare.url, "https://example.test/health");
  // Leniency ends with the status codes: a fraction as max_redirects and a number as a header
  // value must both be reported as errors.
  HTTPConfig wrong;
  EXPECT_TRUE(UnmarshalConfig(R"({"url":"http://x","max_redirects":2.5})", wrong));
  EXPECT_TRUE(UnmarshalConfig(R"({"headers":{"X-A":1}})", wrong));
}

// The list rows cover entries that must be skipped without hiding a good one: "abc", "4o4" and an
// empty text come before "404", which still matches. Blanks are allowed around the whole entry and
// around each end of a range. "-" has two empty ends and "204-200" is reversed, so neither accepts
// 200.
TEST(HTTPConfigTest, IsStatusAccepted) {
  struct Case {
    int code;
    std::vector<std::string> accepted;
    bool want;
  } cases[] = {
      {204, {}, true},
      {299, {}, true},
      {300, {}, false},
      {404, {}, false},
      {200, {"200"}, true},
      {201, {"200"}, false},
      {302, {" 200-399 "}, true},
      {400, {"200-399"}, false},
      {503, {"200", "500-599"}, true},
      {250, {"200-300-400"}, false},
      {404, {"abc", "4o4", "", "404"}, true},
      {200, {" 200 - 204 "}, true},
      {200, {"+200"}, true},
      {200, {"-"}, false},
      {200, {"204-200"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsStatusAccepted(c.code, c.accepted), c.want) << c.code << " " << ::testing::PrintToString(c.accepted);
}

// Only a dash starts a new capital, so "x_probe.v2" changes just its first letter, and a double
// dash does no harm. The space in "bad header" is not allowed in a name, so that name must come
// back unchanged.
TEST(HTTPConfigTest, CanonicalHeaderName) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},         {"X-API-KEY", "X-Api-Key"},   {"x--y", "X--Y"},
      {"www-authenticate", "Www-Authenticate"}, {"bad header", "bad header"}, {"x_probe.v2", "X_probe.v2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want);
}

// nginx on 127.0.0.1 and 127.0.0.2 (both allowed by the test policy while
// 127.0.0.3 stays refused), one plain port with scripted answers and one TLS
// port per certificate, all trusting one test CA through SSL_CERT_FILE.
class HTTPCheckerTest : public ::testing::Test {
 protected:
  // These words are the keys of the specs map below, the file names of the certificates and the
  // keys of tls_ports_. A new kind needs an entry in specs too, since specs.at throws for an
  // unknown key.
  static constexpr const char* kTlsKinds[] = {"valid", "expired", "future", "wrong-host", "ip-only"};

  // The order matters. The CA comes first because it signs the server certificates, SSL_CERT_FILE
  // is set before any client exists, and the ports, certificates and files must be ready before
  // nginx starts with a configuration that names them.
  static void SetUpTestSuite() {
    // Writing to a connection the other side has closed would otherwise end the test process. With
    // the signal ignored, the write returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    dir_ = new ostrel::testing::TempDir("web");
    const testing::TestCert ca = MakeCert({.common_name = "Ostrel Test CA", .ca = true});
    ::setenv("SSL_CERT_FILE", dir_->Write("ca.pem", ca.CertPem()).c_str(), 1);
    const std::map<std::string, CertSpec> specs = {
        {"valid", {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.2"}}},
        {"expired", {.common_name = "localhost", .dns_names = {"localhost"}, .not_before = -240h, .not_after = -48h}},
        {"future", {.common_name = "localhost", .dns_names = {"localhost"}, .not_before = 72h, .not_after = 720h}},
        {"wrong-host", {.common_name = "wrong.example", .dns_names = {"wrong.example"}}},
        {"ip-only", {.ip_addresses = {"127.0.0.2"}}},
    };
    std::vector<std::pair<std::string, uint16_t>> listeners;
    // Each server block listens on both addresses with one port number, so the loop goes on until
    // a port is free on both. The pairs are collected for the nginx start as well.
    auto port_on_both = [&] {
      for (;;) {
        const uint16_t p = testing::FreePort("127.0.0.2");
        if (p != 0 && testing::PortFree("127.0.0.1", p)) {
          listeners.emplace_back("127.0.0.1", p);
          listeners.emplace_back("127.0.0.2", p);
          return p;
        }
      }
    };
    plain_port_ = port_on_both();
    std::string servers;
    std::string chain;
    // Each step redirects to the next lower number, and /chain/0 answers 200. A request for
    // /chain/9 thus takes nine redirects, or ten requests in all.
    for (int i = 1; i <= 12; ++i)
      chain += fmt::format("    location = /chain/{} {{ return 302 /chain/{}; }}\n", i, i - 1);
    // Braces meant for nginx are doubled because the text passes through fmt::format; the chain
    // blocks are inserted as an argument and have single ones already. With absolute_redirect off,
    // /same sends a relative Location and stays on the requested host. /away leads to the refused
    // address, and /cross to the same server under another host name.
    servers += fmt::format(R"(
  server {{
    listen 127.0.0.1:{0};
    listen 127.0.0.2:{0};
    root {1}/www;
    absolute_redirect off;
    location = /keyword {{ return 200 "the quick brown fox\n"; }}
    location = /status/204 {{ return 204; }}
    location = /status/404 {{ return 404; }}
    location = /status/503 {{ return 503; }}
    location = /echo {{ return 200 "method=$request_method auth=[$http_authorization] host=[$http_host] probe=[$http_x_probe]\n"; }}
    location = /chain/0 {{ return 200 "end of chain\n"; }}
{2}
    location = /away {{ return 302 http://127.0.0.3:{0}/keyword; }}
    location = /cross {{ return 302 http://localhost:{0}/echo; }}
    location = /same {{ return 302 /echo; }}
  }}
)",
                           plain_port_, dir_->Path(), chain);
    for (const char* kind : kTlsKinds) {
      const testing::TestCert c = MakeCert(specs.at(kind), &ca);
      const std::string cert = dir_->Write(std::string(kind) + ".pem", c.CertPem());
      const std::string key = dir_->Write(std::string(kind) + ".key", c.KeyPem());
      tls_ports_[kind] = port_on_both();
      // The body reports the protocol and the server name nginx received, so a keyword can prove
      // that HTTP/2 was used and whether SNI was sent.
      servers += fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl http2;
    listen 127.0.0.2:{0} ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate {1};
    ssl_certificate_key {2};
    location / {{ return 200 "proto=$server_protocol sni=[$ssl_server_name]\n"; }}
  }}
)",
                             tls_ports_[kind], cert, key);
    }
    const int64_t cap = HTTPChecker::kMaxKeywordBytes;
    // "NEEDLE" starts right after the last searched byte, so it must not be found.
    dir_->Write("www/big.txt", std::string(cap, 'a') + "NEEDLE");
    // Six fewer fill bytes plus the six letters make exactly the cap, so the keyword is the last
    // thing the search can see.
    dir_->Write("www/exact.txt", std::string(cap - 6, 'a') + "NEEDLE");
    nginx_ = new testing::NginxServer();
    const std::string err = nginx_->Start(*dir_, servers, listeners);
    ASSERT_EQ(err, "");
    auto policy = netx::NewPolicyFromConfig({}, std::vector<std::string>{"127.0.0.1/32", "127.0.0.2/32", "::1/128"});
    ASSERT_TRUE(policy.ok()) << policy.error().Text();
    policy_ = new std::shared_ptr<netx::Policy>(*policy);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its configuration, certificates and pages.
    delete nginx_;
    ::unsetenv("SSL_CERT_FILE");
    delete dir_;
    delete policy_;
  }

  static Result Run(const json::Value& config, bool verify_disabled = false, bool upside_down = false) {
    // A new checker and limiter for each run, so no case can use up slots that another one needs.
    HTTPChecker checker(*policy_, NewProbeLimiter());
    Target t;
    // A string value is used as the raw configuration text; anything else is serialized. The bare
    // URL case dumps its string beforehand, so the checker receives a JSON string with its quotes.
    t.config = config.is_string() ? config.get<std::string>() : config.dump();
    t.timeout = 5s;
    t.tls_verify_disabled = verify_disabled;
    t.upside_down = upside_down;
    return checker.Check(Context::Background(), t);
  }
  // The default is an address, not localhost, so the redirect from /cross to localhost changes the
  // host.
  static std::string Plain(const std::string& path, const std::string& host = "127.0.0.2") {
    return fmt::format("http://{}:{}{}", host, plain_port_, path);
  }
  // The default is a name, so the certificate is matched by name. Tests pass an address to have it
  // matched by address.
  static std::string Tls(const std::string& kind, const std::string& host = "localhost") {
    return fmt::format("https://{}:{}/", host, tls_ports_.at(kind));
  }

  static inline ostrel::testing::TempDir* dir_ = nullptr;
  static inline testing::NginxServer* nginx_ = nullptr;
  static inline std::shared_ptr<netx::Policy>* policy_ = nullptr;
  static inline uint16_t plain_port_ = 0;
  static inline std::map<std::string, uint16_t> tls_ports_;
};

// The defaults describe a passing check, so a row states only what differs. Three outcomes matter:
// a plain failure has raw and final success false, an upside-down failure has only raw false, and
// a check that was never attempted has both false even when upside down.
struct Case {
  const char* what;
  json::Value config;
  bool verify_disabled = false;
  bool upside_down = false;
  bool want_raw = true;
  bool want_success = true;
  std::string want_diag;  // a part of it; empty: no diagnostic
  int want_status = 0;    // 0: no status_code in the details
};

// The trace adds the row's name to each failed expectation, since all rows share these lines.
void Expect(const Case& c, const Result& r) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(r.raw_success, c.want_raw) << r.diagnostic;
  EXPECT_EQ(r.success, c.want_success);
  // An empty want_diag is strict: the diagnostic must be empty, not merely unchecked. Otherwise a
  // part of the text is enough, because the rest may come from a library.
  if (c.want_diag.empty())
    EXPECT_EQ(r.diagnostic, "");
  else
    EXPECT_TRUE(Contains(r.diagnostic, c.want_diag)) << r.diagnostic;
  // Without an expected status the details must not have one either. This shows that the check
  // ended before a response was judged.
  if (c.want_status != 0)
    EXPECT_EQ(r.details["status_code"], c.want_status);
  else
    EXPECT_TRUE(r.details.is_null() || !r.details.contains("status_code")) << r.details.dump();
}

TEST_F(HTTPCheckerTest, StatusCodesKeywordsAndBodies) {
  // Upside-down rows keep the diagnostic although the final result is success. The keyword
  // "zebra\n" ends in a real line break, and the expected text shows it escaped, so diagnostics
  // stay on one line. The two big files differ only in where the keyword lies relative to the cap,
  // and the row without a keyword passes because the body plays no part.
  const Case cases[] = {
      {.what = "2xx by default", .config = {{"url", Plain("/status/204")}}, .want_status = 204},
      {.what = "404 not accepted",
       .config = {{"url", Plain("/status/404")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "HTTP status 404 not accepted",
       .want_status = 404},
      {.what = "404 as a number",
       .config = {{"url", Plain("/status/404")}, {"accepted_status_codes", 404}},
       .want_status = 404},
      {.what = "range with blanks",
       .config = {{"url", Plain("/status/204")}, {"accepted_status_codes", " 200-399 "}},
       .want_status = 204},
      {.what = "code and range",
       .config = {{"url", Plain("/status/503")}, {"accepted_status_codes", {200, "500-599"}}},
       .want_status = 503},
      {.what = "three-part range",
       .config = {{"url", Plain("/status/204")}, {"accepted_status_codes", "200-300-400"}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "HTTP status 204 not accepted",
       .want_status = 204},
      {.what = "upside down, status fails",
       .config = {{"url", Plain("/status/404")}},
       .upside_down = true,
       .want_raw = false,
       .want_success = true,
       .want_diag = "HTTP status 404 not accepted",
       .want_status = 404},
      {.what = "keyword found", .config = {{"url", Plain("/keyword")}, {"keyword", "quick brown"}}, .want_status = 200},
      {.what = "keyword is case-sensitive",
       .config = {{"url", Plain("/keyword")}, {"keyword", "Quick"}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "keyword \"Quick\" not found in response",
       .want_status = 200},
      {.what = "unwanted keyword",
       .config = {{"url", Plain("/keyword")}, {"keyword", "fox"}, {"invert_keyword", true}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "unwanted keyword \"fox\" found in response",
       .want_status = 200},
      {.what = "unwanted keyword absent",
       .config = {{"url", Plain("/keyword")}, {"keyword", "zebra"}, {"invert_keyword", true}},
       .want_status = 200},
      {.what = "upside down, keyword missing",
       .config = {{"url", Plain("/keyword")}, {"keyword", "zebra\n"}},
       .upside_down = true,
       .want_raw = false,
       .want_success = true,
       .want_diag = "keyword \"zebra\\n\" not found in response",
       .want_status = 200},
      {.what = "keyword only past the cap",
       .config = {{"url", Plain("/big.txt")}, {"keyword", "NEEDLE"}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "keyword \"NEEDLE\" not found",
       .want_status = 200},
      {.what = "keyword ending at the cap",
       .config = {{"url", Plain("/exact.txt")}, {"keyword", "NEEDLE"}},
       .want_status = 200},
      {.what = "big body without keyword", .config = {{"url", Plain("/big.txt")}}, .want_status = 200},
      {.what = "bare URL string", .config = json::Value(Plain("/keyword")).dump(), .want_status = 200},
  };
  for (const Case& c : cases) Expect(c, Run(c.config, c.verify_disabled, c.upside_down));
}

TEST_F(HTTPCheckerTest, RedirectsUnderThePolicy) {
  // The limit counts requests, not redirects. By default ten are allowed: /chain/9 needs ten and
  // passes, /chain/10 needs eleven and fails. With a limit of 3, /chain/2 needs three and passes,
  // /chain/3 needs four and fails. The last two rows reach the refused address by a redirect and
  // directly; only the first has the redirect prefix in its message.
  const Case cases[] = {
      {.what = "9 redirects pass the default limit",
       .config = {{"url", Plain("/chain/9")}, {"keyword", "end of chain"}},
       .want_status = 200},
      {.what = "the 10th fails",
       .config = {{"url", Plain("/chain/10")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "too many redirects"},
      {.what = "max_redirects 0 means 10",
       .config = {{"url", Plain("/chain/9")}, {"max_redirects", 0}},
       .want_status = 200},
      {.what = "own limit",
       .config = {{"url", Plain("/chain/3")}, {"max_redirects", 3}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "too many redirects"},
      {.what = "own limit, within", .config = {{"url", Plain("/chain/2")}, {"max_redirects", 3}}, .want_status = 200},
      {.what = "upside down, limit hit",
       .config = {{"url", Plain("/chain/12")}},
       .upside_down = true,
       .want_raw = false,
       .want_success = true,
       .want_diag = "too many redirects"},
      {.what = "redirect to a refused address",
       .config = {{"url", Plain("/away")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "redirect destination blocked: destination address is blocked by security policy"},
      {.what = "refused address",
       .config = {{"url", Plain("/", "127.0.0.3")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "destination address is blocked by security policy"},
  };
  for (const Case& c : cases) Expect(c, Run(c.config, c.verify_disabled, c.upside_down));
}

TEST_F(HTTPCheckerTest, RequestShape) {
  // Rows that pass compare the echoed request with a keyword, so a wrong header shows up as a
  // missing keyword. /same must keep the token because the host stays the same, while /cross must
  // lose it and show the new host. The rows with a faulty configuration are all upside down and
  // still expect failure: a request that was never sent must not be reported as success. HEAD has
  // no keyword because its answer carries no body.
  const Case cases[] = {
      {.what = "basic auth",
       .config = {{"url", Plain("/echo")},
                  {"basic_auth_user", "u"},
                  {"basic_auth_pass", "p"},
                  {"keyword", "auth=[Basic dTpw]"}},
       .want_status = 200},
      {.what = "bearer token",
       .config = {{"url", Plain("/echo")}, {"bearer_token", "tok"}, {"keyword", "auth=[Bearer tok]"}},
       .want_status = 200},
      {.what = "basic wins over bearer",
       .config = {{"url", Plain("/echo")},
                  {"basic_auth_user", "u"},
                  {"basic_auth_pass", "p"},
                  {"bearer_token", "tok"},
                  {"keyword", "auth=[Basic dTpw]"}},
       .want_status = 200},
      {.what = "bearer replaces a configured Authorization",
       .config = {{"url", Plain("/echo")},
                  {"headers", {{"authorization", "Token x"}}},
                  {"bearer_token", "tok"},
                  {"keyword", "auth=[Bearer tok]"}},
       .want_status = 200},
      {.what = "credentials stay on the host",
       .config = {{"url", Plain("/same")}, {"bearer_token", "tok"}, {"keyword", "auth=[Bearer tok]"}},
       .want_status = 200},
      {.what = "credentials dropped for another host",
       .config = {{"url", Plain("/cross")}, {"bearer_token", "tok"}, {"keyword", "auth=[] host=[localhost:"}},
       .want_status = 200},
      {.what = "configured header",
       .config = {{"url", Plain("/echo")}, {"headers", {{"x-probe", "v1"}}}, {"keyword", "probe=[v1]"}},
       .want_status = 200},
      {.what = "virtual host",
       .config = {{"url", Plain("/echo")}, {"headers", {{"host", "vhost.test"}}}, {"keyword", "host=[vhost.test]"}},
       .want_status = 200},
      {.what = "method and body",
       .config = {{"url", Plain("/echo")}, {"method", "POST"}, {"body", "x=1"}, {"keyword", "method=POST"}},
       .want_status = 200},
      {.what = "HEAD", .config = {{"url", Plain("/echo")}, {"method", "HEAD"}}, .want_status = 200},
      {.what = "CR LF in a header",
       .config = {{"url", Plain("/echo")}, {"headers", {{"X-A", "a\r\nX-B: b"}}}},
       .upside_down = true,
       .want_raw = false,
       .want_success = false,
       .want_diag = "request creation failed: invalid header field value for \"X-A\""},
      {.what = "CR LF in the method",
       .config = {{"url", Plain("/echo")}, {"method", "GET /x HTTP/1.1\r\nX:"}},
       .upside_down = true,
       .want_raw = false,
       .want_success = false,
       .want_diag = "request creation failed: invalid method"},
      {.what = "no URL",
       .config = {{"method", "GET"}},
       .upside_down = true,
       .want_raw = false,
       .want_success = false,
       .want_diag = "target URL is required"},
      {.what = "undecodable",
       .config = {{"url", 5}},
       .upside_down = true,
       .want_raw = false,
       .want_success = false,
       .want_diag = "invalid monitor configuration: json: cannot unmarshal"},
      {.what = "other scheme",
       .config = {{"url", "ftp://127.0.0.2/"}},
       .upside_down = true,
       .want_raw = false,
       .want_success = false,
       .want_diag = "invalid URL: unsupported protocol scheme \"ftp\""},
      {.what = "no host",
       .config = {{"url", "http://a b/"}},
       .upside_down = true,
       .want_raw = false,
       .want_success = false,
       .want_diag = "invalid URL: "},
  };
  for (const Case& c : cases) Expect(c, Run(c.config, c.verify_disabled, c.upside_down));
}

TEST_F(HTTPCheckerTest, TlsVerificationAndServerName) {
  const Case cases[] = {
      {.what = "verified by name, HTTP/2 with SNI",
       .config = {{"url", Tls("valid")}, {"keyword", "proto=HTTP/2.0 sni=[localhost]"}},
       .want_status = 200},
      {.what = "verified by address, no SNI",
       .config = {{"url", Tls("valid", "127.0.0.2")}, {"keyword", "sni=[]"}},
       .want_status = 200},
      {.what = "expired",
       .config = {{"url", Tls("expired")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "certificate has expired"},
      {.what = "expired, unchecked", .config = {{"url", Tls("expired")}}, .verify_disabled = true, .want_status = 200},
      {.what = "not yet valid",
       .config = {{"url", Tls("future")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "certificate is not yet valid"},
      {.what = "wrong host",
       .config = {{"url", Tls("wrong-host")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "no alternative certificate subject name matches"},
      {.what = "wrong host, unchecked",
       .config = {{"url", Tls("wrong-host")}},
       .verify_disabled = true,
       .want_status = 200},
      {.what = "address-only certificate by address",
       .config = {{"url", Tls("ip-only", "127.0.0.2")}},
       .want_status = 200},
      {.what = "address-only certificate by name",
       .config = {{"url", Tls("ip-only")}},
       .want_raw = false,
       .want_success = false,
       .want_diag = "SSL"},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.config, c.verify_disabled, c.upside_down);
    Expect(c, r);
    // A status means the handshake succeeded, and then the certificate details must be there too,
    // even with verification off.
    if (c.want_status != 0) {
      EXPECT_TRUE(r.details.contains("cert")) << c.what;
    }
  }
  // Compares the whole object, so a response without TLS may carry the status code and nothing
  // about a certificate.
  const Result plain = Run({{"url", Plain("/keyword")}});
  EXPECT_EQ(plain.details, json::Value({{"status_code", 200}}));
}

// What the client's certificate dialog shows comes from these details.
TEST_F(HTTPCheckerTest, CertificateFactsReachTheClient) {
  // Days are counted to the end of validity, not from its start: "future" ends in 720 hours, which
  // gives 30, although it is not valid yet. "expired" gives 0, not a negative number. The
  // "ip-only" certificate has no common name, so its subject is shown by the other name fields.
  struct Want {
    const char* kind;
    std::string url;
    const char* summary;
    int64_t days;
    bool expired, not_yet_valid;
    const char* subject;
  } wants[] = {
      {"valid", Tls("valid"), "30 Days Remaining", 30, false, false, "localhost"},
      {"expired", Tls("expired"), "Expired", 0, true, false, "localhost"},
      {"future", Tls("future"), "Not Yet Valid", 30, false, true, "localhost"},
      {"ip-only", Tls("ip-only", "127.0.0.2"), "30 Days Remaining", 30, false, false, "O=Ostrel Test,C=DE"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.kind);
    // Verification is off so that the handshake with the expired and the future certificate
    // completes and their details can be read.
    const Result r = Run({{"url", w.url}}, /*verify_disabled=*/true);
    // Stops this test at once on failure, since the lines below read certificate fields that a
    // failed check would not have.
    ASSERT_TRUE(r.raw_success) << r.diagnostic;
    EXPECT_EQ(r.details["cert"]["is_expired"], w.expired);
    EXPECT_EQ(r.details["cert"]["is_not_yet_valid"], w.not_yet_valid);
    EXPECT_EQ(r.details["cert"]["days_remaining"], w.days);
    // The first checks read the JSON that the checker wrote; from here on the same details go
    // through the type the client uses. A field renamed on one side only would fail here.
    const auto dto = types::ExtractTLSCertificate(r.details);
    ASSERT_TRUE(dto.has_value());
    EXPECT_EQ(dto->Summary(), w.summary);
    EXPECT_EQ(dto->days_remaining, w.days);
    EXPECT_EQ(dto->subject, w.subject);
    EXPECT_EQ(dto->issuer, "Ostrel Test CA");
    EXPECT_EQ(dto->tls_version, "TLS 1.3");
    // The suite is negotiated between client and server and can differ from one machine to
    // another, so it is compared with the details and only has to be non-empty.
    EXPECT_EQ(dto->cipher_suite, r.details["cert"]["cipher_suite"]);
    EXPECT_FALSE(dto->cipher_suite.empty());
    EXPECT_EQ(dto->signature_algorithm, "ECDSA-SHA256");
    EXPECT_EQ(dto->serial_number, "1001");
  }
}

}  // namespace
}  // namespace ostrel::checkers
