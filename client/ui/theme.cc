/*
 * Holds a dark and a light palette and puts one of them into ImGui's style. Apply also records its
 * variant in g_variant, which ThemeColor and ImportanceColor read at each call, so code that draws
 * gets colours matching the last applied theme without passing a theme around.
 */
#include "client/ui/theme.h"

namespace ostrel::ui {
namespace {

Rgba DarkColor(ColorName name) {
  switch (name) {
    case ColorName::kForeground: return {235, 237, 242, 255};
    case ColorName::kBackground: return {24, 28, 36, 255};
    case ColorName::kDisabled: return {140, 147, 160, 255};
    case ColorName::kPrimary: return {66, 135, 245, 255};
    case ColorName::kError: return {240, 85, 80, 255};
    case ColorName::kWarning: return {255, 193, 7, 255};
    case ColorName::kSuccess: return {72, 199, 116, 255};
    case ColorName::kCard: return {34, 40, 52, 255};
  }
  // Reached only by a value outside the enum, which gives transparent black.
  return {};
}

Rgba LightColor(ColorName name) {
  switch (name) {
    case ColorName::kForeground: return {28, 30, 36, 255};
    case ColorName::kBackground: return {244, 245, 248, 255};
    case ColorName::kDisabled: return {112, 118, 128, 255};
    case ColorName::kPrimary: return {30, 104, 218, 255};
    case ColorName::kError: return {200, 35, 45, 255};
    case ColorName::kWarning: return {184, 124, 0, 255};
    case ColorName::kSuccess: return {28, 135, 62, 255};
    case ColorName::kCard: return {255, 255, 255, 255};
  }
  return {};
}

// ImGui's style takes channels from 0 to 1, so 66 becomes about 0.26.
ImVec4 ToVec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// Starts as dark, so ThemeColor has an answer even before the first Apply.
int g_variant = kVariantDark;  // UI thread only

}  // namespace

// The theme's own variant decides and the requested one is ignored; a variant other than dark gets
// the light palette.
Rgba ForcedVariantTheme::Color(ColorName name, int /*requested_variant*/) const {
  return variant_ == kVariantDark ? DarkColor(name) : LightColor(name);
}

// Needs a current ImGui context, since it edits that context's style in place. ImGui's stock
// palette goes in first because it overwrites the style's colours; the theme's own colours must
// follow it or they would be lost.
void ForcedVariantTheme::Apply() const {
  ImGuiStyle& style = ImGui::GetStyle();
  if (variant_ == kVariantDark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.WindowRounding = 6.0f;
  style.FrameRounding = 4.0f;
  style.ChildRounding = 6.0f;
  style.PopupRounding = 4.0f;
  style.GrabRounding = 4.0f;
  style.FramePadding = ImVec2(8, 5);
  style.ItemSpacing = ImVec2(8, 7);
  style.Colors[ImGuiCol_WindowBg] = ToVec(Color(ColorName::kBackground, variant_));
  style.Colors[ImGuiCol_ChildBg] = ToVec(Color(ColorName::kCard, variant_));
  // Opaque: a drop-down's entries must not mix with the text beneath them.
  style.Colors[ImGuiCol_PopupBg] = ToVec(Color(ColorName::kCard, variant_));
  style.Colors[ImGuiCol_Text] = ToVec(Color(ColorName::kForeground, variant_));
  style.Colors[ImGuiCol_TextDisabled] = ToVec(Color(ColorName::kDisabled, variant_));
  if (variant_ == kVariantLight) {
    // Entries on a white card need their own shade to be seen.
    style.Colors[ImGuiCol_FrameBg] = ImVec4(0.92f, 0.93f, 0.95f, 1.0f);
    style.FrameBorderSize = 1.0f;
  } else {
    // The stock palettes change colours but not sizes, so the border that a light theme set
    // earlier has to be removed here.
    style.FrameBorderSize = 0.0f;
  }
  g_variant = variant_;
}

ForcedVariantTheme NewForcedTheme(int variant) { return ForcedVariantTheme(variant); }

// Looks the colour up anew at each call, so a value kept across an Apply may belong to the former
// theme.
ImVec4 ThemeColor(ColorName name) { return ToVec(ForcedVariantTheme(g_variant).Color(name, g_variant)); }

ImVec4 ImportanceColor(Importance importance) {
  switch (importance) {
    case Importance::kNormal: return ThemeColor(ColorName::kForeground);
    case Importance::kLow: return ThemeColor(ColorName::kDisabled);
    case Importance::kHigh: return ThemeColor(ColorName::kPrimary);
    case Importance::kDanger: return ThemeColor(ColorName::kError);
    case Importance::kWarning: return ThemeColor(ColorName::kWarning);
    case Importance::kSuccess: return ThemeColor(ColorName::kSuccess);
  }
  // Falls back to normal text for a value outside the enum, so such text stays readable.
  return ThemeColor(ColorName::kForeground);
}

}  // namespace ostrel::ui
