// The notifications tab's action: the add-provider dialog, whose provider
// the server has nowhere to keep, so saving says that nothing was saved.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/admin_notifications_view.h"
#include "client/views/message_dialogs.h"

namespace ostrel::gui {

std::string ProviderNotSavedText(const views::NotificationChannelItem& item) {
  return "This server offers no notification providers, so " + Quoted(item.name) + " (" + item.type +
         ") was not saved and no alert will be sent through it.";
}

views::AdminNotificationsCallbacks NotificationsActions(Shell& shell) {
  views::AdminNotificationsCallbacks cb;
  ui::Window* win = shell.window();
  cb.OnAddProvider = [win] {
    views::ShowAddNotificationProviderModal(win, [win](const views::NotificationChannelItem& item) {
      views::ShowWarning("Add Provider", ProviderNotSavedText(item), win);
    });
  };
  return cb;
}

}  // namespace ostrel::gui
