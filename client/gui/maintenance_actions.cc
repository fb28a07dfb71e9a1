// The maintenance tab's actions: the scheduling dialog, whose window the
// server has nowhere to keep, so scheduling says that nothing was saved;
// and a refresh.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/message_dialogs.h"
#include "client/views/status_page_view.h"

namespace ostrel::gui {

std::string MaintenanceNotSavedText(const std::string& title) {
  return "This server offers no maintenance windows, so " + Quoted(title) + " was not saved or scheduled.";
}

views::MaintenanceCallbacks MaintenanceActions(Shell& shell) {
  views::MaintenanceCallbacks cb;
  cb.OnAddWindow = [&shell] {
    views::ShowMaintenanceSchedulingDialog(
        shell.window(), [&shell](const std::string& title, const std::string&, int64_t, int64_t) {
          views::ShowWarning("Schedule Maintenance", MaintenanceNotSavedText(title), shell.window());
        });
  };
  cb.OnRefresh = [&shell] { shell.FetchMonitors(Shell::FetchCause::kUser); };
  return cb;
}

}  // namespace ostrel::gui
