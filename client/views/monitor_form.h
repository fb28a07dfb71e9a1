// The dialog in which a monitor is described and checked locally before the
// shell creates it. The form never talks to the server: a successful save
// hands the new monitor's request body to the caller's callback.
#pragma once

#include <functional>
#include <optional>

#include "client/ui/dialogs.h"
#include "client/ui/window.h"
#include "client/views/monitor_form_model.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

// Receives the request body of a new monitor (a JSON object), on the UI
// thread, after the dialog has closed.
using MonitorFormSaveCallback = std::function<void(const json::Value& body)>;

// Any thread: opens the form over parent and returns at once. With a monitor
// whose id is above 0 the form shows it for review only (the server has no
// update route); an id of 0 (a clone) starts a new monitor from its values.
// on_save runs at most once, after a successful save, never on cancel.
void ShowMonitorFormModal(ui::Window* parent, std::optional<types::MonitorDTO> monitor,
                          MonitorFormSaveCallback on_save);

// The open form; UI thread only once shown. Tests find it on the window's
// dialog stack and drive it through its model and the Press* methods.
class MonitorFormDialog : public ui::Dialog {
 public:
  MonitorFormDialog(const std::optional<types::MonitorDTO>& monitor, MonitorFormSaveCallback on_save)
      : model_(monitor), on_save_(std::move(on_save)) {}
  std::string Title() const override { return model_.Title(); }
  ImVec2 Size() const override { return ImVec2(620, 560); }
  void DrawContent(ui::DialogFrame& frame) override;

  MonitorFormModel& model() { return model_; }
  // As the buttons: Save closes the dialog and hands the body on when every
  // check passes (true), else keeps it open with the error line; Cancel
  // closes it and calls nothing.
  bool PressSave();
  void PressCancel() { Hide(); }

 private:
  void DrawInputs();
  void DrawTypeCombo();
  void DrawTypeBlock();
  void DrawInput(FormInput input);

  MonitorFormModel model_;
  const MonitorFormSaveCallback on_save_;
  bool saved_ = false;  // the body is handed on once only
};

}  // namespace ostrel::views
