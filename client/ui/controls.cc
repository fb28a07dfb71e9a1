/*
 * Draws labels, fitted text, icon buttons and a progress bar in ImGui's immediate mode, keeping no
 * state of its own between frames. PartsText breaks text into lines and hands each to FittedText,
 * which shortens it through Ellipsize. Widths are measured with the current font, so a font must
 * be pushed before measuring. Pushed fonts, colours and wrap positions are popped before the
 * function that pushed them returns.
 */
#include "client/ui/controls.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "client/internal/icons/icons.h"
#include "client/ui/fonts.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::ui {

void Label(std::string_view text, LabelStyle style) {
  if (style.bold) ImGui::PushFont(BoldFont());
  ImGui::PushStyleColor(ImGuiCol_Text, ImportanceColor(style.importance));
  const float avail = ImGui::GetContentRegionAvail().x;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (style.centered) {
    // Centre line by line, wrapping each at the available width when asked.
    const float wrap = style.wrap ? avail : -1.0f;
    const ImVec2 size = ImGui::CalcTextSize(begin, end, false, wrap);
    // max keeps text wider than the space at the cursor: with 300 available, 100 of text shifts by
    // 100, but 400 of text by 0.
    const float x = ImGui::GetCursorPosX() + std::max(0.0f, (avail - size.x) * 0.5f);
    ImGui::SetCursorPosX(x);
    // The spare pixel keeps the widest measured line from wrapping again through rounding.
    if (style.wrap) ImGui::PushTextWrapPos(x + size.x + 1.0f);
    ImGui::TextUnformatted(begin, end);
    if (style.wrap) ImGui::PopTextWrapPos();
  } else {
    if (style.wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(begin, end);
    if (style.wrap) ImGui::PopTextWrapPos();
  }
  ImGui::PopStyleColor();
  if (style.bold) ImGui::PopFont();
}

// Grows a prefix one code point at a time and keeps the last that fits with the ellipsis: in a
// width of 50 with an ellipsis of 10, up to 40 of text. When not even one code point fits, the
// result is "…" alone, which may itself exceed width.
std::string Ellipsize(std::string_view text, float width) {
  const char* begin = text.data();
  if (ImGui::CalcTextSize(begin, begin + text.size()).x <= width) return std::string(text);
  const float ellipsis_w = ImGui::CalcTextSize("…").x;
  size_t end = 0;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    DecodeRune(text, i, len);
    if (ImGui::CalcTextSize(begin, begin + i + len).x + ellipsis_w > width) break;
    end = i + len;
  }
  return std::string(text.substr(0, end)) + "…";
}

bool FittedText(std::string_view text, float width, const ImVec4& color) {
  const std::string shown = Ellipsize(text, width);
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopStyleColor();
  const bool cut = shown != text;
  // IsItemHovered asks about the last item, so it must follow the text directly.
  if (cut && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  return cut;
}

// sep must not be empty: find would then match at start every time and the loop would not advance.
// With 100 available, parts 40 wide and a separator of 10, two share a line (90) and a third (140)
// starts the next; the separator at the break is dropped.
void PartsText(std::string_view text, std::string_view sep, const ImVec4& color, float width) {
  const float avail = width > 0 ? width : ImGui::GetContentRegionAvail().x;
  // A part too wide alone breaks at its blanks; only a word too wide is cut.
  auto emit = [&](const std::string& line) {
    // Recurses at most one level, since the inner call has a blank as sep.
    if (sep != " " && ImGui::CalcTextSize(line.c_str()).x > avail) {
      PartsText(line, " ", color, avail);
    } else {
      FittedText(line, avail, color);
    }
  };
  std::string line;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    const std::string joined = line.empty() ? std::string(part) : line + std::string(sep) + std::string(part);
    if (!line.empty() && ImGui::CalcTextSize(joined.c_str()).x > avail) {
      emit(line);
      line = std::string(part);
    } else {
      line = joined;
    }
    if (end == std::string_view::npos) break;
    start = end + sep.size();
  }
  emit(line);
}

bool IconButton(std::string_view icon, std::string_view text, std::string_view id, Importance importance, ImVec2 size) {
  const float icon_size = ImGui::GetFontSize();
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::string label = "      " + std::string(text) + "##" + std::string(id);  // room for the icon
  int colors = 0;
  if (importance == Importance::kHigh) {
    const ImVec4 c = ThemeColor(ColorName::kPrimary);
    ImGui::PushStyleColor(ImGuiCol_Button, c);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(c.x * 1.1f, c.y * 1.1f, c.z * 1.1f, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(c.x * 0.9f, c.y * 0.9f, c.z * 0.9f, 1));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    colors = 4;
  }
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool pressed = ImGui::Button(label.c_str(), size);
  const ImVec2 rmin = ImGui::GetItemRectMin(), rmax = ImGui::GetItemRectMax();
  // true leaves out the ## suffix; the leading blanks still count, so the icon falls within them.
  const float text_w = ImGui::CalcTextSize(label.c_str(), nullptr, true).x;
  // The icon sits just before the text, which the button centres.
  const float text_x = rmin.x + std::max(st.FramePadding.x, ((rmax.x - rmin.x) - text_w) * 0.5f);
  const ImVec2 ip(text_x + st.FramePadding.x * 0.25f, pos.y + ((rmax.y - rmin.y) - icon_size) * 0.5f);
  // Drawn before the pop, so the icon takes the accent button's white text colour.
  icons::DrawIcon(ImGui::GetWindowDrawList(), icon, ip, icon_size, ImGui::GetColorU32(ImGuiCol_Text));
  if (colors > 0) ImGui::PopStyleColor(colors);
  return pressed;
}

void EndlessProgressBar(float width) {
  const float h = ImGui::GetFrameHeight() * 0.5f;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + width, p.y + h), ImGui::GetColorU32(ImGuiCol_FrameBg), h * 0.5f);
  const float t = static_cast<float>(ImGui::GetTime());
  const float phase = 0.5f - 0.5f * std::cos(t * 2.2f);  // 0..1..0
  // For a width of 200 the marker is 60 wide and its left edge travels from 0 to 140, a round trip
  // taking about 2.9 s (2π / 2.2).
  const float marker = width * 0.3f;
  const float x = p.x + (width - marker) * phase;
  dl->AddRectFilled(ImVec2(x, p.y), ImVec2(x + marker, p.y + h), ImGui::GetColorU32(ThemeColor(ColorName::kPrimary)),
                    h * 0.5f);
  // Draw list calls do not move the cursor; Dummy reserves the bar's space.
  ImGui::Dummy(ImVec2(width, h));
}

}  // namespace ostrel::ui
