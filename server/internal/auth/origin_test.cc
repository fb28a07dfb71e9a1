/*
 * Checks ParseOriginHost against one table of URLs, each paired with the authority and hostname it
 * must yield or with nullopt when it must be refused.
 */
#include "server/internal/auth/origin.h"

#include <gtest/gtest.h>

namespace ostrel::auth {
namespace {

TEST(Origin, ParseOriginHost) {
  // Letter case must come back as sent, as the "EXAMPLE.com" row shows; ignoring case is left to
  // the code that compares hosts, such as VerifyOriginAndFetchMetadata.
  struct Case {
    std::string_view url;
    std::optional<std::pair<std::string, std::string>> want;  // authority, hostname
  } cases[] = {
      {"http://example.com:3001", {{"example.com:3001", "example.com"}}},
      {"https://EXAMPLE.com", {{"EXAMPLE.com", "EXAMPLE.com"}}},
      {"http://example.com:3001/page?x=1", {{"example.com:3001", "example.com"}}},
      {"http://host?x=1", {{"host", "host"}}},
      {"http://host#frag", {{"host", "host"}}},
      {"git+ssh://host", {{"host", "host"}}},
      {"http://evil.test@example.com:3001", {{"example.com:3001", "example.com"}}},  // userinfo is not the host
      {"http://a@b@host", {{"host", "host"}}},
      {"http://[::1]:8080", {{"[::1]:8080", "::1"}}},
      {"http://evil.example/x://host", {{"evil.example", "evil.example"}}},  // only the first authority counts
      {"http://[::1", std::nullopt},
      {"null", std::nullopt},
      {"not an origin", std::nullopt},
      {"://host", std::nullopt},
      {"ht tp://host", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://:8080", std::nullopt},
      {"http://user@", std::nullopt},
      {"http://ho st", std::nullopt},
      {"http://host\t", std::nullopt},
      {"http://host\\evil", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseOriginHost(c.url);
    // A fatal assertion, because the comparisons below dereference both optionals and need them
    // filled. It ends the whole test at the first such mismatch, while a wrong string is reported
    // and the remaining rows still run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    // Both are empty here, so an expected refusal has nothing left to compare.
    if (!got) continue;
    EXPECT_EQ(got->authority, c.want->first) << c.url;
    EXPECT_EQ(got->hostname, c.want->second) << c.url;
  }
}

}  // namespace
}  // namespace ostrel::auth
