// The HTTP front with a database: every route against every kind of caller,
// and the CSRF step, over real loopback HTTP and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "core/pkg/runtime/text.h"
#include "server/internal/api/route_table.h"
#include "server/internal/api/testing/router_fixture.h"
#include "server/internal/auth/csrf.h"
#include "server/internal/auth/tokens.h"

namespace ostrel::api {
namespace {

using httpd::testing::Call;
using httpd::testing::Do;
using httpd::testing::Get;
using httpd::testing::Reply;
using testing::PathFor;

// A caller: the headers it sends and what it may do.
struct Caller {
  // Shown in failure messages, but the status table also compares it with "anonymous" to choose
  // headers and the expected status.
  std::string name;
  // Whole header lines, "Name: value". CsrfStep relies on a session caller's cookie being the
  // first.
  std::vector<std::string> headers;       // credentials
  // Filled for session callers only; writes with a token or key are expected to pass the CSRF step
  // without it.
  std::vector<std::string> csrf_headers;  // added to unsafe requests
  // Never sent to the server. The status table asks it HasPermission to work out the expected
  // answer, so it must agree with what the database holds for the caller.
  auth::Principal as;                     // role, method and scopes, for the expectation
};

// Serves the router over the fixture's database with one administrator and one plain user. Each
// caller maker stores a real credential, then returns the headers that present it together with
// the principal the server should derive from it.
class RouterDb : public testing::RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so without this test
    // the set-up would carry on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    RouterDeps deps = Deps();
    // Pings the real store, so the 200 expected from /readyz depends on a reachable database.
    deps.readiness = [this](const Context& ctx) { return StoreRef().Ping(ctx); };
    // Stands in for the event hub. It checks nobody, so a 200 from /ws shows that the router put
    // no permission check in front of it.
    deps.hub = [](httpd::Request&) { return httpd::Response::Text(200, "hub"); };
    Serve(deps);

    admin_ = AddUser("admin", "admin");
    user_ = AddUser("ursula", "user");
  }

  // The role only feeds the expectation and the name; it must be the one the user id was created
  // with.
  Caller SessionCaller(int64_t id, const std::string& role) {
    auto s = service_->CreateSession(Ctx(), id, auth::kStageFull, "test", "127.0.0.1");
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
    // void. The other makers do the same.
    EXPECT_TRUE(s.ok());
    Caller c{role + " session",
             {"Cookie: __Host-os_sid=" + s->raw_token},
             {"X-CSRF-Token: " + auth::GenerateSessionCSRFToken(s->csrf_secret)},
             {}};
    c.as.role = role;
    c.as.auth_method = "session";
    session_secret_ = s->csrf_secret;
    return c;
  }

  // Writes the token row directly instead of signing in. The row gets the hash and the lookup id,
  // while the full token exists only in the caller's header.
  Caller TokenCaller(int64_t id, const std::string& role) {
    auto t = auth::GenerateOpaqueToken(auth::kPrefixAccess);
    store::pg::Uuid family{};
    auto row = Q().CreateAuthToken(Ctx(), {.id = t->hash,
                                           .lookup_id = t->lookup_id,
                                           .kind = "access",
                                           .family_id = family,
                                           .user_id = id,
                                           .expires_at = Time::Now().AddSeconds(900)});
    EXPECT_TRUE(row.ok()) << row.error().Text();
    Caller c{role + " token", {"Authorization: Bearer " + t->full_token}, {}, {}};
    c.as.role = role;
    c.as.auth_method = "token";
    return c;
  }

  // The scopes go both into the stored key and into the expected principal, so the two cannot
  // drift apart.
  Caller KeyCaller(int64_t id, const std::string& role, std::vector<std::string> scopes) {
    auto t = auth::GenerateOpaqueToken(auth::kPrefixAPIKey);
    std::string arr = "ARRAY[";
    // One scope "monitor:read" gives ARRAY['monitor:read']::text[]. The cast is needed for an
    // empty list, because PostgreSQL cannot tell the type of a bare ARRAY[].
    for (size_t i = 0; i < scopes.size(); ++i) arr += (i ? ",'" : "'") + scopes[i] + "'";
    arr += "]::text[]";
    Sql("INSERT INTO api_keys (lookup_id, secret_hash, user_id, name, scopes) VALUES ('" + t->lookup_id + "', '\\x" +
        HexLower(t->hash) + "', " + std::to_string(id) + ", 'k', " + arr + ")");
    Caller c{role + " key", {"Authorization: Bearer " + t->full_token}, {}, {}};
    c.as.role = role;
    c.as.auth_method = "api_key";
    c.as.scopes = std::move(scopes);
    return c;
  }

  int64_t user_ = 0;
  std::string session_secret_;
};

// No row uses TRACE, so a mounted path answers 405 and lists its methods in Allow. That proves
// each mount without running a handler, such as the one that reboots a device.
TEST_F(RouterDb, EveryRouteIsMountedWithTheDatabase) {
  for (const RouteRow& row : RouteTable()) {
    // A double-submit pair takes the unsafe probe past the CSRF step.
    Reply probe = Do(Call{.method = "TRACE",
                          .url = front_->Url(PathFor(row.pattern)),
                          .headers = {"X-CSRF-Token: pair", "Cookie: __Host-os_csrf=pair"}});
    // The status alone would not do: PUT on a monitor is a kNo row, yet its path still answers 405
    // because GET and DELETE are mounted there. The method itself has to appear in Allow.
    bool listed = probe.status == 405 && probe.Header("Allow").find(std::string(row.method)) != std::string::npos;
    EXPECT_EQ(listed, row.mount != Mount::kNo) << row.method << " " << row.pattern << " " << probe.status;
  }
  // Only the POST row of /login is mounted; its GET row is kNo.
  EXPECT_EQ(Get(front_->Url("/login")).status, 405);
  EXPECT_EQ(Get(front_->Url("/readyz")).status, 200);
  Reply ws = Get(front_->Url("/ws"));
  EXPECT_EQ(ws.status, 200);  // the hub checks its callers itself
  EXPECT_EQ(ws.body, "hub\n");
}

TEST_F(RouterDb, RegistersTheWholeTable) {
  auto all = service_->Registry().All();
  // Equal sizes, together with a successful lookup of each row below, rule out missing and surplus
  // declarations alike.
  ASSERT_EQ(all.size(), RouteTable().size());
  for (const RouteRow& row : RouteTable()) {
    auth::RouteDeclaration d;
    ASSERT_TRUE(service_->Registry().Lookup(row.method, row.pattern, d)) << row.pattern;
    EXPECT_EQ(d.auth_class, Letter(row.auth_class));
    EXPECT_EQ(d.permission, row.permission);
    EXPECT_EQ(d.description, row.description);
  }
  // Each class under the letter the registry knows it by.
  const std::pair<std::string_view, std::string_view> letters[] = {
      {"/healthz", "A"}, {"/api/v1/auth/login", "C"}, {"/ws", "P"}, {"/api/v1/users", "P"}, {"/push", "M"}};
  // The letters are written out here because the loop above compares against Letter itself and
  // would not notice a wrong letter in it.
  for (const auto& [pattern, letter] : letters) {
    // Finds the first declaration with the pattern. /api/v1/users has two, but both are permission
    // rows, so either one serves.
    const auto d = std::ranges::find(all, pattern, &auth::RouteDeclaration::pattern);
    ASSERT_NE(d, all.end()) << pattern;
    EXPECT_EQ(d->auth_class, letter) << pattern;
  }
}

TEST_F(RouterDb, RouteByCallerStatusTable) {
  // A function rather than a fixed list, since the credentials must be made afresh once the
  // /logout row has ended the sessions. The keys vary the scopes under both roles, including a key
  // with none.
  auto make_callers = [this] {
    return std::vector<Caller>{
        {"anonymous", {}, {}, {}},
        SessionCaller(admin_, "admin"),
        SessionCaller(user_, "user"),
        TokenCaller(admin_, "admin"),
        TokenCaller(user_, "user"),
        KeyCaller(admin_, "admin", {"monitor:read"}),
        KeyCaller(user_, "user", {"user:manage", "monitor:read"}),
        KeyCaller(user_, "user", {}),
    };
  };
  std::vector<Caller> callers = make_callers();
  for (const RouteRow& row : RouteTable()) {
    // Rows of the other classes have no permission check, kNo rows have no handler, and /ws leaves
    // the check to the hub, which is a stub here.
    if (row.auth_class != AuthClass::kPermission || row.mount == Mount::kNo || row.checked == Checked::kByHandler) {
      continue;
    }
    bool unsafe = row.method != "GET";
    for (const Caller& c : callers) {
      Call call{.method = std::string(row.method),
                .url = front_->Url(PathFor(row.pattern)),
                .headers = c.headers,
                .send_body = unsafe};
      if (unsafe) call.headers.insert(call.headers.end(), c.csrf_headers.begin(), c.csrf_headers.end());
      if (unsafe && c.name == "anonymous") {
        // Anonymous writes meet the CSRF step first; with a double-submit
        // pair they reach the permission check.
        call.headers.push_back("X-CSRF-Token: pair");
        call.headers.push_back("Cookie: __Host-os_csrf=pair");
      }
      Reply r = Do(call);
      std::string what = std::string(row.method) + " " + std::string(row.pattern) + " as " + c.name;
      if (c.name == "anonymous") {
        // 401 means that no principal was found; 403 below means that one was found but lacks the
        // row's permission.
        EXPECT_EQ(r.status, 401) << what << ": " << r.body;
      } else if (!c.as.HasPermission(row.permission)) {
        EXPECT_EQ(r.status, 403) << what << ": " << r.body;
        EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
      } else {
        // Only refusals are ruled out. What the handler makes of an empty request, such as a 400
        // or its own 404, is not this test's concern.
        EXPECT_TRUE(r.status != 401 && r.status != 403 && r.status != 405) << what << ": " << r.status;
        // A 404 may come from the handler, but this exact body is what the mux sends for a path it
        // does not know.
        EXPECT_NE(r.body, "404 page not found\n") << what;
      }
    }
    // Signing out ended the session callers' sessions.
    if (row.pattern == "/logout") callers = make_callers();
  }
}

// Sends a table of POST requests through the whole chain. A 403 shows that the CSRF step refused
// the request, while a 401 shows that the request got past that step and had no valid principal.
TEST_F(RouterDb, CsrfStep) {
  Caller admin = SessionCaller(admin_, "admin");
  std::string cookie = admin.headers[0];
  // Cuts the header name off, leaving the bare token for the cases that send it as a form field or
  // in the query.
  std::string token = admin.csrf_headers[0].substr(std::string("X-CSRF-Token: ").size());
  // The test server's own address, so a request carrying it counts as same-origin.
  std::string origin = "Origin: http://" + front_->Addr();
  // This route's handler needs no handler record and is mounted in every start-up, so a 200 shows
  // that both the CSRF step and the permission check let the request through. The test adds no
  // incident 7.
  const std::string ack = "/api/v1/incidents/7/ack";
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    // Written without the final newline, which the comparison adds.
    std::string answer;
  } cases[] = {
      {"session, same origin, no token",
       ack,
       {cookie, origin},
       "",
       403,
       R"({"error":"invalid or missing CSRF token"})"},
      {"cross-site before the token",
       ack,
       {cookie, "Sec-Fetch-Site: cross-site", admin.csrf_headers[0]},
       "",
       403,
       R"({"error":"cross-site request rejected"})"},
      {"foreign origin",
       ack,
       {cookie, "Origin: http://evil.test", admin.csrf_headers[0]},
       "",
       403,
       R"({"error":"cross-site request rejected"})"},
      {"foreign referer",
       ack,
       {cookie, "Referer: http://evil.test/x", admin.csrf_headers[0]},
       "",
       403,
       R"({"error":"cross-site request rejected"})"},
      {"session token in header",
       ack,
       {cookie, origin, admin.csrf_headers[0]},
       "",
       200,
       R"({"status":"acknowledged"})"},
      {"session token in form",
       ack,
       {cookie, "Content-Type: application/x-www-form-urlencoded"},
       "csrf_token=" + token,
       200,
       R"({"status":"acknowledged"})"},
      {"session token in query", ack + "?csrf_token=" + token, {cookie}, "", 200, R"({"status":"acknowledged"})"},
      {"wrong session token",
       ack,
       {cookie, "X-CSRF-Token: " + std::string(43, 'A')},
       "",
       403,
       R"({"error":"invalid or missing CSRF token"})"},
      {"double submit, same",
       ack,
       {"X-CSRF-Token: abc", "Cookie: __Host-os_csrf=abc"},
       "",
       401,
       R"({"error":"unauthorized"})"},
      {"double submit, different",
       ack,
       {"X-CSRF-Token: abc", "Cookie: __Host-os_csrf=abd"},
       "",
       403,
       R"({"error":"invalid or missing pre-session CSRF token"})"},
      {"nothing on a permission route",
       "/api/v1/users",
       {},
       "",
       403,
       R"({"error":"invalid or missing pre-session CSRF token"})"},
      {"nothing on an unknown path",
       "/no/such/path",
       {},
       "",
       403,
       R"({"error":"invalid or missing pre-session CSRF token"})"},
      {"bad bearer", "/api/v1/users", {"Authorization: Bearer osa_x_y"}, "", 401, R"({"error":"unauthorized"})"},
      {"lower-case bearer is a bad one too",
       "/api/v1/users",
       {"Authorization: bearer osa_x_y"},
       "",
       401,
       R"({"error":"unauthorized"})"},
      // A junk header must not carry the administrator's cookie past the
      // CSRF step: the cookie is not consulted at all.
      {"bad bearer beside an admin cookie",
       "/api/v1/users",
       {"Authorization: Bearer junk", cookie, "Sec-Fetch-Site: same-origin"},
       R"({"username":"mallory","password":"mallory-password-1","role":"admin"})",
       401,
       R"({"error":"unauthorized"})"},
      {"bad bearer beside a cookie and its token",
       ack,
       {"Authorization: Bearer junk", cookie, admin.csrf_headers[0]},
       "",
       401,
       R"({"error":"unauthorized"})"},
      {"sign-in routes are exempt", "/api/v1/auth/login", {}, "", 400, R"({"error":"malformed request body"})"},
  };
  for (const Case& c : cases) {
    Reply r =
        Do(Call{.method = "POST", .url = front_->Url(c.path), .headers = c.headers, .body = c.body, .send_body = true});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    if (c.status == 403) {
      // In this table each 403 comes from the CSRF step, whose JSON text is expected under a plain
      // text type.
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
  // Looks past the 401 at its effect: the request that carried a create-user body beside the
  // administrator's cookie must not have added a row.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM users WHERE username = 'mallory'"), "0");
  // A safe request is judged by its header alone as well.
  EXPECT_EQ(Get(front_->Url("/api/v1/auth/me"), {"Authorization: Bearer junk", cookie}).status, 401);
  // The counterpart to the line above: the same cookie works alone, so it was the junk header that
  // caused the 401.
  EXPECT_EQ(Get(front_->Url("/api/v1/auth/me"), {cookie}).status, 200);
  // A path that reaches user routes through a dot segment is refused before
  // any exemption could apply.
  std::string raw = httpd::testing::RawExchange(
      front_->Addr(), "POST /api/v1/auth/../users HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  // rfind with position 0 can match only at the start, so this is a prefix test on the status
  // line. The request is sent raw so that no client tidies the dot segment away first.
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
}

TEST_F(RouterDb, DisabledUsersSessionIsNoPrincipal) {
  Caller u = SessionCaller(user_, "user");
  // Shows that the session is good before the update, so the 401 afterwards can only come from
  // disabling the user.
  EXPECT_NE(Get(front_->Url("/api/v1/monitors"), u.headers).status, 401);
  // The session row is left alone; the same cookie must stop working because of the user's state.
  Sql("UPDATE users SET disabled_at = now() WHERE id = " + std::to_string(user_));
  EXPECT_EQ(Get(front_->Url("/api/v1/monitors"), u.headers).status, 401);
}

// A good credential whose row cannot be read, the pool's only connection
// being held elsewhere, is "try again", never "unauthorized".
TEST_F(RouterDb, CredentialLookupWithoutAConnectionIs503) {
  auto conn = store::pg::ConnConfig::Parse(Db().AppDsn());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  store::pg::PoolConfig cfg;
  cfg.conn = *conn;
  // With a single connection, holding it below leaves none for credential lookups.
  cfg.max_conns = 1;
  // Bounds the wait for a connection, so each blocked lookup fails after 300 ms instead of hanging
  // the test.
  cfg.acquire_timeout = std::chrono::milliseconds(300);
  store::pg::Pool pool(cfg);
  store::gen::Queries queries(pool);
  auth::ServiceOptions o;
  o.argon2 = auth::Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1};
  auth::Service service(pool, box_, o);
  RouterDeps deps = Deps();
  // DatabaseParts holds references and so cannot be assigned; emplace builds a new one. It points
  // at the local service and queries, with the fixture's scheduler.
  deps.database.emplace(DatabaseParts{service, queries, *scheduler_});
  Serve(deps);

  // The credentials are made through the fixture's own service and queries, not through the
  // one-connection pool under test.
  const std::vector<Caller> callers = {TokenCaller(admin_, "admin"), SessionCaller(user_, "user"),
                                       KeyCaller(admin_, "admin", {})};
  // The baseline while the connection is free. The administrator's key has no scopes and still
  // gets 200, so an empty scope list does not take away what the role allows.
  for (const Caller& c : callers) EXPECT_EQ(Get(front_->Url("/api/v1/monitors"), c.headers).status, 200) << c.name;
  {
    // Held until the end of this block, which gives the connection back before the last round of
    // requests.
    auto held = pool.Acquire(Ctx());
    ASSERT_TRUE(held.ok()) << held.error().Text();
    for (const Caller& c : callers) {
      Reply r = Get(front_->Url("/api/v1/monitors"), c.headers);
      EXPECT_EQ(r.status, 503) << c.name << ": " << r.body;
      EXPECT_EQ(ErrorOf(r), "authentication temporarily unavailable") << c.name;
    }
    // A credential the database is not needed to refuse is still refused.
    EXPECT_EQ(Get(front_->Url("/api/v1/monitors"), {"Authorization: Bearer osa_x"}).status, 401);
  }
  // The same credentials work again, so the failed lookups left no lasting refusal behind.
  for (const Caller& c : callers) EXPECT_EQ(Get(front_->Url("/api/v1/monitors"), c.headers).status, 200) << c.name;
  front_.reset();  // before the pool and service it uses
}

}  // namespace
}  // namespace ostrel::api
