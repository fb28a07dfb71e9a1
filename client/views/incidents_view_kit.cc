/*
 * Shared helpers for drawing view headers, row lists and dialog forms, and for turning times and
 * text into what can be displayed. The drawing code reports a press instead of acting on it: a
 * header returns the pressed button for the caller to run later, and a dialog's main button first
 * runs a check whose result is the call to make after closing. Code that submits a dialog without
 * a click follows the same order of check, close, call.
 */
#include "client/views/incidents_view_kit.h"

#include <imgui.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "client/internal/icons/icons.h"
#include "client/ui/controls.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {

// The result points into buttons, so it lasts only while that vector is unchanged. Of two equal
// labels the first wins.
const ViewButton* FindViewButton(const std::vector<ViewButton>& buttons, std::string_view label) {
  for (const ViewButton& b : buttons) {
    if (b.label == label) return &b;
  }
  return nullptr;
}

std::string FormatLocalTime(SystemTime t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of shared static storage, so threads don't overwrite
  // each other. A time it can't convert gives an empty string.
  if (localtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  // strftime returns 0 when the text and its terminator don't fit into 64 bytes, so an overlong
  // format gives an empty string, not a cut one.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

const ViewButton* DrawViewHeader(std::string_view title, std::string_view sample_note,
                                 const std::vector<ViewButton>& buttons) {
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::Dummy(ImVec2(0, st.ItemSpacing.y));
  ImGui::Indent(st.WindowPadding.x);
  const float line_y = ImGui::GetCursorPosY();
  // Lowers the title by the frame padding so that its text lines up with the text inside the
  // buttons.
  ImGui::SetCursorPosY(line_y + st.FramePadding.y);
  ui::Label(title, {.bold = true});

  // Buttons are right-aligned: measure them first (icon room included).
  float width = 0;
  for (const ViewButton& b : buttons) {
    // The six blanks stand for the icon's room. With text widths of 100 and 60, padding 4 and
    // spacing 8, the sum is 116 + 76 = 192.
    width += ImGui::CalcTextSize(("      " + b.label).c_str()).x + st.FramePadding.x * 2 + st.ItemSpacing.x;
  }
  const ViewButton* pressed = nullptr;
  if (!buttons.empty()) {
    // When the buttons don't fit, the offset becomes 0, which SameLine takes as "right after the
    // title", so they never start left of it.
    ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - width - st.WindowPadding.x));
    // SameLine returns to the title's lowered line; the buttons start at the band's own top.
    ImGui::SetCursorPosY(line_y);
    for (size_t i = 0; i < buttons.size(); ++i) {
      if (i > 0) ImGui::SameLine();
      const ViewButton& b = buttons[i];
      if (ui::IconButton(b.icon, b.label, "header." + b.label, b.importance)) pressed = &b;
    }
  }
  ui::Label(sample_note, {.importance = ui::Importance::kLow, .wrap = true});
  ImGui::Unindent(st.WindowPadding.x);
  ImGui::Dummy(ImVec2(0, st.ItemSpacing.y));
  ImGui::Separator();
  return pressed;
}

void DrawRowList(std::string_view id, const std::vector<float>& widths, size_t rows,
                 const std::function<void(size_t)>& draw_row) {
  const std::string table_id(id);
  const ImGuiTableFlags flags =
      ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_ScrollY | ImGuiTableFlags_PadOuterX;
  // EndTable may be called only after BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable(table_id.c_str(), static_cast<int>(widths.size()), flags)) return;
  for (size_t c = 0; c < widths.size(); ++c) {
    const std::string name = "c" + std::to_string(c);
    if (widths[c] > 0) {
      ImGui::TableSetupColumn(name.c_str(), ImGuiTableColumnFlags_WidthFixed, widths[c]);
    } else {
      ImGui::TableSetupColumn(name.c_str(), ImGuiTableColumnFlags_WidthStretch);
    }
  }
  // The clipper steps over rows out of view and assumes rows of equal height, which the minimum of
  // 2.4 text lines helps to keep. draw_row is skipped for hidden rows, so it must not carry state
  // from one row to the next.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      ImGui::TableNextRow(ImGuiTableRowFlags_None, ImGui::GetTextLineHeightWithSpacing() * 2.4f);
      draw_row(static_cast<size_t>(i));
    }
  }
  ImGui::EndTable();
}

void DrawLineIcon(std::string_view name) {
  const float s = ImGui::GetFontSize();
  icons::DrawIcon(ImGui::GetWindowDrawList(), name, ImGui::GetCursorScreenPos(), s, ImGui::GetColorU32(ImGuiCol_Text));
  // Painting into the draw list doesn't move the cursor; the dummy item reserves the icon's
  // square.
  ImGui::Dummy(ImVec2(s, s));
}

void DrawFormLabel(const char* label) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::SameLine(150);
  ImGui::SetNextItemWidth(-1);
}

void DrawMultilineHint(const char* hint, bool empty) {
  if (!empty) return;
  // This reads the rectangle of the last item, so nothing may be drawn between the input and its
  // hint.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::GetWindowDrawList()->AddText(ImVec2(min.x + st.FramePadding.x, min.y + st.FramePadding.y),
                                      ImGui::GetColorU32(ImGuiCol_TextDisabled), hint);
}

bool DrawDialogButtons(ui::DialogFrame& frame, std::string_view icon, std::string_view label) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const std::string main_label(label);
  const float main_w = ImGui::CalcTextSize(("      " + main_label).c_str()).x + st.FramePadding.x * 2;
  const float cancel_w = ImGui::CalcTextSize("Cancel").x + st.FramePadding.x * 2;
  ImGui::Spacing();
  // In a dialog too narrow for both buttons the cursor stays where it is instead of moving left
  // past the edge.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(),
                                ImGui::GetWindowWidth() - main_w - cancel_w - st.ItemSpacing.x - st.WindowPadding.x));
  if (ImGui::Button("Cancel##dialog")) frame.Close();
  ImGui::SameLine();
  return ui::IconButton(icon, label, "dialog.main", ui::Importance::kHigh);
}

bool SubmitCheckedDialog(ui::Dialog& dialog, const DialogCheck& check) {
  if (dialog.IsHidden()) return false;
  // The check runs while the dialog is still open, so a failure leaves it there with its input.
  std::function<void()> then = check();
  if (!then) return false;
  // Hiding comes first: if the call submits this dialog again, the test at the top stops it.
  dialog.Hide();
  then();
  return true;
}

void DrawCheckedDialogButtons(ui::DialogFrame& frame, std::string_view icon, std::string_view label,
                              const DialogCheck& check) {
  if (!DrawDialogButtons(frame, icon, label)) return;
  if (std::function<void()> then = check()) frame.Close(std::move(then));
}

void DrawDialogErrorLine(const std::string& error) {
  if (error.empty()) return;
  ui::Label(DrawableText(error), {.importance = ui::Importance::kDanger, .wrap = true});
}

std::string DrawableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const int32_t cp = DecodeRune(text, i, len);
    // A length of 0 would never advance i and loop forever, so the rest of the text is given up.
    if (len == 0) break;
    // Astral pictographs have no glyph in the 16-bit range; the variation
    // selector after them would draw as nothing anyway.
    const bool drop = cp > 0xFFFF || cp == 0xFE0F;
    // Kept characters are copied byte for byte. A four-byte bell before " Alert" is skipped
    // together with the blank, leaving "Alert". A warning sign U+26A0 with a variation selector
    // before " Disk" loses only the selector and keeps its blank.
    if (!drop) out.append(text.substr(i, len));
    // A dropped pictograph should not leave its following blank behind.
    if (cp > 0xFFFF && i + len < text.size() && text[i + len] == ' ') ++len;
    i += len;
  }
  return out;
}

}  // namespace ostrel::views
