// The maintenance tab's actions: the scheduling dialog and a refresh.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/message_dialogs.h"
#include "client/views/status_page_view.h"

namespace ostrel::gui {

views::MaintenanceCallbacks MaintenanceActions(Shell& shell) {
  views::MaintenanceCallbacks cb;
  cb.OnAddWindow = [&shell] {
    views::ShowMaintenanceSchedulingDialog(
        shell.window(), [&shell](const std::string& title, const std::string&, int64_t, int64_t) {
          views::ShowInformation("Scheduled", "Maintenance window " + Quoted(title) + " scheduled.", shell.window());
          shell.FetchMonitors(Shell::FetchCause::kFollowUp);
        });
  };
  cb.OnRefresh = [&shell] { shell.FetchMonitors(Shell::FetchCause::kUser); };
  return cb;
}

}  // namespace ostrel::gui
