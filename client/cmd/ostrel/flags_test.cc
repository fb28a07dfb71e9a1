/*
 * Checks duration parsing and flag parsing against tables of inputs, comparing exact values and
 * exact error texts. The flag tests share one set of four flags, built by Define over a Parsed
 * struct that receives the values. Each case starts from a new struct and a new FlagSet, so
 * nothing carries over from the case before.
 */
#include "client/cmd/ostrel/flags.h"

#include <gtest/gtest.h>

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Table) {
  // The last row is the largest value that fits; the last row of the bad table is one nanosecond
  // more, which pins the overflow boundary exactly.
  const std::pair<std::string, std::chrono::nanoseconds> ok[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"1m30s", 90s},
      {"-2h", -2h},
      {"+250ms", 250ms},
      {"1.5s", 1500ms},
      {".5m", 30s},
      {"3\u00b5s", 3us},
      {"3\u03bcs", 3us},
      {"7us", 7us},
      {"10ns", 10ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& [in, want] : ok) {
    auto d = ParseDuration(in);
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(d.ok()) << in << ": " << d.error().Text();
    EXPECT_EQ(*d, want) << in;
  }
  // The message quotes the whole input, sign and spaces included, not just the part left when
  // parsing stopped.
  const std::pair<std::string, std::string> bad[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
  };
  for (const auto& [in, want] : bad) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().Text(), want);
  }
}

// Three of the defaults are non-zero, so a test can tell a flag that was left alone from one that
// was cleared.
struct Parsed {
  bool flag = false;
  bool on = true;
  std::string text = "dflt";
  std::chrono::nanoseconds wait = 10s;
};

// The returned FlagSet holds pointers into p, so p must outlive any Parse call on it.
FlagSet Define(Parsed& p) {
  FlagSet f("prog");
  f.Bool("flag", &p.flag, "A switch");
  f.Bool("on", &p.on, "Default on");
  f.String("text", &p.text, "Some text");
  f.Duration("wait", &p.wait, "A wait");
  return f;
}

TEST(FlagSet, ParsesLikeTheUsualFlagPackage) {
  struct Case {
    std::vector<std::string> args;
    bool flag, on;
    std::string text;
    std::chrono::nanoseconds wait;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, then the expected flag, on, text, wait and remaining arguments.
  // Fields not mentioned on the command line are expected to keep their defaults.
  const Case cases[] = {
      {{}, false, true, "dflt", 10s, {}},
      {{"-flag", "--text", "v", "-wait=1m"}, true, true, "v", 1min, {}},
      {{"-text=a=b", "--on=false"}, false, false, "a=b", 10s, {}},
      // A boolean takes no separate value: "false" ends the flags.
      {{"-on", "false", "-flag"}, false, true, "dflt", 10s, {"false", "-flag"}},
      {{"-text", "-flag"}, false, true, "-flag", 10s, {}},  // a value may start with a dash
      {{"-text", "a", "-text", "b"}, false, true, "b", 10s, {}},
      {{"-flag", "--", "-on=false"}, true, true, "dflt", 10s, {"-on=false"}},
      {{"-", "-flag"}, false, true, "dflt", 10s, {"-", "-flag"}},
      {{"-on=F", "-flag=T"}, true, false, "dflt", 10s, {}},
  };
  for (const Case& c : cases) {
    Parsed p;
    FlagSet f = Define(p);
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::kOk) << f.error();
    EXPECT_EQ(p.flag, c.flag);
    EXPECT_EQ(p.on, c.on);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.wait, c.wait);
    EXPECT_EQ(f.rest(), c.rest);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  // Messages name the flag with a single dash even when it was typed with two, as "--text" shows.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--text"}, "flag needs an argument: -text"},
      {{"-on=maybe"}, R"(invalid boolean value "maybe" for -on: parse error)"},
      {{"-wait", "5"}, R"(invalid value "5" for flag -wait: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : errors) {
    Parsed p;
    FlagSet f = Define(p);
    EXPECT_EQ(f.Parse(args), FlagSet::Outcome::kError);
    EXPECT_EQ(f.error(), want);
  }
  // Define registers neither "h" nor "help", so these reach the fallback that follows a failed
  // lookup.
  for (std::string help : {"-h", "-help", "--help"}) {
    Parsed p;
    FlagSet f = Define(p);
    EXPECT_EQ(f.Parse({help}), FlagSet::Outcome::kHelp) << help;
  }
  Parsed p;
  // "-flag" has no default text because its target is false. The string default is quoted, the
  // duration is not.
  EXPECT_EQ(Define(p).Usage(),
            "Usage of prog:\n"
            "  -flag\n    \tA switch\n"
            "  -on\n    \tDefault on (default true)\n"
            "  -text string\n    \tSome text (default \"dflt\")\n"
            "  -wait duration\n    \tA wait (default 10s)\n");
}

}  // namespace
}  // namespace ostrel::client
