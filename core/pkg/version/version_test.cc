/*
 * Checks the one-line version text, the agreement between Get and the build settings, and the
 * parsing and ordering of version strings. Most cases sit in tables that pair an input with its
 * exact result or the start of its error, so a new rule usually needs only a new row.
 */
#include "core/pkg/version/version.h"

#include <gtest/gtest.h>

#include "core/pkg/runtime/text.h"

namespace ostrel::version {
namespace {

TEST(VersionTest, DefaultsAndOneLineText) {
  const Info defaults = MakeInfo(Settings{});
  EXPECT_EQ(defaults.version, "1.0.0");
  EXPECT_EQ(defaults.git_commit, "HEAD");
  EXPECT_EQ(defaults.compiler, "gcc");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(defaults.runtime_version.rfind("gcc ", 0), 0u);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(defaults.platform, "linux/amd64");
#endif

  struct Case {
    Settings settings;
    std::string want;
  };
  // Taken from the defaults, so the expected texts hold on whatever system the test is built for.
  const std::string platform = " [" + defaults.platform + "]";
  // A commit that is empty or "HEAD" is left out of the text, and so is an empty build date. The
  // third row has no explicit version, so 3, 4 and 5 are joined.
  const Case cases[] = {
      {Settings{}, "Ostrel v1.0.0" + platform},
      {Settings{.version = "2.1.0-rc1", .git_commit = "abc1234", .build_date = "2024-05-01T10:00:00Z"},
       "Ostrel v2.1.0-rc1 (commit abc1234) built at 2024-05-01T10:00:00Z" + platform},
      {Settings{.major = "3", .minor = "4", .build = "5", .git_commit = ""}, "Ostrel v3.4.5" + platform},
      {Settings{.git_commit = "HEAD", .build_date = "today"}, "Ostrel v1.0.0 built at today" + platform},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeInfo(c.settings).String(), c.want);
}

TEST(VersionTest, GetMatchesBuildSettings) {
  const Info info = Get();
  EXPECT_EQ(info.version, Short());
  EXPECT_FALSE(info.version.empty());
  EXPECT_EQ(info.major, BuildSettings().major);
  EXPECT_FALSE(info.git_commit.empty());
}

TEST(VersionTest, ParseVersion) {
  struct Case {
    const char* text;
    Numbers want;
    const char* error_prefix;  // nullptr when it parses
  };
  // Signs belong to the numbers, so "+1.-2.3" gives 1, -2 and 3. In "1.2.-beta" the build part is
  // cut at its first '-', leaving an empty string that is not a number.
  const Case cases[] = {
      {"v1.2.3-beta", {1, 2, 3}, nullptr},
      {" 1.2.3+build.7 \n", {1, 2, 3}, nullptr},
      {"1", {1, 0, 0}, nullptr},
      {"1.2", {1, 2, 0}, nullptr},
      {"1.2.3.4", {1, 2, 3}, nullptr},
      {"+1.-2.3", {1, -2, 3}, nullptr},
      {"V1.2.3", {}, "invalid major version: "},
      {"vv1", {}, "invalid major version: "},
      {"99999999999999999999.0", {}, "invalid major version: "},
      {"1..3", {}, "invalid minor version: "},
      {"1.2-rc.3", {}, "invalid minor version: "},
      {"1.2.x", {}, "invalid build number: "},
      {"1.2.-beta", {}, "invalid build number: "},
      {"v", {}, "empty version string"},
      {"", {}, "empty version string"},
      {"  ", {}, "empty version string"},
      {".1", {}, "empty version string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseVersion(c.text);
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->major, c.want.major);
      EXPECT_EQ(got->minor, c.want.minor);
      EXPECT_EQ(got->build, c.want.build);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text().rfind(c.error_prefix, 0), 0u) << got.error().Text();
    }
  }
  // The integer parser's error stays reachable through the wrapping.
  EXPECT_TRUE(ParseVersion("1.2.x").error().Is(ErrSyntax()));
  // Twenty nines exceed the int64 maximum of 9223372036854775807, so this is a range error and not
  // a syntax error.
  EXPECT_TRUE(ParseVersion("99999999999999999999").error().Is(ErrRange()));
}

TEST(VersionTest, Compare) {
  struct Case {
    const char *a, *b;
    int want;
  };
  const Case cases[] = {
      {"1.2.3", "1.10.0", -1},                                                                    // numbers, not text
      {"1.2", "v1.2.0", 0},    {"2.0.0", "1.9.9", 1}, {"1.0.0", "1.0.1", -1}, {"1.x", "1.2", 1},  // text fallback
      {"v1.x", "1.x", 0},      // one "v" dropped on both sides
      {" 1.x", "1.x", -1},     // the fallback does not trim
      {"1.x", "1.x\xff", -1},  // shorter prefix first
      {"\xff", "1.x", 1},      // bytes compare unsigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which tests each row in both directions and keeps
    // equal pairs at 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace ostrel::version
