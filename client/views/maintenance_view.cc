/*
 * Turns maintenance entries into row texts and draws them under a header whose buttons depend on
 * the role. The constructor fixes the buttons and their callbacks; each Draw then copies the
 * entries, formats the visible rows afresh and runs a pressed button's callback last.
 */
#include "client/views/maintenance_view.h"

#include <fmt/format.h>
#include <imgui.h>

#include "client/ui/controls.h"

namespace ostrel::views {

MaintenanceRow MakeMaintenanceRow(const MaintenanceItem& item) {
  MaintenanceRow row;
  row.title = fmt::format("{} ({})", item.title, item.description);
  row.window = FormatLocalTime(item.start, "%Y-%m-%d %H:%M") + " -> " + FormatLocalTime(item.end, "%Y-%m-%d %H:%M");
  // The flag alone decides the status; start and end are not compared with the clock.
  if (item.active) {
    row.status = "[ACTIVE NOW]";
    row.status_importance = ui::Importance::kHigh;
  } else {
    row.status = "[SCHEDULED]";
    row.status_importance = ui::Importance::kNormal;
  }
  return row;
}

std::vector<MaintenanceItem> SampleMaintenanceWindows(SystemTime now) {
  MaintenanceItem sample;
  sample.id = 1;
  sample.title = "Database Cluster Patching";
  sample.description = "Routine kernel and security patching on backend database.";
  sample.active = false;
  sample.start = now + std::chrono::hours(24);
  sample.end = now + std::chrono::hours(26);
  return {sample};
}

MaintenanceView::MaintenanceView(types::UserRole role, MaintenanceCallbacks cb, std::vector<MaintenanceItem> windows)
    : SampleListView(std::move(cb), std::move(windows)), user_role_(std::move(role)) {
  // Exactly "admin": a role differing only in letter case gets no Schedule.
  if (user_role_ == "admin") {
    // The function is taken from callbacks_ because cb has already been moved into the base class.
    header_.push_back({"Schedule Maintenance", "add", ui::Importance::kNormal, callbacks_.OnAddWindow});
  }
  header_.push_back({"Refresh", "refresh", ui::Importance::kNormal, callbacks_.OnRefresh});
}

void MaintenanceView::Draw() {
  // The row lambda refers to this copy, so the lock is not held while rows are drawn.
  const std::vector<MaintenanceItem> items = Windows();
  const ViewButton* pressed = DrawViewHeader("Maintenance Windows", kMaintenanceSampleNote, header_);
  DrawRowList("maintenance", {130, 0}, items.size(), [&](size_t i) {
    const MaintenanceRow row = MakeMaintenanceRow(items[i]);
    // The entry's id keeps widget IDs of different rows apart, so ids should be unique within the
    // list.
    ImGui::PushID(static_cast<int>(items[i].id));
    ImGui::TableNextColumn();
    ui::Label(row.status, {.importance = row.status_importance, .bold = true});
    ImGui::TableNextColumn();
    ui::Label(row.title, {.bold = true});
    ui::Label(row.window, {.importance = ui::Importance::kLow});
    ImGui::PopID();
  });
  // By now the table and ID stacks are closed, so the callback doesn't run in the middle of them.
  // The pointer is into header_, which stays fixed after construction.
  if (pressed != nullptr && pressed->on_press) pressed->on_press();
}

std::shared_ptr<MaintenanceView> NewMaintenanceView(const types::UserRole& role, MaintenanceCallbacks cb) {
  return std::make_shared<MaintenanceView>(role, std::move(cb),
                                           SampleMaintenanceWindows(std::chrono::system_clock::now()));
}

}  // namespace ostrel::views
