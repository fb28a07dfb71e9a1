// The HTTP front without a database, over real loopback HTTP.
#include "server/internal/api/router.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/internal/api/json_body.h"
#include "server/internal/api/mux.h"
#include "server/internal/api/route_table.h"
#include "server/internal/api/testing/router_fixture.h"
#include "server/internal/api/testing/test_front.h"

namespace ostrel::api {
namespace {

using httpd::testing::Call;
using httpd::testing::Do;
using httpd::testing::Get;
using httpd::testing::Reply;
using testing::AttrText;
using testing::BareDeps;
using testing::CaptureHandler;
using testing::Front;
using testing::PathFor;

// Each name listed here must appear exactly once on every answer passed to ExpectSecurityHeaders.
// A header added to the chain is covered only once it is listed here too.
const char* kSecurityHeaders[] = {"X-Content-Type-Options",       "Referrer-Policy",    "Cross-Origin-Opener-Policy",
                                  "Cross-Origin-Resource-Policy", "Permissions-Policy", "Content-Security-Policy"};

// Checks one answer for the whole header set. Three headers have fixed values that are compared in
// full; the others are checked for presence only, since the content policy carries a nonce that
// changes from answer to answer.
void ExpectSecurityHeaders(const Reply& r) {
  // Counting values instead of reading one catches a header that two layers both set, as well as
  // one that is missing.
  for (const char* h : kSecurityHeaders) EXPECT_EQ(r.Headers(h).size(), 1u) << h << " on " << r.status;
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()");
}

// Cuts the nonce out of the content policy. The marker 'nonce- with its opening quote is 7
// characters long, so a marker found at offset 11 gives the 32 characters from offset 18. Without
// a marker the result is empty.
std::string Nonce(const Reply& r) {
  std::string csp = r.Header("Content-Security-Policy");
  size_t at = csp.find("'nonce-");
  return at == std::string::npos ? "" : csp.substr(at + 7, 32);
}

TEST(RouterWithoutDatabase, ProbesAndSmallHandlers) {
  Front f(NewRouter(BareDeps()));
  auto health = Get(f.Url("/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  auto ready = Get(f.Url("/readyz"));
  // Being alive and being ready are separate answers: with the bare dependencies /healthz gives
  // 200 while /readyz gives 503.
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"unavailable\"}\n");
  auto root = Get(f.Url("/"));
  EXPECT_EQ(root.body, "{\"app\":\"Ostrel\",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(Get(f.Url("/public/status.json")).body, "[]\n");
  auto badge = Get(f.Url("/public/badge/anything.svg"));
  EXPECT_EQ(badge.status, 200);
  EXPECT_EQ(badge.Header("Content-Type"), "image/svg+xml");
  // Pins the exact length of the drawing, so any edit to the badge markup has to change this
  // number as well.
  EXPECT_EQ(badge.body.size(), 100u);
  EXPECT_NE(badge.body.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  // The name before .svg may be anything but empty.
  EXPECT_EQ(Get(f.Url("/public/badge/.svg")).status, 404);
}

TEST(RouterWithoutDatabase, ReadinessFollowsTheProbe) {
  Error probe_err = Error::New("down");
  bool fail = true;
  RouterDeps deps = BareDeps();
  // The lambda captures by reference, so flipping fail below changes what the running server sees.
  // The second request then shows that the probe runs again per request and that its first result
  // is not kept.
  deps.readiness = [&](const Context& ctx) -> Error {
    // The probe must be given a context with a deadline; without one, a database that hangs would
    // hang the readiness answer too.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return fail ? probe_err : Error();
  };
  Front f(NewRouter(deps));
  EXPECT_EQ(Get(f.Url("/readyz")).status, 503);
  fail = false;
  auto ok = Get(f.Url("/readyz"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ready\"}\n");
}

// Every declared route is mounted exactly when the table says, and every
// permission route refuses anonymous callers.
TEST(RouterWithoutDatabase, RouteTableMounting) {
  Front f(NewRouter(BareDeps()));
  for (const RouteRow& row : RouteTable()) {
    std::string path = PathFor(row.pattern);
    // These two mount kinds are served even without a database. Rows of any other kind must be
    // absent from this router.
    bool mounted = row.mount == Mount::kAlways || row.mount == Mount::kRefusedWithoutDatabase;
    // A method no route has: 405 lists the methods a mounted path serves.
    Reply probe = Do(Call{.method = "TRACE", .url = f.Url(path)});
    std::string allow = probe.Header("Allow");
    // A path where nothing is mounted answers 404, and one mounted only for other methods answers
    // 405 without this method in Allow. Both leave listed false, so the comparison below catches a
    // route missing by mistake as well as one present by mistake.
    bool listed = probe.status == 405 && allow.find(std::string(row.method)) != std::string::npos;
    EXPECT_EQ(listed, mounted) << row.method << " " << row.pattern << " -> " << probe.status << " " << allow;

    Reply r = Do(Call{.method = std::string(row.method), .url = f.Url(path), .send_body = row.method != "GET"});
    if (!mounted) {
      // Which of the two comes back depends on whether another method is mounted on the same path.
      EXPECT_TRUE(r.status == 404 || r.status == 405) << row.method << " " << row.pattern << " " << r.status;
      continue;
    }
    if (row.auth_class == AuthClass::kPermission) {
      EXPECT_EQ(r.status, 401) << row.method << " " << row.pattern;
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
      // The body is JSON but the type is plain text. Clients see exactly this pair, so both halves
      // are pinned.
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      // Routes of the other classes may fail in their own way without a database. All that matters
      // here is that they don't ask for a sign-in or a permission.
      EXPECT_NE(r.status, 401) << row.pattern;
      EXPECT_NE(r.status, 403) << row.pattern;
    }
  }
}

// Covers paths that have no route in this setup, a known path with an unserved method, and a
// trailing slash, which makes /healthz/ a different path from /healthz.
TEST(RouterWithoutDatabase, NotFoundMethodNotAllowedAndHeadersEverywhere) {
  Front f(NewRouter(BareDeps()));
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"PUT", "/api/v1/monitors/1", 405, "405 method not allowed\n"},
      {"GET", "/metrics", 404, "404 page not found\n"},
      {"GET", "/api/v1/audit", 404, "404 page not found\n"},
      {"GET", "/static/app.js", 404, "404 page not found\n"},
      {"GET", "/setup", 404, "404 page not found\n"},
      {"POST", "/api/v1/auth/login", 404, "404 page not found\n"},
      {"GET", "/ws", 404, "404 page not found\n"},
      {"GET", "/login", 404, "404 page not found\n"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
  };
  // A set drops duplicates, so its final size tells whether any two answers shared a nonce.
  std::set<std::string> nonces;
  for (const Case& c : cases) {
    Reply r = Do(Call{.method = c.method, .url = f.Url(c.path)});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    ExpectSecurityHeaders(r);
    nonces.insert(Nonce(r));
  }
  // Answers the transport makes itself carry them too.
  Reply bad = Get(f.Url("/a/../healthz"));
  // The dot segment is refused, not resolved to /healthz, which would have answered 200.
  EXPECT_EQ(bad.status, 400);
  ExpectSecurityHeaders(bad);
  nonces.insert(Nonce(bad));
  // Nine cases and the refused path make ten answers, which must give ten different nonces. A
  // nonce made once at startup would leave a single entry.
  EXPECT_EQ(nonces.size(), std::size(cases) + 1);
  for (const std::string& n : nonces) EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// An anonymous caller is redirected only for a GET that accepts HTML. API clients and form posts
// get the 401 itself, because following a redirect to a page would hide the failure from them.
TEST(RouterWithoutDatabase, BrowserGetIsSentToSignIn) {
  Front f(NewRouter(BareDeps()));
  Reply r = Get(f.Url("/api/v1/monitors"), {"Accept: text/html,application/xhtml+xml"});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/login?redirect=/api/v1/monitors");
  Reply plain = Get(f.Url("/api/v1/monitors"));
  EXPECT_EQ(plain.status, 401);
  Reply post = Do(Call{.method = "POST", .url = f.Url("/api/v1/monitors"), .headers = {"Accept: text/html"}});
  EXPECT_EQ(post.status, 401);
  // The path must come back still percent-encoded. Decoded, %0A would be a line break inside the
  // Location header and %22%3E a quote and a bracket in whatever page shows it.
  Reply odd = Get(f.Url("/api/v1/monitors/%22%3E%0Ax"), {"Accept: text/html"});
  EXPECT_EQ(odd.status, 302);
  EXPECT_EQ(odd.Header("Location"), "/login?redirect=/api/v1/monitors/%22%3E%0Ax");
}

TEST(RouterDeathTest, ABadDeclarationStopsTheProcess) {
  // The threadsafe style runs the test program afresh for the child process, so threads already
  // running in this one can't leave the child with a lock held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auth::RouteRegistry registry;
  // Takes GET /healthz under another class and permission before the router declares its own. The
  // router's entry has an empty permission, hence the "(A, )" at the end of the expected message.
  registry.Register("GET", "/healthz", "P", "monitor:read", "declared elsewhere first");
  EXPECT_DEATH(RegisterAllRoutes(registry),
               "conflicting route registration for GET /healthz: existing \\(P, monitor:read\\) "
               "vs new \\(A, \\)");
}

// --- the chain's own steps, over a test route set ------------------------------

struct StrictBody {
  std::string name;
  int64_t count = 0;
};
// Binds the two accepted keys. A key that is absent leaves the default in place, so a body with
// only a name still decodes, with count 0; a key not named here is refused.
Error FromJson(const json::Value& v, StrictBody& out) {
  json::ObjectReader r(v, "StrictBody");
  r.Field("name", out.name).Field("count", out.count);
  return r.Finish();
}

class Chain : public ::testing::Test {
 protected:
  // Builds the same kind of middleware stack over a handful of tiny routes, each made to provoke
  // one behaviour: a throw, an empty answer, a strict body, a secret in the path and an upgrade.
  Chain() {
    auto mux = std::make_shared<Mux>();
    mux->Handle("GET", "/throw", [](httpd::Request&) -> httpd::Response { throw std::runtime_error("kaboom"); });
    mux->Handle("GET", "/empty", [](httpd::Request&) { return httpd::Response{}; });
    mux->Handle("POST", "/strict", [](httpd::Request& r) {
      StrictBody b;
      // An Error converts to true when it holds a failure. Its text goes to the client as it is,
      // which is why StrictBodies pins the wording.
      if (Error err = DecodeJSON(r, b)) return JSONError(400, err.Text());
      return EncodeJSON(200, json::Value{{"name", b.name}, {"count", b.count}});
    });
    mux->Handle("POST", "/push/{token}", [](httpd::Request&) { return httpd::Response{}; });
    mux->Handle("GET", "/ws", [](httpd::Request& r) {
      if (auto ws = r.AcceptWebSocket(); ws.ok()) (*ws)->Close(1000, "");
      return httpd::Response{};  // not sent: the transport answered
    });
    auto logger = std::make_shared<logging::Logger>(capture_);
    // Inside this fixture the bare name Chain means the class, so the function needs its
    // namespace. The list order matters: Recoverer stands before AccessLogger, and the tests below
    // expect a throw to leave an error record and no access line. The handler holds the mux by
    // shared pointer, so it outlives this constructor.
    front_ = std::make_unique<Front>(api::Chain(
        {Recoverer(logger), RequestIDMiddleware(), SecurityHeaders(), AccessLogger(logger), MaxBodySize(kMaxBodyBytes)},
        [mux](httpd::Request& r) { return mux->Serve(r); }));
  }
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
  // Declared after capture_, so the server is destroyed first.
  std::unique_ptr<Front> front_;
};

TEST_F(Chain, FaultsAreRecoveredLoggedAndStillCarryHeaders) {
  Reply r = Get(front_->Url("/throw"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal server error\n");
  ExpectSecurityHeaders(r);
  auto records = capture_->Records();
  // An assertion, not an expectation, because the lines below index into the records.
  ASSERT_EQ(records.size(), 1u);  // not also in the access log
  EXPECT_EQ(records[0].level, logging::Level::kError);
  EXPECT_EQ(records[0].message, "panic recovered in http handler");
  // The exception's own text belongs in the log only; the client got the fixed sentence checked
  // above.
  EXPECT_EQ(AttrText(records[0], "error"), "kaboom");
  EXPECT_EQ(AttrText(records[0], "path"), "/throw");
  EXPECT_FALSE(AttrText(records[0], "stack").empty());
}

TEST_F(Chain, AccessLogRecordsEachAnswerWithoutPushTokens) {
  Reply empty = Get(front_->Url("/empty"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  (void)Do(Call{.method = "POST", .url = front_->Url("/push/s3cr3t-token")});
  (void)Get(front_->Url("/nowhere"));
  // The requests ran one after another, so the records stand in the order they were sent.
  auto records = capture_->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "http request");
  EXPECT_EQ(AttrText(records[0], "method"), "GET");
  EXPECT_EQ(AttrText(records[0], "status"), "200");
  EXPECT_EQ(AttrText(records[0], "bytes"), "0");
  EXPECT_FALSE(AttrText(records[0], "duration_ms").empty());
  // The token is the credential of a push route, so the log keeps the route and replaces the
  // token.
  EXPECT_EQ(AttrText(records[1], "path"), "/push/[redacted]");
  EXPECT_EQ(AttrText(records[2], "status"), "404");
  // The body "404 page not found" is 18 characters and its newline makes 19, so the count covers
  // the body alone and not the headers.
  EXPECT_EQ(AttrText(records[2], "bytes"), "19");
}

// An upgrade is answered by the transport, not by the handler's Response:
// the log gives the status the client got.
TEST_F(Chain, AccessLogGivesTheStatusAnUpgradeWasAnswered) {
  struct Case {
    std::string what, request;
    std::string answer;
  } cases[] = {
      {"accepted", httpd::testing::UpgradeRequest(), "101"},
      {"a repeated key", httpd::testing::UpgradeRequest("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"), "400"},
      {"another version", httpd::testing::UpgradeRequest({}, "8"), "426"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A raw connection lets the test send a malformed handshake and read the answer's first line
    // byte for byte.
    httpd::testing::RawConn conn(front_->Addr());
    ASSERT_EQ(conn.Send(c.request, std::chrono::seconds(5)), httpd::testing::RawConn::Sent::kAll);
    std::string got = conn.ReadFor(std::chrono::seconds(5), "\r\n\r\n");
    // "HTTP/1.1 " takes 9 characters, the status 3 and the space after it 1, which makes 13.
    EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 " + c.answer + " ") << c.what;
    // The line is written once the handler returns, which may be after the
    // transport answered.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Case i needs i + 1 records in total, so waiting goes on while there are i or fewer, for at
    // most five seconds.
    while (capture_->Records().size() <= i && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto records = capture_->Records();
    // The exact count also shows that an upgrade leaves one line, not one from the transport and
    // another from the handler.
    ASSERT_EQ(records.size(), i + 1) << c.what;
    EXPECT_EQ(AttrText(records[i], "status"), c.answer) << c.what;
  }
}

TEST_F(Chain, StrictBodies) {
  // Positions count from 1. In {"name":x} the brace is 1, the quoted key 2 to 7, the colon 8 and x
  // 9; in {"name":1e400} the number ends at 13. The brackets of the nested case start at 9, so
  // bracket k stands at 8 + k. The object is already one level, so bracket kMaxDepth is the first
  // past the limit.
  struct Case {
    std::string body;
    int status;
    std::string error;  // the answer's error text, when refused
  } cases[] = {
      {R"({"name":"a","count":2})", 200, ""},
      {R"({"NAME":"a"})", 200, ""},  // keys match ignoring case
      {"{}{}", 400, "request body must contain a single JSON object"},
      {"{} x", 400, "request body must contain a single JSON object"},
      {"", 400, "request body cannot be empty"},
      {"  \n", 400, "request body cannot be empty"},
      {R"({"name":)", 400, "malformed JSON"},
      {R"({"name":x})", 400, "malformed JSON at position 9"},
      {R"({"count":"7"})", 400, "invalid value for field \"count\""},
      {R"({"count":1.5})", 400, "invalid value for field \"count\""},
      {R"({"other":1})", 400, "json: unknown field \"other\""},
      // Never the JSON library's own exception text.
      {R"({"name":1e400})", 400, "malformed JSON at position 13"},
      // Nesting past the limit, refused at the bracket that goes too deep.
      {R"({"name":)" + std::string(30000, '[') + std::string(30000, ']') + "}", 400,
       "malformed JSON at position " + std::to_string(8 + json::kMaxDepth)},
      {std::string(kMaxBodyBytes + 1, ' '), 400, "http: request body too large"},
  };
  for (const Case& c : cases) {
    // The body is sent explicitly even when it is empty, as the empty case needs.
    Reply r = Do(Call{.method = "POST", .url = front_->Url("/strict"), .body = c.body, .send_body = true});
    // Some bodies run to tens of thousands of characters, so messages show only the first 30.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 30) << " -> " << r.body;
    if (!c.error.empty()) {
      auto v = json::Parse(r.body);
      ASSERT_TRUE(v.ok()) << r.body;
      // Compares the decoded text, so how quotes are escaped in the answer does not matter.
      EXPECT_EQ((*v)["error"], c.error) << c.body.substr(0, 30);
    }
  }
}

}  // namespace
}  // namespace ostrel::api
