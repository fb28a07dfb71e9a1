/*
 * Checks the built-in icon set in three stages: the text of each entry parses, Find resolves names
 * to parsed drawings, and DrawIcon puts vertices where they belong. The first test calls ParseSvg
 * directly, so a broken entry is reported with its parse error, while the other two go through the
 * cache behind Find.
 */
#include "client/internal/icons/icons.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <set>
#include <string>

#include "client/internal/icons/icon_texts.h"

namespace ostrel::icons {
namespace {

TEST(IconSet, EveryIconParsesWithTheSetsLook) {
  std::set<std::string> names;
  for (const auto& t : IconTexts()) {
    SCOPED_TRACE(std::string(t.file_name));
    names.insert(std::string(t.file_name));
    EXPECT_NE(t.svg.find(R"(viewBox="0 0 24 24")"), std::string_view::npos);
    EXPECT_NE(t.svg.find(R"(width="24" height="24")"), std::string_view::npos);
    auto d = ParseSvg(t.svg);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->fill, "none");
    EXPECT_EQ(d->stroke, "#ffffff");
    EXPECT_EQ(d->stroke_width, "2");
    EXPECT_EQ(d->linecap, "round");
    EXPECT_EQ(d->linejoin, "round");
    EXPECT_FALSE(d->lines.empty());
    for (const auto& l : d->lines) {
      // Curves are already flattened here, so this catches an arc that bulges out of the view box
      // as well as a misplaced end point.
      for (const auto& p : l.points) {
        EXPECT_TRUE(p.x >= 0 && p.x <= 24 && p.y >= 0 && p.y <= 24) << p.x << "," << p.y;
      }
    }
  }
  // The set drops duplicates, so a file name used twice makes the count fall short.
  EXPECT_EQ(names.size(), kIconCount);
  for (const char* n : {"dashboard.svg", "login.svg", "copy.svg", "error.svg", "tls.svg", "snmp.svg"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
}

TEST(IconSet, FindTakesNamesWithOrWithoutExtension) {
  EXPECT_NE(Find("login"), nullptr);
  // Equal pointers show that both spellings reach the same cached drawing, not two copies.
  EXPECT_EQ(Find("login"), Find("login.svg"));
  EXPECT_EQ(Find("nope"), nullptr);
  // A bare extension is not longer than ".svg", so it is looked up unstripped and matches nothing.
  EXPECT_EQ(Find(".svg"), nullptr);
}

// Drawn onto a headless ImGui frame, every icon stays in its square grown by
// half a stroke: a scale or offset fault shows up here without a display.
TEST(IconSet, DrawsInsideItsSquareAtAnySize) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(800, 600);
  unsigned char* px;
  int w, h;
  // Fetching the pixels builds the font atlas, which must exist before NewFrame when no renderer
  // backend does it.
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  ImGui::NewFrame();
  ImGui::Begin("icons");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (float size : {16.0f, 24.0f, 48.0f}) {
    for (const auto& t : IconTexts()) {
      // The icons share one draw list, so only vertices from this index on belong to the current
      // one.
      const int before = dl->VtxBuffer.Size;
      const ImVec2 pos(100, 100);
      DrawIcon(dl, t.file_name, pos, size, IM_COL32_WHITE);
      ASSERT_GT(dl->VtxBuffer.Size, before) << t.file_name;
      // At size 48 a stroke is 4 wide, so the slack is 2 + 1 = 3.
      const float slack = size / 24.0f + 1.0f;  // half a stroke plus ImGui's anti-aliasing fringe
      for (int i = before; i < dl->VtxBuffer.Size; ++i) {
        const ImVec2 v = dl->VtxBuffer[i].pos;
        ASSERT_TRUE(v.x >= pos.x - slack && v.x <= pos.x + size + slack && v.y >= pos.y - slack &&
                    v.y <= pos.y + size + slack)
            << t.file_name << " at size " << size << ": " << v.x << "," << v.y;
      }
    }
  }
  ImGui::End();
  ImGui::Render();
  ImGui::DestroyContext();
}

}  // namespace
}  // namespace ostrel::icons
