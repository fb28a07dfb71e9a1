/*
 * Checks the text helpers mostly through tables of inputs and expected results, with loops that
 * name the failing case. Escaping is also tested on generated byte strings, where properties of
 * the output are asserted instead of exact text. Several tables sit on boundaries, such as the
 * integer limits, the half second and sequences that are almost valid UTF-8. Quote doubles as the
 * printer for failure messages, so unprintable inputs stay readable.
 */
#include "core/pkg/runtime/text.h"

#include <gtest/gtest.h>

#include <random>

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

TEST(TextTest, TerminalText) {
  // one_line is the result with kEscape, lines the result with kKeep.
  struct Case {
    std::string in, one_line, lines;
  };
  // The two results differ only where line feeds, tabs or CR LF occur. The NUL case passes its
  // length of 8, since the constructor would otherwise stop at the NUL.
  const Case cases[] = {
      {"esc\x1b[2J\x1b]0;pwned\x07\rX", R"(esc\x1b[2J\x1b]0;pwned\a\rX)", R"(esc\x1b[2J\x1b]0;pwned\a\rX)"},
      {"ring\a\a", R"(ring\a\a)", R"(ring\a\a)"},
      {"over\rwrite", R"(over\rwrite)", R"(over\rwrite)"},
      {"\u009b2J \u009d0;t\u009c", R"(\u009b2J \u009d0;t\u009c)", R"(\u009b2J \u009d0;t\u009c)"},
      {std::string("nul\0del\x7f", 8), R"(nul\x00del\x7f)", R"(nul\x00del\x7f)"},
      {"bad\xff\xfe", R"(bad\xff\xfe)", R"(bad\xff\xfe)"},
      {"cut \xe2\x9c", R"(cut \xe2\x9c)", R"(cut \xe2\x9c)"},
      {"\xc0\x9b", R"(\xc0\x9b)", R"(\xc0\x9b)"},  // an overlong CSI is no CSI
      {"Zürich ✓ \u00a0 東京 C:\\x1b", "Zürich ✓ \u00a0 東京 C:\\x1b", "Zürich ✓ \u00a0 東京 C:\\x1b"},
      {"one\r\ntwo\n\tthree\r", R"(one\r\ntwo\n\tthree\r)", "one\ntwo\n\tthree\\r"},
      {"\r\r\n\x0b", R"(\r\r\n\v)", "\\r\n\\v"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.in), c.one_line) << Quote(c.in);
    // A CR that no LF follows stays escaped in this mode too, as in "three\r".
    EXPECT_EQ(TerminalText(c.in, LineBreaks::kKeep), c.lines) << Quote(c.in);
  }
}

TEST(TextTest, HasControlCharacter) {
  // U+0080 and U+009F are the two ends of the C1 range. The string holding a NUL needs its
  // explicit length, or it would be empty.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain name", false},
      {"Zürich ✓ \u00a0", false},
      {"\xff", false},  // not UTF-8, but no control either
      {std::string("\0", 1), true},
      {"tab\t", true},
      {"\x1f", true},
      {"\x7f", true},
      {"\xc2\x80", true},
      {"\xc2\x9f", true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HasControlCharacter(in), want) << Quote(in);
}

// Random bytes, heavy in what terminals act on: whatever comes in, what goes
// out holds no control character (bar line feeds and tabs where lines are
// kept) and is valid UTF-8, and text without controls passes unchanged.
TEST(TextTest, TerminalTextIsInertForAnyBytes) {
  // Some pieces are fragments on purpose: "\xc2" followed by "\x9b" forms the control U+009B,
  // while either one alone is invalid UTF-8.
  const std::string pieces[] = {"\x1b", "[2J",  "\x07",         "\r",       "\n",   "\t", "\x7f", "\xc2",
                                "\x9b", "\x80", "\xe2\x9c\x93", "\xf0\x9f", "\xff", "a",  "\\",   "\xc2\xa0"};
  // A fixed seed repeats the same inputs on every run of a build, so a failure can be reproduced.
  std::mt19937 rng(20240501);
  // n must be at least 1, because n - 1 would wrap around at zero.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int run = 0; run < 20000; ++run) {
    std::string in;
    // Joins 0 to 11 parts, about a quarter of them a single random byte, so the empty string is
    // covered as well.
    for (size_t n = below(12); n > 0; --n)
      in += below(4) == 0 ? std::string(1, static_cast<char>(below(256))) : pieces[below(std::size(pieces))];
    for (LineBreaks breaks : {LineBreaks::kEscape, LineBreaks::kKeep}) {
      const std::string allowed = breaks == LineBreaks::kKeep ? "\n\t" : "";
      const std::string out = TerminalText(in, breaks);
      // Comes first because the C1 check below relies on well-formed sequences.
      ASSERT_TRUE(IsValidUtf8(out)) << Quote(in);
      for (size_t i = 0; i < out.size(); ++i) {
        const auto b = static_cast<unsigned char>(out[i]);
        const bool c0 = b < 0x20 && allowed.find(static_cast<char>(b)) == std::string::npos;
        // In valid UTF-8 the byte after C2 lies in 80 to BF, so one below A0 means U+0080 to
        // U+009F.
        const bool c1 = b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0;
        ASSERT_FALSE(c0 || b == 0x7F || c1) << Quote(in) << " -> " << Quote(out);
      }
      // Escaping must not touch harmless text; inputs with controls or bad bytes are left out
      // because they are meant to change.
      if (IsValidUtf8(in) && !HasControlCharacter(in)) {
        ASSERT_EQ(out, in);
      }
    }
  }
}

TEST(TextTest, ParseInt64) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    // Points at the shared error that the failure must match; null for inputs that parse.
    const Error* why;
  };
  // Both ends of the range must parse, and one above the maximum must fail as out of range. The
  // long run of nines ending in x overflows first but must still be reported as a syntax error.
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
    // Stops the test on a mismatch, since reading the value or error below would not fit the
    // result.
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
  // An empty err marks an address that must split. An empty host or port is accepted, and a zone
  // such as %eth0 stays in the host.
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
      // Joining puts the brackets back around hosts with a colon, so splitting again must give the
      // same pair.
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
  // Covers folded case, blanks on both sides of an item, a longer word that merely starts with the
  // token, and lists without a real item.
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
  // 499 and 500 ms lie on either side of the rounding point, and -1500 ms rounds away from zero to
  // -2s. 90061 seconds is 25 hours, one minute and one second.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {seconds(0), "0s"},     {milliseconds(499), "0s"}, {milliseconds(500), "1s"},   {seconds(45), "45s"},
      {seconds(120), "2m0s"}, {seconds(3605), "1h0m5s"}, {seconds(90061), "25h1m1s"}, {milliseconds(-1500), "-2s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(TextTest, Utf8RepairAndTruncation) {
  // The literal is split because a hex escape would take the following b as another digit. The
  // truncated sequence E2 82 yields two replacements, one for each byte.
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
  // 509 euro signs of three bytes each plus three dots make exactly 512 code points.
  EXPECT_EQ(cut, euros.substr(0, 509 * 3) + "...");
  // A text of exactly 512 code points is at the limit and must come back whole, without dots.
  EXPECT_EQ(TruncateCodePoints(euros.substr(0, 512 * 3), 512), euros.substr(0, 512 * 3));
}

}  // namespace
}  // namespace ostrel
