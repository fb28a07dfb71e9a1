// The dialog in which a monitor is described and checked locally before the
// shell creates it. The form never talks to the server: a successful save
// hands the new monitor's request body to the caller's callback.
#pragma once

#include <functional>
#include <optional>

#include "client/ui/window.h"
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

}  // namespace ostrel::views
