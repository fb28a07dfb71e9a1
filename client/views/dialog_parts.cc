#include "client/views/dialog_parts.h"

#include <imgui.h>

#include <algorithm>

#include "client/internal/icons/icons.h"
#include "client/ui/controls.h"

namespace ostrel::views {

void DrawIconTitle(std::string_view icon, std::string_view title) {
  const float s = ImGui::GetFontSize() * 1.3f;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  icons::DrawIcon(ImGui::GetWindowDrawList(), icon, p, s, ImGui::GetColorU32(ImGuiCol_Text));
  ImGui::Dummy(ImVec2(s, s));
  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (s - ImGui::GetFontSize()) * 0.5f);
  ui::Label(title, {.bold = true});
}

void PlaceDismissButton(float width) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float y = ImGui::GetWindowHeight() - ImGui::GetFrameHeight() - st.WindowPadding.y;
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), y));
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - width - st.WindowPadding.x);
}

}  // namespace ostrel::views
