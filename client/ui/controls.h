// Small drawing helpers shared by every screen and dialog: labels with an
// importance, icon buttons, an endless progress bar. UI thread only; each
// draws at the cursor and advances it like an ImGui item.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "client/ui/theme.h"

namespace ostrel::ui {

struct LabelStyle {
  Importance importance = Importance::kNormal;
  bool bold = false;
  bool wrap = false;      // wrap at the available width
  bool centered = false;  // centre each line in the available width
};

void Label(std::string_view text, LabelStyle style = {});

// text cut to width with a trailing "…", on code point boundaries; the
// whole text when it fits.
std::string Ellipsize(std::string_view text, float width);
// One line of text in color, cut to width with "…"; a cut text shows the
// whole of it in a tooltip while hovered. Returns whether it was cut.
bool FittedText(std::string_view text, float width, const ImVec4& color);

// text made of parts joined by sep ("a | b | c"), as many parts a line as
// fit the available width: lines break between parts, and inside one only
// when it is too wide alone, then at its blanks; a word too wide alone is
// cut as FittedText cuts it.
// width 0 takes the available width.
void PartsText(std::string_view text, std::string_view sep, const ImVec4& color, float width = 0);

// A button with an icon of the set before its text; id keeps it apart from
// buttons with the same text. High importance draws it in the accent colour.
// Returns true when pressed.
bool IconButton(std::string_view icon, std::string_view text, std::string_view id,
                Importance importance = Importance::kNormal, ImVec2 size = ImVec2(0, 0));

// A bar whose marker sweeps back and forth, for work of unknown length.
void EndlessProgressBar(float width);

}  // namespace ostrel::ui
