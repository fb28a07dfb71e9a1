// The client's fonts: DejaVu Sans, regular and bold, with the symbols the
// texts use (•, …, ●, ■, ▲, ⚠, ✓). UI thread only.
#pragma once

#include <imgui.h>

namespace ostrel::ui {

// Adds both faces to the current context's atlas at size pixels; falls back
// to ImGui's built-in font for a face whose file is missing.
void LoadFonts(float size);

// The bold face (the regular one when bold is missing).
ImFont* BoldFont();

}  // namespace ostrel::ui
