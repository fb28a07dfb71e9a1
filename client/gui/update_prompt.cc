/*
 * Builds the update text once and draws it above two buttons. A click closes through the dialog
 * frame, while Answer gives the same choice without drawing.
 */
#include "client/gui/update_prompt.h"

#include <fmt/format.h>
#include <imgui.h>

#include "client/ui/controls.h"
#include "client/views/dialog_parts.h"

namespace ostrel::gui {

std::string UpdatePromptText(const updater::UpdateResult& r) {
  return fmt::format(
      "A new version of Ostrel is available!\n\nInstalled Version: v{}\nLatest Version: v{}\nRelease Date: "
      "{}\n\nRelease Notes:\n{}",
      r.current_version, r.latest_version, r.release_date, r.release_notes);
}

UpdatePromptDialog::UpdatePromptDialog(const updater::UpdateResult& r,
                                       std::function<void(const std::string& url)> on_open)
    : text_(UpdatePromptText(r)), url_(r.downloads_page_url), on_open_(std::move(on_open)) {}

void UpdatePromptDialog::DrawContent(ui::DialogFrame& frame) {
  const float buttons_h = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
  // The negative height leaves buttons_h free at the bottom, so long release notes scroll instead
  // of pushing the buttons out.
  ImGui::BeginChild("##update-text", ImVec2(0, -buttons_h));
  ui::Label(text_, {.wrap = true});
  ImGui::EndChild();
  const float open_w = ImGui::CalcTextSize("Open Download Page").x + ImGui::GetStyle().FramePadding.x * 2;
  // The width of both buttons with the gap between them; 80 must match the "Later" button below.
  views::PlaceDismissButton(open_w + 80 + ImGui::GetStyle().ItemSpacing.x);
  if (ImGui::Button("Later##update", ImVec2(80, 0))) frame.Close();
  ImGui::SameLine();
  if (ImGui::Button("Open Download Page##update")) {
    // Copies the callback and address, so the closure does not depend on the dialog's members when
    // it runs.
    frame.Close([fn = on_open_, url = url_] {
      if (fn) fn(url);
    });
  }
}

void UpdatePromptDialog::Answer(bool open) {
  Hide();
  if (open && on_open_) on_open_(url_);
}

}  // namespace ostrel::gui
