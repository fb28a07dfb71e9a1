// Authentication pieces that need no database.
#include <gtest/gtest.h>

#include "core/pkg/runtime/base64.h"
#include "server/internal/auth/client_address.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/csrf.h"
#include "server/internal/auth/principal.h"
#include "server/internal/auth/route_registry.h"
#include "server/internal/auth/session.h"
#include "server/internal/auth/tokens.h"

namespace ostrel::auth {
namespace {

// Takes one generated token through parsing and hash checking.
TEST(Tokens, GeneratedTokensParseAndVerify) {
  auto t = GenerateOpaqueToken(kPrefixAPIKey);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->lookup_id.size(), 16u);
  EXPECT_EQ(t->secret.size(), 64u);
  // Three parts joined by underscores, and the first one holds an underscore itself.
  EXPECT_EQ(t->full_token, "os_live_" + t->lookup_id + "_" + t->secret);
  auto p = ParseOpaqueToken(t->full_token);
  ASSERT_TRUE(p.ok());
  // A split at the first underscore would give "os" here, so the parser has to cope with one
  // inside the prefix.
  EXPECT_EQ(p->prefix, "os_live");
  EXPECT_EQ(p->lookup_id, t->lookup_id);
  EXPECT_TRUE(VerifyTokenHash(t->full_token, t->hash));
  EXPECT_FALSE(VerifyTokenHash(t->full_token + "x", t->hash));
  // A stored hash cut to 31 bytes must be refused, even though the bytes that remain agree.
  EXPECT_FALSE(VerifyTokenHash(t->full_token, t->hash.substr(0, 31)));
}

TEST(Tokens, MalformedTextsAreRefused) {
  // Each text lacks a separator or has an empty part, as in "osa__def", whose lookup ID is empty.
  for (const char* text : {"", "osa", "osa_abc", "osa_abc_", "_abc_def", "osa__def", "nounderscores"}) {
    auto p = ParseOpaqueToken(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_EQ(p.error().Text(), "invalid token format");
  }
}

TEST(Tokens, SessionIdIsTheDigestOfTheCookieValue) {
  auto s = GenerateSessionID();
  ASSERT_TRUE(s.ok());
  // 43 characters are what 32 bytes take in unpadded base64: 256 bits at 6 per character, rounded
  // up.
  EXPECT_EQ(s->raw_token.size(), 43u);
  EXPECT_TRUE(Base64RawUrlDecode(s->raw_token).ok());
  // The digest is taken over the cookie text itself, not over the bytes it decodes to.
  EXPECT_EQ(s->id, Sha256(s->raw_token));
}

// Checks how role and key scopes combine: scopes narrow what the role grants, and a key without
// scopes has the role's full reach.
TEST(Permissions, RolesAndScopes) {
  auto make = [](std::string role, std::string method, std::vector<std::string> scopes) {
    Principal p;
    p.role = std::move(role);
    p.auth_method = std::move(method);
    p.scopes = std::move(scopes);
    return p;
  };
  struct Case {
    Principal p;
    std::string perm;
    bool want;
  } cases[] = {
      {make("admin", "session", {}), "audit:read", true},
      {make("admin", "token", {}), "anything:at-all", true},
      {make("user", "session", {}), "monitor:read", true},
      {make("user", "session", {}), "self:manage", true},
      {make("user", "session", {}), "monitor:write", false},
      {make("user", "session", {}), "user:manage", false},
      {make("auditor", "session", {}), "monitor:read", false},
      {make("admin", "api_key", {"monitor:read"}), "monitor:read", true},
      {make("admin", "api_key", {"monitor:read"}), "monitor:write", false},
      {make("admin", "api_key", {}), "monitor:write", true},
      // A key never holds more than its owner's role.
      {make("user", "api_key", {"user:manage"}), "user:manage", false},
      {make("user", "api_key", {}), "incident:ack", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.HasPermission(c.perm), c.want) << c.p.role << " " << c.p.auth_method << " " << c.perm;
  }
  // A request without a principal holds no permission, and asking must not dereference the null.
  EXPECT_FALSE(HasPermission(nullptr, "monitor:read"));
}

// Registering a route again with the same class and permission is allowed; changing either is an
// error.
TEST(Registry, RepeatsReplaceTheDescriptionAndConflictsAreRefused) {
  RouteRegistry r;
  // An Error is true when set, so EXPECT_FALSE here means that the registration was accepted.
  EXPECT_FALSE(r.TryRegister("get", "/x", "P", "monitor:read", "first"));
  EXPECT_FALSE(r.TryRegister("GET", "/x", "P", "monitor:read", "second"));
  RouteDeclaration d;
  // Methods match whatever their case: "get", "GET" and "Get" lead to the one entry, kept as
  // "GET".
  ASSERT_TRUE(r.Lookup("Get", "/x", d));
  EXPECT_EQ(d.method, "GET");
  EXPECT_EQ(d.description, "second");
  // The second registration replaced the first instead of adding an entry.
  EXPECT_EQ(r.All().size(), 1u);

  EXPECT_EQ(r.TryRegister("GET", "/x", "P", "monitor:write", "").Text(),
            "conflicting route registration for GET /x: existing (P, monitor:read) vs new (P, monitor:write)");
  EXPECT_EQ(r.TryRegister("post", "/y", "P", "", "").Text(),
            "route POST /y declared as Class P but missing explicit permission");
  EXPECT_EQ(r.TryRegister("GET", "/z", "B", "", "").Text(), "invalid auth class \"B\" for route GET /z");
  EXPECT_EQ(r.TryRegister("GET", "/z", "AP", "", "").Text(), "invalid auth class \"AP\" for route GET /z");
}

// Register ends the process where TryRegister returns an error, so a bad route table cannot start
// serving.
TEST(RegistryDeathTest, BadDeclarationStopsTheProcess) {
  RouteRegistry r;
  // Class A is accepted without a permission; class P below is not.
  r.Register("GET", "/x", "A", "", "ok");
  // The statement runs in a child process, so the registry in this one survives for the next
  // check.
  EXPECT_DEATH(r.Register("GET", "/x", "P", "monitor:read", ""), "conflicting route registration for GET /x");
  EXPECT_DEATH(r.Register("GET", "/p", "P", "", ""), "declared as Class P but missing explicit permission");
}

// An IPv4 address mapped into IPv6 comes out as plain IPv4, and an empty peer counts as the local
// host.
TEST(ClientAddress, PeerAddressWithoutPortOrBrackets) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {" 10.0.0.1:1 ", "10.0.0.1"},
      {"", "127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanIPAddress(c.remote), c.want) << c.remote;
}

TEST(ClientAddress, ForwardedAddressOnlyFromTrustedProxies) {
  // "garbage" is neither an address nor a network; it is passed over without spoiling the valid
  // entries around it.
  TrustedProxies proxies({"192.0.2.1", "10.0.0.0/8", "garbage", "2001:db8::/32"});
  EXPECT_TRUE(proxies.Contains("10.1.2.3"));
  EXPECT_TRUE(proxies.Contains("::ffff:192.0.2.1"));
  EXPECT_FALSE(proxies.Contains("garbage"));
  EXPECT_FALSE(proxies.Contains("192.0.2.2"));

  struct Case {
    const char* peer;
    const char* xff;
    const char* want;
  } cases[] = {
      {"192.0.2.1:5000", "203.0.113.9, 10.0.0.1", "203.0.113.9"},  // proxies on the right are skipped
      {"192.0.2.1:5000", "1.1.1.1, 203.0.113.9", "203.0.113.9"},   // the client cannot forge the left
      {"198.51.100.4:5000", "203.0.113.9", "198.51.100.4"},        // untrusted peer
      {"192.0.2.1:5000", "", "192.0.2.1"},
      {"192.0.2.1:5000", "not-an-ip, 10.0.0.2", "192.0.2.1"},
      {"[2001:db8::5]:1", "2001:db8::9, 203.0.113.7", "203.0.113.7"},
  };
  for (const Case& c : cases) {
    httpd::Request req;
    req.remote_addr = c.peer;
    // An empty text in the table stands for a request without the header.
    if (*c.xff) req.headers.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(ForwardedAddress(req, proxies), c.want) << c.peer << " / " << c.xff;
  }
}

// Builds a request from header pairs. Add keeps repeated names, which the test with two Cookie
// headers needs.
httpd::Request Req(std::vector<std::pair<std::string, std::string>> headers, std::string host = "example.com:3001") {
  httpd::Request r;
  r.host = std::move(host);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// Origin or Referer must name the request's host and port, here example.com:3001; the scheme and
// the case of the host do not matter. A request with none of these headers passes, while a
// cross-site Sec-Fetch-Site refuses even a matching Origin.
TEST(Csrf, OriginAndFetchMetadata) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {{}, true},
      {{{"Origin", "http://example.com:3001"}}, true},
      {{{"Origin", "https://EXAMPLE.com:3001"}}, true},
      {{{"Origin", "http://example.com"}}, false},  // no default-port guessing
      {{{"Origin", "http://evil.test:3001"}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Referer", "http://example.com:3001/page?x=1"}}, true},
      {{{"Referer", "http://evil.test/"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://example.com:3001"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Origin", "http://evil.test@example.com:3001"}}, true},  // userinfo is not the host
  };
  for (const Case& c : cases) {
    Error err = VerifyOriginAndFetchMetadata(Req(c.headers));
    EXPECT_EQ(!err, c.ok) << (c.headers.empty() ? "" : c.headers[0].second);
    if (err) {
      EXPECT_EQ(err.Text(), "cross-site request rejected");
    }
  }
}

// Covers both kinds of token: one derived from the session's secret, and one compared with a
// cookie before a session exists.
TEST(Csrf, SessionTokenAndDoubleSubmit) {
  std::string secret(32, 's');
  std::string token = GenerateSessionCSRFToken(secret);
  // Again 43 characters, the length of 32 bytes in unpadded base64.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token, GenerateSessionCSRFToken(secret));  // stable across processes
  EXPECT_TRUE(VerifySessionCSRFToken(secret, token));
  EXPECT_FALSE(VerifySessionCSRFToken(std::string(32, 't'), token));
  // An empty secret or token is refused outright.
  EXPECT_FALSE(VerifySessionCSRFToken("", token));
  EXPECT_FALSE(VerifySessionCSRFToken(secret, ""));

  auto req = Req({{"Cookie", "a=b; __Host-os_csrf=abc123"}});
  EXPECT_TRUE(VerifyPreSessionCSRF(req, "abc123"));
  EXPECT_FALSE(VerifyPreSessionCSRF(req, "abc124"));
  EXPECT_FALSE(VerifyPreSessionCSRF(req, ""));
  // Cookie and token are equal here, but both are empty, and that must not count as a match.
  EXPECT_FALSE(VerifyPreSessionCSRF(Req({{"Cookie", "__Host-os_csrf="}}), ""));
  EXPECT_FALSE(VerifyPreSessionCSRF(Req({}), "abc123"));
}

// Compares whole header lines, since a missing attribute would change how browsers treat the
// cookie.
TEST(SessionCookie, RawHeaders) {
  httpd::Headers h;
  Time expiry = Time::Now().AddSeconds(3600);
  // The 3600 seconds have begun to run by the time the header is built, so the whole seconds left
  // are normally 3599.
  SetSessionCookie(h, "tok", expiry, true);
  std::string want = "__Host-os_sid=tok; Path=/; Expires=" + httpd::FormatHttpDate(expiry.Unix()) +
                     "; Max-Age=3599; HttpOnly; Secure; SameSite=Lax";
  std::string got(h.Get("Set-Cookie"));
  // The clock may tick between the two readings.
  if (got.find("Max-Age=3600") != std::string::npos) want.replace(want.find("3599"), 4, "3600");
  EXPECT_EQ(got, want);

  httpd::Headers cleared;
  // Passing false leaves out Secure; the other attributes stay, and the date in 1970 with
  // Max-Age=0 makes the browser drop the cookie.
  ClearSessionCookie(cleared, false);
  EXPECT_EQ(cleared.Get("Set-Cookie"),
            "__Host-os_sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cleared.Get("Clear-Site-Data"), "\"cache\", \"cookies\", \"storage\"");

  // The first cookie has the right name but no value, so the search goes on to the second header,
  // and the quotes around v2 are removed.
  EXPECT_EQ(ExtractSessionToken(Req({{"Cookie", "__Host-os_sid=; x=1"}, {"Cookie", "__Host-os_sid=\"v2\""}})).value(),
            "v2");
  EXPECT_EQ(ExtractSessionToken(Req({})).error().Text(), "session not found or expired");
}

}  // namespace
}  // namespace ostrel::auth
