/*
 * Pins down how the device-answer readers turn JSON from MikroTik and UniFi devices into check
 * values. The first test calls the field getters on a hand-built set of fields; the others push a
 * whole body through a reader with ReadAll and compare what Finish returns. Those three are
 * table-driven, so a new quirk is one more row. The rows separate bodies that fail from bodies
 * that parse but hold nothing usable, and the error texts are compared word for word, byte offset
 * included.
 */
#include "server/internal/checkers/device_answer.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel::checkers {
namespace {

using Kind = DeviceValue::Kind;

// The third member marks a value whose text was cut short. Str and Num leave it false; the "cut"
// field below sets it by hand.
DeviceValue Str(std::string s) { return {Kind::kString, std::move(s), false}; }
DeviceValue Num(std::string s) { return {Kind::kNumber, std::move(s), false}; }

TEST(DeviceAnswer, FieldReaders) {
  const DeviceFields o = {
      {"cpu-load", Str("7%")},
      {"cpu_load", Num("3")},
      {"text_num", Str(" 12.5 ")},
      {"bad", Str("n/a")},
      {"big", Num("1e300")},
      {"neg", Num("-2.9")},
      {"int_text", Str("+15")},
      {"flag", {Kind::kBool, "true", false}},
      {"num", Num("1000000")},
      {"small", Num("0.00005")},
      {"mid", Num("123456.5")},
      {"nul", {}},
      {"obj", {Kind::kContainer, "", false}},
      {"name", Str("  RB5009  ")},
      {"huge", Num("1e400")},
      {"exact", Num("9007199254740993")},
      {"past", Num("18446744073709551616")},
      {"minus_zero", Num("-0")},
      {"cut", {Kind::kNumber, "12345", true}},
  };
  // Keys are tried in the order asked, not by type: "7%" under the first key beats the number 3
  // under the second, and the percent sign is dropped.
  EXPECT_EQ(GetFloatField(o, {"cpu-load", "cpu_load"}), 7);
  EXPECT_EQ(GetFloatField(o, {"bad", "nul", "obj", "cpu_load"}), 3);  // unreadable keys are passed over
  EXPECT_EQ(GetFloatField(o, {"huge", "cut", "text_num"}), 12.5);     // so are numbers out of range or cut
  EXPECT_EQ(GetFloatField(o, {"missing"}), 0);
  // A fraction is cut toward zero, so -2.9 gives -2, not -3.
  EXPECT_EQ(GetInt64Field(o, {"neg"}), -2);
  // A number too large for int64 but still finite as a double is clamped to the maximum. 1e400 is
  // not finite as a double and counts as unreadable instead.
  EXPECT_EQ(GetInt64Field(o, {"big"}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(GetInt64Field(o, {"past"}), std::numeric_limits<int64_t>::max());
  // 2^53 + 1 has no exact double, so this fails if integers are ever read by way of a double.
  EXPECT_EQ(GetInt64Field(o, {"exact"}), 9007199254740993);
  EXPECT_EQ(GetInt64Field(o, {"huge", "text_num", "int_text"}), 15);  // "12.5" is no integer
  EXPECT_EQ(GetStringField(o, {"name"}), "RB5009");
  EXPECT_EQ(GetStringField(o, {"nul", "obj", "huge", "flag"}), "true");
  // Numbers become text in their shortest form, with an exponent for 1000000 and 0.00005 but plain
  // digits for 123456.5 and 0.0001. Minus zero loses its sign.
  EXPECT_EQ(GetStringField(o, {"num"}), "1e+06");
  EXPECT_EQ(GetStringField(o, {"small"}), "5e-05");
  EXPECT_EQ(GetStringField(o, {"mid"}), "123456.5");
  EXPECT_EQ(GetStringField(o, {"neg"}), "-2.9");
  EXPECT_EQ(GetStringField(o, {"minus_zero"}), "0");
  EXPECT_EQ(NumberText(1234567), "1.234567e+06");
  EXPECT_EQ(NumberText(0.0001), "0.0001");
  EXPECT_EQ(NumberText(100), "100");
}

// Takes the reader by value, so no state passes from one row to the next. The body goes in as a
// single chunk, and Finish comes after the last Feed because it is what reports an unfinished
// document.
template <typename Reader>
auto ReadAll(Reader reader, std::string_view body) {
  reader.Feed(body);
  return reader.Finish();
}

TEST(DeviceAnswer, MikrotikResource) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" for success
    double cpu = 0;
    std::string model;
  };
  // In the list row, the first element alone supplies the values, and its platform stands in for
  // the absent board name. In the repeated-key row, the later object replaces the 1, cannot be
  // read as a number, and the search moves on to cpu_load. The cut body is 30 bytes long, so the
  // error names the place where the input ran out.
  const Case cases[] = {
      {"object", R"({"cpu-load":"7%","board-name":"RB5009","platform":"MikroTik"})", "", 7, "RB5009"},
      {"first of a list", R"([{"cpu_load":3,"platform":"MikroTik"},{"cpu-load":9,"board-name":"X"}])", "", 3,
       "MikroTik"},
      // A number out of range that the check does not read fails nothing;
      // one it reads is passed over like any unreadable value.
      {"out of range elsewhere", R"({"cpu-load":5,"extra":{"n":1e400},"list":[1e999],"board-name":"B"})", "", 5, "B"},
      {"out of range read", R"({"cpu-load":1e400,"cpuLoad":"4"})", "", 4, ""},
      {"last of a repeated key", R"({"cpu-load":1,"cpu-load":{"x":1},"cpu_load":6})", "", 6, ""},
      {"empty list", "[]", "expected an object or a list of objects from the device"},
      {"list of other values", R"([{"cpu-load":1},2])", "expected an object or a list of objects from the device"},
      {"null", "null", "expected an object or a list of objects from the device"},
      {"not JSON", "<html>", "invalid JSON from the device at byte 0"},
      {"cut short", R"({"cpu-load":1,"board-name":"RB)", "invalid JSON from the device at byte 30"},
  };
  for (const Case& c : cases) {
    auto r = ReadAll(MikrotikResourceReader(), c.body);
    // Rows that expect an error leave cpu and model at their defaults, which are not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->cpu_load, c.cpu) << c.name;
    EXPECT_EQ(r->model, c.model) << c.name;
  }
  // Mixes key spellings and value types in one answer. The uptime is 604800 + 2 * 86400 + 3 * 3600
  // + 4 * 60 + 5 = 788645 seconds.
  auto r = ReadAll(MikrotikResourceReader(), R"({"uptime":"1w2d3h4m5s","total-memory":1000,"free_memory":"250",
      "version":" 7.12 (stable) "})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->uptime_seconds, 788645);
  EXPECT_EQ(r->total_memory, 1000);
  EXPECT_EQ(r->free_memory, 250);
  EXPECT_EQ(r->version, "7.12 (stable)");
}

TEST(DeviceAnswer, MikrotikHealth) {
  struct Case {
    std::string body;
    std::optional<double> want;
  };
  // In the first row voltage is no temperature, the CPU reading of 0 is passed over, and 41.5 wins
  // over the later 50. In the second the repeated value key ends as 0, which leaves no reading.
  const Case cases[] = {
      {R"([{"name":"voltage","value":"24"},{"name":"CPU-Temperature","value":"0"},
          {"name":"board-temperature1","value":41.5},{"name":"temperature","value":50}])",
       41.5},
      {R"([{"name":"temperature","value":"7","value":0}])", std::nullopt},
      {R"([{"name":"temperature","value":30},3])", std::nullopt},  // a stray element spoils the list
      {R"({"name":"temperature","value":30})", std::nullopt},
      {R"([{"name":"temperature","value":30})", std::nullopt},
      {R"([{"name":"temperature","value":30,"x":1e400}])", 30},
  };
  // Comparing optionals checks presence and value together. This reader has no error to report: a
  // broken body and a list without a reading both give nullopt.
  for (const Case& c : cases) EXPECT_EQ(ReadAll(MikrotikHealthReader(), c.body), c.want) << c.body;
}

TEST(DeviceAnswer, UnifiDevices) {
  constexpr char kDevice[] = R"({"type":"usw","model":"US8P60","mac":"aa:bb:cc:00:00:01","cpu":"3.5"})";
  // The two cpu values differ on purpose: the expected 12.5 shows that system-stats is preferred
  // to the top-level 0.
  constexpr char kGateway[] =
      R"({"type":"ugw","model":"UXG","mac":"aa:bb:cc:00:00:02","cpu":0,"system-stats":{"cpu":"12.5","mem":40}})";
  struct Case {
    std::string name;
    std::string mac;
    std::string body;
    std::string error;     // "" for success
    std::string want_mac;  // "" for no device
    double cpu = 0;
  };
  // The switch comes before the gateway, so the "first gateway" row fails if the reader just takes
  // the first device.
  const std::string list = std::string(R"({"meta":{"rc":"ok"},"data":[)") + kDevice + "," + kGateway + "]}";
  // A MAC that matches nothing is a success without a device, while an empty or malformed data
  // list is an error. A later data key replaces the earlier one, which leaves just the switch, and
  // it is returned although it is no gateway. In the same way a second system-stats of 7 discards
  // the first, so cpu is 0 and not 5.
  const Case cases[] = {
      {"first gateway", "", list, "", "aa:bb:cc:00:00:02", 12.5},
      {"by mac", " AA:BB:CC:00:00:01 ", list, "", "aa:bb:cc:00:00:01", 3.5},
      {"unmatched mac", "aa:bb:cc:00:00:99", list, "", ""},
      {"repeated data key", "", std::string(R"({"data":[)") + kGateway + R"(],"data":[)" + kDevice + "]}", "",
       "aa:bb:cc:00:00:01", 3.5},
      {"stats given twice", "", R"({"data":[{"type":"ugw","mac":"m","system-stats":{"cpu":5},"system-stats":7}]})", "",
       "m", 0},
      {"out of range elsewhere", "",
       std::string(R"({"data":[{"mac":"m","cpu":2,"port_table":[{"rx":1e400}],"uptime":1e400}],"x":-1e999})"), "", "m",
       2},
      {"empty list", "", R"({"data":[]})", kNoUnifiDevices},
      {"no data", "", R"({"devices":[{"mac":"m"}]})", kNoUnifiDevices},
      {"data not a list", "", R"({"data":{"mac":"m"}})", kNoUnifiDevices},
      {"stray element", "", R"({"data":[{"mac":"m"},"x"]})", kNoUnifiDevices},
      {"a list at the top", "", R"([{"data":[{"mac":"m"}]}])", kNoUnifiDevices},
      {"not JSON", "", R"({"data":[{"mac":"m"})",
       std::string(kNoUnifiDevices) + ": invalid JSON from the device at byte 20"},
  };
  for (const Case& c : cases) {
    auto r = ReadAll(UnifiDeviceReader(c.mac), c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      continue;
    }
    // ASSERT leaves the test at once, which keeps the dereferences below from running on a failed
    // result.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    if (c.want_mac.empty()) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->mac, c.want_mac) << c.name;
    EXPECT_EQ((*r)->cpu_load, c.cpu) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::checkers
