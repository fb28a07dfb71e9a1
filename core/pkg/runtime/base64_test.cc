/*
 * Checks both base64 variants against fixed texts in both directions, then feeds each decoder
 * texts that its rules exclude.
 */
#include "core/pkg/runtime/base64.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Base64Test, RoundTripsBothVariants) {
  // The explicit length keeps the NUL byte in the last input. Its first bytes, fb ff, yield digits
  // 62 and 63, the two on which the alphabets differ.
  const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xfb\xff\x00\xfe", 4)};
  const std::string std_want[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "+/8A/g=="};
  const std::string url_want[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy", "-_8A_g"};
  for (size_t i = 0; i < std::size(inputs); ++i) {
    EXPECT_EQ(Base64StdEncode(inputs[i]), std_want[i]);
    EXPECT_EQ(Base64RawUrlEncode(inputs[i]), url_want[i]);
    auto s = Base64StdDecode(std_want[i]);
    auto u = Base64RawUrlDecode(url_want[i]);
    ASSERT_TRUE(s.ok() && u.ok()) << i;
    EXPECT_EQ(*s, inputs[i]);
    EXPECT_EQ(*u, inputs[i]);
  }
}

TEST(Base64Test, RefusesWhatTheVariantDoesNotAllow) {
  // "Zh==" has legal length and characters, but "h" is 33, whose low four bits are not zero.
  const char* bad_std[] = {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9v", "-_8A", "Zh==", "Zm9v=", "=Zm9"};
  for (const char* t : bad_std) EXPECT_FALSE(Base64StdDecode(t).ok()) << t;
  const char* bad_url[] = {"Zg==", "Zg=", "+/8A", "Z", "Zm9vY", "Zh", "Zm9v "};
  for (const char* t : bad_url) EXPECT_FALSE(Base64RawUrlDecode(t).ok()) << t;
  // Five characters leave one over, so the length check answers 5 - 1 = 4 before "+" is looked up.
  EXPECT_EQ(Base64RawUrlDecode("Zm9v+").error().Text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace ostrel
