#include "server/internal/store/pg/codec.h"

#include <gtest/gtest.h>

#include "server/internal/store/pg/conn.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::store::pg {
namespace {

TEST(ParseTimestamp, Forms) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
  };
  const Case cases[] = {
      {"2024-03-01 12:34:56+00", 1709296496, 0},
      {"2024-03-01 12:34:56.5+00", 1709296496, 500000000},
      {"2024-03-01 12:34:56.000120+00", 1709296496, 120000},
      {"2024-03-01 18:04:56.123456+05:30", 1709296496, 123456000},
      {"2024-03-01 12:00:00-00:53:28", 1709294400 + 3208, 0},
      {"0001-01-01 00:00:00+00", Time::kZeroUnix, 0},
      {"9999-12-31 23:59:59.999999+00", 253402300799, 999999000},
  };
  for (const Case& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
  }
  for (const char* bad : {"infinity", "-infinity", "0044-03-15 00:00:00+00 BC", "2024-03-01T12:34:56Z",
                          "2024-03-01 12:34:56", "2024-13-01 00:00:00+00", "12024-01-01 00:00:00+00"}) {
    EXPECT_FALSE(ParseTimestamp(bad).ok()) << bad;
  }
}

TEST(FormatTimestamp, TruncatesToMicrosecondsInUtc) {
  Time t = Time::FromUnix(1709296496, 123456789, 3600);
  EXPECT_EQ(FormatTimestamp(t), "2024-03-01T12:34:56.123456Z");
  EXPECT_EQ(FormatTimestamp(Time()), "0001-01-01T00:00:00.000000Z");
}

TEST(TextArray, DecodesServerForms) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"{}", {}},
      {"{a,b}", {"a", "b"}},
      {R"({"b,c","NULL","x\"y","a\\b",""})", {"b,c", "NULL", "x\"y", "a\\b", ""}},
      {R"({"with space",plain})", {"with space", "plain"}},
      {"[0:1]={x,y}", {"x", "y"}},
  };
  for (const Case& c : cases) {
    auto got = DecodeTextArray(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    // Our own encoding reads back the same.
    auto again = DecodeTextArray(EncodeTextArray(c.want));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.want);
  }
  for (const char* bad : {"", "{", "a,b", "{a,NULL}", "{{a},{b}}", "{\"open}"}) {
    EXPECT_FALSE(DecodeTextArray(bad).ok()) << bad;
  }
}

TEST(Bytea, HexOnly) {
  auto b = DecodeByteaHex("\\x00ff41");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, std::string("\x00\xff"
                            "A",
                            3));
  EXPECT_FALSE(DecodeByteaHex("\\000").ok());
  EXPECT_FALSE(DecodeByteaHex("\\x0").ok());
  EXPECT_FALSE(DecodeByteaHex("\\xzz").ok());
}

TEST(Uuid, RoundTrip) {
  auto u = ParseUuid("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(UuidToString(*u), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_FALSE(ParseUuid("a0eebc999c0b4ef8bb6d6bb9bd380a11").ok());
  EXPECT_FALSE(ParseUuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1g").ok());
}

TEST(SqlState, FoundThroughPrefixes) {
  Error e = Error::New("ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)");
  EXPECT_EQ(SqlState(Error::Wrap("creating user", e)), "23505");
  EXPECT_EQ(SqlState(Error::New("no rows in result set")), "");
  EXPECT_EQ(SqlState(Error()), "");
}

// libpq quotes the input in its parse errors; none of it may survive.
TEST(ConnConfig, ParseErrorsNeverRepeatTheInput) {
  const char* dsns[] = {
      "postgresql://us:sup3rsecret@[::1/db?sslmode=disable",
      "postgresql://us:se%zzcret@localhost/db",
      "postgresql://us:sup3rsecret@localhost/db?bogus_option=sup3rsecret",
      "host=localhost password='sup3rsecret",
      "host=localhost password=sup3rsecret bogus",
  };
  for (const char* dsn : dsns) {
    auto cfg = ConnConfig::Parse(dsn);
    ASSERT_FALSE(cfg.ok()) << dsn;
    EXPECT_EQ(cfg.error().Text().find("sup3rsecret"), std::string::npos) << cfg.error().Text();
    EXPECT_EQ(cfg.error().Text().find("se%zzcret"), std::string::npos) << cfg.error().Text();
    EXPECT_EQ(cfg.error().Text().find('\n'), std::string::npos) << cfg.error().Text();
  }
}

TEST(ConnConfig, UrlAndKeywordForms) {
  auto url = ConnConfig::Parse("postgres://u%40x:p%3Aw@[::1]:5433/db%2F1?sslmode=disable");
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_EQ(url->Get("user"), "u@x");
  EXPECT_EQ(url->Get("password"), "p:w");
  EXPECT_EQ(url->Get("host"), "::1");
  EXPECT_EQ(url->Get("port"), "5433");
  EXPECT_EQ(url->Get("dbname"), "db/1");
  // The keyword form we write parses back to the same settings.
  url->Set("password", "it's a \\ test");
  auto again = ConnConfig::Parse(url->ToConnString());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Get("password"), "it's a \\ test");
  EXPECT_EQ(again->Get("dbname"), "db/1");
}

}  // namespace
}  // namespace ostrel::store::pg
