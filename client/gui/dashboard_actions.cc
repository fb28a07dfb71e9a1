// The dashboard's actions: selecting, adding and refreshing monitors.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"

namespace ostrel::gui {

views::DashboardCallbacks DashboardActions(Shell& shell) {
  views::DashboardCallbacks cb;
  cb.OnSelectMonitor = [&shell](const types::MonitorDTO& m) { shell.SelectMonitor(m); };
  cb.OnAddMonitor = [&shell] { shell.ShowMonitorForm(std::nullopt); };
  cb.OnRefresh = [&shell] { shell.FetchMonitors(Shell::FetchCause::kUser); };
  return cb;
}

}  // namespace ostrel::gui
