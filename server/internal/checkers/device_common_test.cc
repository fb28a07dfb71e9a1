#include "server/internal/checkers/device_common.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel::checkers {
namespace {

json::Value Obj(std::string_view text) { return *json::Parse(text); }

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

TEST(DeviceFields, Readers) {
  const json::Value o = Obj(R"({"cpu-load": "7%", "cpu_load": 3, "text_num": " 12.5 ", "bad": "n/a",
      "big": 1e300, "neg": -2.9, "int_text": "+15", "flag": true, "num": 1000000, "small": 0.00005,
      "mid": 123456.5, "nul": null, "obj": {}, "name": "  RB5009  "})");
  EXPECT_EQ(GetFloatField(o, {"cpu-load", "cpu_load"}), 7);
  EXPECT_EQ(GetFloatField(o, {"bad", "nul", "obj", "cpu_load"}), 3);  // unreadable keys are passed over
  EXPECT_EQ(GetFloatField(o, {"text_num"}), 12.5);
  EXPECT_EQ(GetFloatField(o, {"missing"}), 0);
  EXPECT_EQ(GetInt64Field(o, {"neg"}), -2);
  EXPECT_EQ(GetInt64Field(o, {"big"}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(GetInt64Field(o, {"text_num", "int_text"}), 15);  // "12.5" is no integer
  EXPECT_EQ(GetStringField(o, {"name"}), "RB5009");
  EXPECT_EQ(GetStringField(o, {"nul", "obj", "flag"}), "true");
  EXPECT_EQ(GetStringField(o, {"num"}), "1e+06");
  EXPECT_EQ(GetStringField(o, {"small"}), "5e-05");
  EXPECT_EQ(GetStringField(o, {"mid"}), "123456.5");
  EXPECT_EQ(GetStringField(o, {"neg"}), "-2.9");
  EXPECT_EQ(NumberText(1234567), "1.234567e+06");
  EXPECT_EQ(NumberText(0.0001), "0.0001");
  EXPECT_EQ(NumberText(100), "100");
  // Not an object at all.
  EXPECT_EQ(GetStringField(Obj("[1]"), {"0"}), "");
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
