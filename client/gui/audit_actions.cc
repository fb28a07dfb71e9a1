// The audit tab's action: "verify" says that the tab lists samples.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/admin_audit_view.h"
#include "client/views/message_dialogs.h"

namespace ostrel::gui {

views::AdminAuditCallbacks AuditActions(Shell& shell) {
  views::AdminAuditCallbacks cb;
  ui::Window* win = shell.window();
  cb.OnVerifyChain = [win] {
    // The audit tab lists samples: no real chain was checked here.
    views::ShowWarning(std::string(views::kAuditVerificationTitle), std::string(views::kAuditVerificationMessage), win);
  };
  return cb;
}

}  // namespace ostrel::gui
