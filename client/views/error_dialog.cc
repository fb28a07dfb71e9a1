#include "client/views/error_dialog.h"

#include <imgui.h>

#include "client/ui/controls.h"
#include "client/views/dialog_parts.h"

namespace ostrel::views {

ErrorDialogContent BuildErrorDialogContent(std::string_view title, std::string_view message) {
  ErrorDialogContent c;
  c.title = title.empty() ? "Error" : std::string(title);
  c.message = message.empty() ? kNoErrorText : std::string(message);
  c.scrolled = c.message.size() > kUnscrolledMessageBytes || c.message.find('\n') != std::string::npos;
  return c;
}

void ErrorDialogContent::Copy(ui::Clipboard* clipboard) {
  if (clipboard == nullptr) return;
  clipboard->SetText(message);
  copy_label = "✓ Copied to Clipboard";
  status = "Error message copied to clipboard!";
}

void ErrorDialogContent::Draw(ui::Clipboard* clipboard) {
  DrawIconTitle("error", title);
  ImGui::Separator();
  const ui::LabelStyle danger{.importance = ui::Importance::kDanger, .wrap = true};
  if (scrolled) {
    ImGui::BeginChild("##message", ImVec2(420, 140), true);
    ui::Label(message, danger);
    ImGui::EndChild();
  } else {
    ui::Label(message, danger);
  }
  if (ui::IconButton("copy", copy_label, "copy")) Copy(clipboard);
  ui::Label(status, {.importance = ui::Importance::kSuccess, .centered = true});
}

void ErrorDialog::DrawContent(ui::DialogFrame& frame) {
  content_.Draw(frame.clipboard());
  PlaceDismissButton(64);
  if (ImGui::Button("OK##dismiss", ImVec2(64, 0))) frame.Close();
}

std::shared_ptr<ErrorDialog> NewErrorDialog(std::string_view title, std::string_view message, ui::Window* parent) {
  if (parent == nullptr) return nullptr;
  return std::make_shared<ErrorDialog>(BuildErrorDialogContent(title, message));
}

void ShowErrorMessageDialog(std::string_view title, std::string_view message, ui::Window* parent) {
  if (auto d = NewErrorDialog(title, message, parent)) parent->dialogs().Show(std::move(d));
}

void ShowErrorDialog(const Error& err, ui::Window* parent) {
  if (!err || parent == nullptr) return;
  ShowErrorMessageDialog("Error", err.Text(), parent);
}

}  // namespace ostrel::views
