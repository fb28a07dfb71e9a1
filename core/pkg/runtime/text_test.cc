#include "core/pkg/runtime/text.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(TextTest, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},                                 // invalid UTF-8, byte by byte
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable kept
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},                     // C1 control and no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(TextTest, ParseInt64) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    const Error* why;
  };
  const Case cases[] = {
      {"0", true, 0, nullptr},
      {"+5", true, 5, nullptr},
      {"-42", true, -42, nullptr},
      {"9223372036854775807", true, INT64_MAX, nullptr},
      {"-9223372036854775808", true, INT64_MIN, nullptr},
      {"9223372036854775808", false, 0, &ErrRange()},
      {"4294967297", true, 4294967297, nullptr},
      {"", false, 0, &ErrSyntax()},
      {"-", false, 0, &ErrSyntax()},
      {" 1", false, 0, &ErrSyntax()},
      {"1 ", false, 0, &ErrSyntax()},
      {"1.5", false, 0, &ErrSyntax()},
      {"0x10", false, 0, &ErrSyntax()},
      {"99999999999999999999x", false, 0, &ErrSyntax()},
  };
  for (const Case& c : cases) {
    auto r = ParseInt64(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      EXPECT_TRUE(r.error().Is(*c.why)) << c.in << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(ParseInt64("1.5").error().Text(), R"(parsing "1.5": invalid syntax)");
}

TEST(TextTest, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(*SplitHostPort(JoinHostPort(r->first, r->second)), *r);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

TEST(TextTest, ListHasToken) {
  struct Case {
    std::string_view list, token;
    bool want;
  };
  for (const Case& c :
       {Case{"Upgrade", "upgrade", true}, Case{"keep-alive, Upgrade", "upgrade", true},
        Case{" keep-alive ,upgrade ", "upgrade", true}, Case{"upgrades", "upgrade", false},
        Case{"keep-alive", "upgrade", false}, Case{"", "upgrade", false}, Case{",,", "upgrade", false}}) {
    EXPECT_EQ(ListHasToken(c.list, c.token), c.want) << c.list;
  }
}

TEST(TextTest, FormatDuration) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {seconds(0), "0s"},     {milliseconds(499), "0s"}, {milliseconds(500), "1s"},   {seconds(45), "45s"},
      {seconds(120), "2m0s"}, {seconds(3605), "1h0m5s"}, {seconds(90061), "25h1m1s"}, {milliseconds(-1500), "-2s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(TextTest, Utf8RepairAndTruncation) {
  EXPECT_EQ(ValidUtf8("a\xff"
                      "b\xe2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUtf8("\xe2\x82\xac"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));      // overlong
  std::string euros;
  for (int i = 0; i < 600; ++i) euros += "\xe2\x82\xac";
  const std::string cut = TruncateCodePoints(euros, 512);
  EXPECT_EQ(cut, euros.substr(0, 509 * 3) + "...");
  EXPECT_EQ(TruncateCodePoints(euros.substr(0, 512 * 3), 512), euros.substr(0, 512 * 3));
}

}  // namespace
}  // namespace ostrel
