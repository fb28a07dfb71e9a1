/*
 * Builds one theme of each variant and asks both for colours under either variant, to show that
 * the request never changes the answer.
 */
#include "client/ui/theme.h"

#include <gtest/gtest.h>

namespace ostrel::ui {
namespace {

TEST(ForcedVariantTheme, KeepsItsOwnVariantWhateverIsAsked) {
  const auto dark = NewForcedTheme(0), light = NewForcedTheme(1);
  EXPECT_EQ(dark.variant(), kVariantDark);
  EXPECT_EQ(light.variant(), kVariantLight);
  for (ColorName n : {ColorName::kForeground, ColorName::kBackground, ColorName::kError}) {
    EXPECT_EQ(dark.Color(n, kVariantLight), dark.Color(n, kVariantDark));
    EXPECT_EQ(light.Color(n, kVariantDark), light.Color(n, kVariantLight));
  }
  // The two looks really differ: dark has a dark background and light text.
  EXPECT_LT(dark.Color(ColorName::kBackground, 1).r, 64);
  // Each query here names the opposite look, so a theme that honoured the request would fail these
  // bounds too.
  EXPECT_GT(dark.Color(ColorName::kForeground, 1).r, 192);
  EXPECT_GT(light.Color(ColorName::kBackground, 0).r, 192);
  EXPECT_LT(light.Color(ColorName::kForeground, 0).r, 64);
}

}  // namespace
}  // namespace ostrel::ui
