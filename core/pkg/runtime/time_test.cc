/*
 * Checks the written forms, parsing, arithmetic and ordering of Time against fixed instants. The
 * expected values are literals, and parsed texts are written out again, so the two directions also
 * check each other.
 */
#include "core/pkg/runtime/time.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(TimeTest, Rfc3339Forms) {
  struct Case {
    Time t;
    std::string nano, whole;
  };
  // The cases include both ends of the supported years and a time before 1970: -1 second plus
  // 500000000 ns is 23:59:59.5 in UTC, an hour less at offset -3600.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 999999999, 19800), "2023-11-15T03:43:20.999999999+05:30",
       "2023-11-15T03:43:20+05:30"},
      {Time::FromUnix(-1, 500000000, -3600), "1969-12-31T22:59:59.5-01:00", "1969-12-31T22:59:59-01:00"},
      {Time::FromUnix(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.Rfc3339Nano(), c.nano);
    EXPECT_EQ(c.t.Rfc3339(), c.whole);
  }
}

TEST(TimeTest, ParseRoundTripsAndRefusesBadText) {
  // These come back unchanged because they already have the form Rfc3339Nano writes: capital T and
  // Z, and no trailing zeros in the fraction.
  for (const char* text : {"0001-01-01T00:00:00Z", "2024-02-29T12:00:00.5+05:30", "9999-12-31T23:59:59Z",
                           "2023-11-14T22:13:20.000000001-08:00"}) {
    auto t = Time::ParseRfc3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(t->Rfc3339Nano(), text);
  }
  for (const char* text :
       {"", "2023-02-29T00:00:00Z", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T24:00:00Z",
        "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0530", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(Time::ParseRfc3339(text).ok()) << text;
  }
  EXPECT_EQ(Time::ParseRfc3339("2023-11-15T03:43:20+05:30")->Unix(), 1700000000);
}

TEST(TimeTest, ArithmeticAndUtcDateTime) {
  Time t = Time::FromUnix(1700000000, 900000000);
  // 900 ms plus 200 ms carries into the next second.
  EXPECT_EQ(t.Add(std::chrono::milliseconds(200)), Time::FromUnix(1700000001, 100000000));
  EXPECT_EQ(t.Add(std::chrono::seconds(-1)).Sub(t), std::chrono::seconds(-1));
  EXPECT_EQ(t.In(19800).UtcDateTime(), "2023-11-14 22:13:20 UTC");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_LT(Time(), Time::FromUnix(0));
}

}  // namespace
}  // namespace ostrel
