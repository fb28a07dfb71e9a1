#include "client/views/monitor_form.h"

#include <imgui.h>

#include <memory>
#include <string>

#include "client/ui/dialogs.h"

namespace ostrel::views {
namespace {

class MonitorFormDialog : public ui::Dialog {
 public:
  MonitorFormDialog(std::optional<types::MonitorDTO> monitor, MonitorFormSaveCallback on_save)
      : monitor_(std::move(monitor)), on_save_(std::move(on_save)) {}
  std::string Title() const override {
    if (monitor_ && monitor_->id > 0) return "Edit Monitor (" + monitor_->name + ")";
    return "Add New Monitor";
  }
  ImVec2 Size() const override { return ImVec2(620, 560); }
  void DrawContent(ui::DialogFrame& frame) override {
    if (ImGui::Button("Cancel##monitor_form")) frame.Close();
  }

 private:
  const std::optional<types::MonitorDTO> monitor_;
  const MonitorFormSaveCallback on_save_;
};

}  // namespace

void ShowMonitorFormModal(ui::Window* parent, std::optional<types::MonitorDTO> monitor,
                          MonitorFormSaveCallback on_save) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<MonitorFormDialog>(std::move(monitor), std::move(on_save)));
}

}  // namespace ostrel::views
