/*
 * Gives ImGui by hand the display size, time step and font atlas that a window backend would
 * supply, so that Frame can run drawing code between NewFrame and Render.
 */
#include "client/ui/headless.h"

#include <imgui.h>

#include "client/ui/fonts.h"
#include "client/ui/theme.h"

namespace ostrel::ui {

HeadlessContext::HeadlessContext(float width, float height) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Keeps ImGui from reading or writing a settings file.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  LoadFonts(15.0f);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the atlas, which NewFrame needs; the pixels themselves are not
  // used.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  ForcedVariantTheme(kVariantDark).Apply();
}

HeadlessContext::~HeadlessContext() { ImGui::DestroyContext(); }

void HeadlessContext::Frame(const std::function<void()>& draw) {
  ImGui::NewFrame();
  draw();
  ImGui::Render();
}

}  // namespace ostrel::ui
