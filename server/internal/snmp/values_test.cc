/*
 * Runs inputs of each kind through the version parser and the three Extract functions, which also
 * exercises ParseDecimal through ExtractFloat64. The wanted results fix the fallbacks too:
 * unreadable text gives 0 and an unknown version gives 1.
 */
#include "server/internal/snmp/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace ostrel::snmp {
namespace {

TEST(ParseSNMPVersion, Forms) {
  struct Case {
    const char* text;
    int want;
  };
  // "2" and "v9" take the same path: neither names version 1 or 3, so both end in the default.
  const Case cases[] = {
      {" V1 ", 0}, {"1", 0}, {"v1", 0}, {"2c", 1}, {"v2c", 1}, {"2", 1}, {"", 1}, {"v9", 1}, {"3", 3}, {"\tV3\n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSNMPVersion(c.text), c.want) << '"' << c.text << '"';
}

TEST(ExtractString, Kinds) {
  EXPECT_EQ(ExtractString(Value{}), "");
  EXPECT_EQ(ExtractString(Value(std::string("  RouterOS 7.12 \r\n"))), "RouterOS 7.12");
  EXPECT_EQ(ExtractString(Value(int64_t{-42})), "-42");
  EXPECT_EQ(ExtractString(Value(uint32_t{4294967295})), "4294967295");
  EXPECT_EQ(ExtractString(Value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(ExtractInt64, Kinds) {
  struct Case {
    Value v;
    int64_t want;
  };
  // A Counter64 that is too large is capped at the int64 maximum, but text that is too large gives
  // 0. Text is read whole or not at all, so "12abc" is not 12 and "1.5" is not 1.
  const Case cases[] = {
      {Value{}, 0},
      {int64_t{-7}, -7},
      {uint32_t{4294967295}, 4294967295},
      {uint64_t{1} << 40, int64_t{1} << 40},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max()},
      {std::string(" 123 "), 123},
      {std::string("+5"), 5},
      {std::string("-5"), -5},
      {std::string("12abc"), 0},
      {std::string("1.5"), 0},
      {std::string("99999999999999999999"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractInt64(c.v), c.want) << ExtractString(c.v);
}

TEST(ExtractFloat64, Kinds) {
  struct Case {
    Value v;
    double want;
  };
  // One percent sign is dropped, so "7%%" leaves "7%", which is no number. 2^53 converts exactly;
  // above it a double can no longer hold every integer.
  const Case cases[] = {
      {Value{}, 0},
      {int64_t{-3}, -3},
      {uint32_t{455}, 455},
      {uint64_t{1} << 53, 9007199254740992.0},
      {std::string("7%"), 7},
      {std::string(" 12.5 % "), 12.5},
      {std::string("7%%"), 0},
      {std::string("+1e2"), 100},
      {std::string(".5"), 0.5},
      {std::string("nan"), 0},
      {std::string("inf"), 0},
      {std::string("0x1p3"), 0},
      {std::string("1e999"), 0},
      {std::string("abc"), 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ExtractFloat64(c.v), c.want) << ExtractString(c.v);
}

}  // namespace
}  // namespace ostrel::snmp
