/*
 * Shows a message with either one OK button or a No and Yes pair, and hands the answer to a
 * callback. Whether on_answer_ is set decides the layout, the keys and the icon. The Show
 * functions build the dialog and put it on the parent window's dialog stack; from there the
 * drawing code or Answer closes it.
 */
#include "client/views/message_dialogs.h"

#include <imgui.h>

#include <algorithm>

#include "client/ui/controls.h"
#include "client/views/dialog_parts.h"

namespace ostrel::views {

MessageDialog::MessageDialog(std::string title, std::string message, std::function<void(bool)> on_answer,
                             MessageKind kind)
    : title_(std::move(title)), message_(std::move(message)), on_answer_(std::move(on_answer)), kind_(kind) {}

ImVec2 MessageDialog::Size() const {
  constexpr float kWidth = 420, kMinHeight = 180;
  const ImGuiStyle& st = ImGui::GetStyle();
  // Measured at the wrap width left inside the padding: with a padding of 8, 420 - 16 = 404.
  const float text = ImGui::CalcTextSize(message_.c_str(), nullptr, false, kWidth - st.WindowPadding.x * 2).y;
  // Title bar, icon and title, separator, the button row, and the gaps.
  const float chrome = ImGui::GetFrameHeight() * 2 + ImGui::GetFontSize() * 1.3f + st.WindowPadding.y * 2 +
                       st.ItemSpacing.y * 4 + st.FramePadding.y * 2;
  // std::clamp needs its upper bound to be no less than the lower. A display 200 high would give
  // 160, so the bound is raised to 180; one 700 high gives 660.
  const float most = std::max(kMinHeight, ImGui::GetIO().DisplaySize.y - 40);
  return ImVec2(kWidth, std::clamp(text + chrome, kMinHeight, most));
}

void MessageDialog::DrawContent(ui::DialogFrame& frame) {
  // A confirmation gets the alert icon whatever its kind.
  DrawIconTitle(is_confirmation() || kind_ == MessageKind::kWarning ? "alert" : "check", title_);
  ImGui::Separator();
  ui::Label(message_, {.wrap = true});
  const bool escape = frame.KeyPressed(ImGuiKey_Escape);
  if (!is_confirmation()) {
    PlaceDismissButton(64);
    const bool enter = frame.KeyPressed(ImGuiKey_Enter) || frame.KeyPressed(ImGuiKey_KeyPadEnter);
    // The button comes first in the condition, so it is drawn even when a key closes the dialog.
    if (ImGui::Button("OK##dismiss", ImVec2(64, 0)) || enter || escape) frame.Close();
    return;
  }
  // Room for two buttons of 64 and the gap between them, 136 with a spacing of 8.
  PlaceDismissButton(64 * 2 + ImGui::GetStyle().ItemSpacing.x);
  // The continuation may run after the dialog is gone: it holds its own copy.
  if (ImGui::Button("No##answer", ImVec2(64, 0)) || escape) frame.Close([fn = on_answer_] { fn(false); });
  ImGui::SameLine();
  // No key is tested here, so Enter can't confirm.
  if (ImGui::Button("Yes##answer", ImVec2(64, 0))) frame.Close([fn = on_answer_] { fn(true); });
}

void MessageDialog::Answer(bool yes) {
  // Hidden first, so on_answer_ already finds the dialog closed, as after a real press. Without a
  // callback this only closes it.
  Hide();
  if (on_answer_) on_answer_(yes);
}

void ShowInformation(const std::string& title, const std::string& message, ui::Window* parent) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<MessageDialog>(title, message));
}

void ShowWarning(const std::string& title, const std::string& message, ui::Window* parent) {
  if (parent == nullptr) return;
  // The null callback keeps this a one-button dialog.
  parent->dialogs().Show(std::make_shared<MessageDialog>(title, message, nullptr, MessageKind::kWarning));
}

void ShowConfirmation(const std::string& title, const std::string& message, std::function<void(bool)> on_answer,
                      ui::Window* parent) {
  if (parent == nullptr) return;
  if (!on_answer) on_answer = [](bool) {};
  parent->dialogs().Show(std::make_shared<MessageDialog>(title, message, std::move(on_answer)));
}

}  // namespace ostrel::views
