// The client's icon set, parsed once and drawn onto ImGui draw lists at any
// size. Icons are named by their file name with or without ".svg"
// ("login" and "login.svg" are the same icon). Find is thread-safe; DrawIcon
// belongs to the UI thread like every ImGui call.
#pragma once

#include <imgui.h>

#include <string_view>

#include "client/internal/icons/svg.h"

namespace ostrel::icons {

// The parsed drawing, or nullptr for an unknown name or one whose text does
// not parse (the set's test keeps every entry parsing).
const Drawing* Find(std::string_view name);

// Draws the icon in a size x size square whose top-left corner is pos, with
// strokes of width 2/24 of size in col. An unknown name draws nothing.
void DrawIcon(ImDrawList* dl, std::string_view name, ImVec2 pos, float size, ImU32 col);

}  // namespace ostrel::icons
