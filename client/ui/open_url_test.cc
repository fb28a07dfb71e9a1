/*
 * Tables addresses against IsOpenableUrl, including ones with no scheme, another scheme or no
 * host, then checks that OpenURL applies the same rule.
 */
#include "client/ui/open_url.h"

#include <gtest/gtest.h>

namespace ostrel::ui {
namespace {

TEST(OpenURL, OnlyAbsoluteHttpAddressesAreOpened) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://ntfy.example/topic", true},
      {"http://127.0.0.1:3001/", true},
      {"HTTPS://Example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"example.com", false},
      {"-h", false},
      {"https://", false},
      {"https://a b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.ok) << c.url;
  // Matching the refusal's text tells it apart from an error in starting xdg-open.
  EXPECT_TRUE(OpenURL("--help").Text().find("refusing") != std::string::npos);
}

}  // namespace
}  // namespace ostrel::ui
