// Pieces the client's dialogs share. UI thread only.
#pragma once

#include <string_view>

namespace ostrel::views {

// An icon of the set, then the title in bold, on one line.
void DrawIconTitle(std::string_view icon, std::string_view title);

// Moves the cursor to the bottom-right corner for a dismiss button of width.
void PlaceDismissButton(float width);

}  // namespace ostrel::views
