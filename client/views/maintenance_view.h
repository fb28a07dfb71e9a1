// The maintenance tab: planned maintenance windows. The list holds a
// built-in sample entry made when the view is built; nothing is fetched and
// no action changes the list. Buttons call the shell's callbacks.
// Thread-safe: the entries sit behind the view's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/ui/theme.h"
#include "client/views/callbacks.h"
#include "client/views/incidents_view_kit.h"
#include "core/pkg/types/names.h"

namespace ostrel::views {

struct MaintenanceItem {
  int64_t id = 0;  // not shown
  std::string title;
  std::string description;
  bool active = false;
  SystemTime start;
  SystemTime end;
};

struct MaintenanceRow {
  std::string status;
  ui::Importance status_importance = ui::Importance::kNormal;
  std::string title;
  std::string window;  // "start -> end"
};

MaintenanceRow MakeMaintenanceRow(const MaintenanceItem& item);

// The built-in sample: a window from 24 to 26 hours after now.
std::vector<MaintenanceItem> SampleMaintenanceWindows(SystemTime now);

// The line under the tab's title: the entries below are built in.
inline constexpr char kMaintenanceSampleNote[] = "Sample entries: this server offers no list of maintenance windows.";

class MaintenanceView : public SampleListView<MaintenanceItem, MaintenanceCallbacks> {
 public:
  // The role is looked at once, here: only "admin" gets "Schedule Maintenance".
  MaintenanceView(types::UserRole role, MaintenanceCallbacks cb, std::vector<MaintenanceItem> windows);

  void Draw() override;

  std::vector<MaintenanceItem> Windows() const { return Items(); }

 private:
  const types::UserRole user_role_;
};

std::shared_ptr<MaintenanceView> NewMaintenanceView(const types::UserRole& role, MaintenanceCallbacks cb);

}  // namespace ostrel::views
