// The incidents tab's actions: acknowledging one incident on the server;
// "acknowledge all" only says that the tab lists samples.
#include <chrono>

#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/error_dialog.h"
#include "client/views/message_dialogs.h"

namespace ostrel::gui {
namespace {

constexpr auto kAckLimit = std::chrono::seconds(5);

}  // namespace

views::IncidentsCallbacks IncidentsActions(Shell& shell) {
  views::IncidentsCallbacks cb;
  cb.OnAcknowledge = [&shell](int64_t incident_id) {
    shell.WithClient([&shell, incident_id](sdk::Client& c, const Context& ctx) {
      if (Error err = c.AcknowledgeIncident(ctx.WithTimeout(kAckLimit), incident_id)) {
        views::ShowErrorDialog(Error::Wrap("Failed to acknowledge incident", err), shell.window());
        return;
      }
      views::ShowInformation("Acknowledged", "Incident acknowledged successfully.", shell.window());
      shell.FetchMonitors(Shell::FetchCause::kFollowUp);
    });
  };
  // The incidents tab lists built-in samples: no request is made.
  cb.OnAcknowledgeAll = [&shell] {
    views::ShowWarning("Acknowledge All Outages", std::string(kAckAllSamplesText), shell.window());
  };
  cb.OnRefresh = [&shell] { shell.FetchMonitors(Shell::FetchCause::kUser); };
  return cb;
}

}  // namespace ostrel::gui
