#include "server/internal/checkers/device_common.h"

#include <gtest/gtest.h>

namespace ostrel::checkers {
namespace {

TEST(DeviceFields, ParseMikrotikUptime) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  const Case cases[] = {
      {"3600", 3600},
      {" 42 ", 42},
      {"", 0},
      {"2d 01:02:03", 2 * 86400 + 3723},
      {"01:02:03", 3723},
      {"1w2d3h4m5s", 788645},
      {"5m", 300},
      {"2h1d", 7200},  // units only in their fixed order, from the start
      {"up 5m", 0},
      {"99999999999999999999w", 0},  // digits past int64
      {"20000000000000w", 0},        // weeks that overflow once scaled
      {"1:2:3x", 0},                 // no clock form, and no unit at the start
      {"3d1h", 3 * 86400 + 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMikrotikUptime(c.text), c.want) << c.text;
}

TEST(DeviceFields, ExtractRouterCredentials) {
  struct Case {
    std::string_view secrets, config;
    std::string password, token;
  };
  const Case cases[] = {
      {R"({"password":"p","api_token":"t"})", R"({"password":"cfg"})", "p", "t"},
      {R"( {"api_token":"t"} )", "", "", "t"},
      {"  plain-secret ", R"({"password":"cfg"})", "plain-secret", ""},
      // An object with nothing in it is no payload: the whole text is the password.
      {R"({"password":"","api_token":""})", "", R"({"password":"","api_token":""})", ""},
      {R"({"password": 5})", "", R"({"password": 5})", ""},
      {"", R"({"password":"cp","api_token":"ct","token":"old"})", "cp", "ct"},
      {" ", R"({"password":"cp","token":"old"})", "cp", "old"},
      {"", R"({"Password":"case"})", "case", ""},
      {"", R"({"password": 1})", "", ""},  // a config that does not decode gives nothing
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const RouterCredentials got = ExtractRouterCredentials(c.secrets, c.config);
    EXPECT_EQ(got.password, c.password) << c.secrets << " | " << c.config;
    EXPECT_EQ(got.api_token, c.token) << c.secrets << " | " << c.config;
  }
}

TEST(DeviceFields, BaseUrlAndMode) {
  EXPECT_EQ(*DeviceBaseUrl("http", " 10.0.0.1 ", 80), "http://10.0.0.1:80");
  EXPECT_EQ(*DeviceBaseUrl("https", "fd00::1", 8443), "https://[fd00::1]:8443");
  EXPECT_EQ(*DeviceBaseUrl("https", "[fd00::1]", 443), "https://[fd00::1]:443");
  EXPECT_EQ(*DeviceBaseUrl("http", "router.lan", 8080), "http://router.lan:8080");
  EXPECT_FALSE(DeviceBaseUrl("http", "  ", 80).ok());
  EXPECT_FALSE(DeviceBaseUrl("http", "router.lan", 70000).ok());
  EXPECT_TRUE(IsSnmpMode(" SNMP "));
  EXPECT_FALSE(IsSnmpMode("rest"));
  EXPECT_FALSE(IsSnmpMode(""));
}

}  // namespace
}  // namespace ostrel::checkers
