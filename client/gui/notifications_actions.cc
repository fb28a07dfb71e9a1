// The notifications tab's action: the add-provider dialog, which only
// confirms what was configured in the window.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/admin_notifications_view.h"
#include "client/views/message_dialogs.h"

namespace ostrel::gui {

views::AdminNotificationsCallbacks NotificationsActions(Shell& shell) {
  views::AdminNotificationsCallbacks cb;
  ui::Window* win = shell.window();
  cb.OnAddProvider = [win] {
    views::ShowAddNotificationProviderModal(win, [win](const views::NotificationChannelItem& item) {
      views::ShowInformation("Provider Added",
                             "Notification provider " + Quoted(item.name) + " (" + item.type + ") configured.", win);
    });
  };
  return cb;
}

}  // namespace ostrel::gui
