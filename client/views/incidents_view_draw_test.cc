// Every sample-list view and its dialogs drawn in a headless frame: ImGui
// asserts on unbalanced ID, style, disabled and table stacks.
#include <gtest/gtest.h>
#include <imgui.h>

#include "client/ui/headless.h"
#include "client/views/admin_audit_view.h"
#include "client/views/admin_notifications_view.h"
#include "client/views/incidents_view.h"
#include "client/views/maintenance_view.h"
#include "client/views/status_page_view.h"

namespace ostrel::views {
namespace {

// Stacks four dialogs on one headless window and draws them with the five sample-list views for
// three frames. The checks are ImGui's own asserts and the dialog count, which must be four before
// and after drawing. No input is fed in, so no button is pressed while drawing.
TEST(SampleViewsDraw, ViewsAndDialogsDrawHeadless) {
  ui::HeadlessContext ctx;
  auto window = ui::Window::Headless();
  IncidentItem open;
  open.id = 2;
  // The acknowledged sample draws a disabled row button and the entry with an empty state an
  // enabled one, so both row variants are drawn.
  auto incidents = std::make_shared<IncidentsView>("user", IncidentsCallbacks{},
                                                   std::vector<IncidentItem>{SampleIncidents({})[0], open});
  auto pages = NewStatusPageView(window.get(), "admin");
  const std::vector<std::shared_ptr<View>> views = {incidents, NewMaintenanceView("admin", {}), pages,
                                                    NewAdminNotificationsView({}), NewAdminAuditView({})};
  pages->OpenPreview(0);
  pages->OpenCreateDialog();
  ShowMaintenanceSchedulingDialog(window.get(), {});
  ShowAddNotificationProviderModal(window.get(), {});
  auto stack = window->dialogs().Stack();
  ASSERT_EQ(stack.size(), 4u);
  // Index 2 is the third dialog shown, after the preview and the create dialog. The reference cast
  // throws if that order changes.
  dynamic_cast<MaintenanceSchedulingDialog&>(*stack[2]).Schedule();  // fails: shows its error line
  for (int frame = 0; frame < 3; ++frame) {
    ctx.Frame([&] {
      for (const auto& v : views) {
        ImGui::SetNextWindowSize(ImVec2(900, 400));
        ImGui::Begin("tab", nullptr, ImGuiWindowFlags_NoSavedSettings);
        v->Draw();
        ImGui::End();
      }
      window->dialogs().Draw();
    });
  }
  // The failed Schedule must leave its dialog open too.
  EXPECT_EQ(window->dialogs().Stack().size(), 4u);
}

}  // namespace
}  // namespace ostrel::views
