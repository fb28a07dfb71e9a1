#include "client/views/admin_users_view.h"

#include <imgui.h>

#include <utility>

#include "client/ui/controls.h"
#include "client/ui/ui_queue.h"

namespace ostrel::views {

AdminUsersView::AdminUsersView(AdminUsersCallbacks cb, ui::Window* parent)
    : parent_(parent), callbacks_(std::move(cb)) {}

void AdminUsersView::SetUsers(std::vector<types::UserDTO> users) {
  {
    std::lock_guard lock(mu_);
    users_ = std::move(users);
    filtered_users_ = users_;
  }
  ui::Wake();
}

void AdminUsersView::Draw() { ui::Label("User Management", {.bold = true}); }

std::shared_ptr<AdminUsersView> NewAdminUsersView(AdminUsersCallbacks cb, ui::Window* parent) {
  return std::make_shared<AdminUsersView>(std::move(cb), parent);
}

}  // namespace ostrel::views
