#include "core/pkg/sdk/url.h"

#include <gtest/gtest.h>

namespace ostrel::sdk {
namespace {

TEST(ParseUrl, Components) {
  struct Case {
    std::string in, scheme, host, hostname, port, path, query;
  };
  const Case cases[] = {
      {"HTTPS://Example.com:8443/base/sub?x=1", "https", "Example.com:8443", "Example.com", "8443", "/base/sub", "x=1"},
      {"http://[::1]:3001", "http", "[::1]:3001", "::1", "3001", "", ""},
      {"http://localhost", "http", "localhost", "localhost", "", "", ""},
      {"http://localhost:3001//", "http", "localhost:3001", "localhost", "3001", "//", ""},
      {"/api/v1/users", "", "", "", "", "/api/v1/users", ""},
      {"pkg/a b.deb", "", "", "", "", "pkg/a b.deb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
  }
}

TEST(ParseUrl, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://host:abc/", R"(parse "http://host:abc/": invalid port ":abc" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"a:b/c", ""},  // a scheme "a" with opaque data, not an error
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseUrl(in);
    if (want.empty()) {
      EXPECT_TRUE(u.ok()) << in;
    } else {
      ASSERT_FALSE(u.ok()) << in;
      EXPECT_EQ(u.error().Text(), want);
    }
  }
}

TEST(ResolveReference, Rfc3986Examples) {
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},   {".", "http://a/b/c/"},
      {"..", "http://a/b/"},        {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"}, {"https://other/x", "https://other/x"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ParseUrl(ref);
    ASSERT_TRUE(r.ok()) << ref;
    EXPECT_EQ(ResolveReference(*base, *r).String(), want) << ref;
  }
}

TEST(ResolveReference, ApiPathReplacesBasePath) {
  auto base = ParseUrl("https://h:1/base/sub");
  auto ref = ParseUrl("/api/v1/users");
  ASSERT_TRUE(base.ok() && ref.ok());
  EXPECT_EQ(ResolveReference(*base, *ref).String(), "https://h:1/api/v1/users");
}

TEST(Url, StringEscapesBlanks) {
  auto base = ParseUrl("http://h/downloads/");
  auto ref = ParseUrl("a b.deb");
  ASSERT_TRUE(base.ok() && ref.ok());
  EXPECT_EQ(ResolveReference(*base, *ref).String(), "http://h/downloads/a%20b.deb");
}

}  // namespace
}  // namespace ostrel::sdk
