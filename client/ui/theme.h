// The window's light and dark looks and the importance colours of text.
//
// A ForcedVariantTheme answers every colour in its own variant whatever
// variant is asked for, so the window keeps the look the user chose. Apply()
// and the current-palette functions belong to the UI thread.
#pragma once

#include <imgui.h>

#include "client/ui/image.h"

namespace ostrel::ui {

// How a text or button stands out: low is subdued, high is the accent.
enum class Importance { kNormal, kLow, kHigh, kDanger, kWarning, kSuccess };

enum class ColorName { kForeground, kBackground, kDisabled, kPrimary, kError, kWarning, kSuccess, kCard };

inline constexpr int kVariantDark = 0;
inline constexpr int kVariantLight = 1;

class ForcedVariantTheme {
 public:
  // 0 is dark; any other value light.
  explicit ForcedVariantTheme(int variant) : variant_(variant == kVariantDark ? kVariantDark : kVariantLight) {}

  int variant() const { return variant_; }
  // The colour of name in this theme's variant; requested_variant is ignored.
  Rgba Color(ColorName name, int requested_variant) const;
  // UI thread: makes this the look of every window.
  void Apply() const;

 private:
  int variant_;
};

ForcedVariantTheme NewForcedTheme(int variant);

// UI thread: the text colour of an importance in the applied theme.
ImVec4 ImportanceColor(Importance importance);
// UI thread: a colour of the applied theme.
ImVec4 ThemeColor(ColorName name);

}  // namespace ostrel::ui
