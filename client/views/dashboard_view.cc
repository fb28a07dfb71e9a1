#include "client/views/dashboard_view.h"

#include <imgui.h>

#include "client/ui/controls.h"
#include "client/ui/ui_queue.h"

namespace ostrel::views {

DashboardView::DashboardView(types::UserRole role, DashboardCallbacks cb)
    : role_(std::move(role)), cb_(std::move(cb)) {}

void DashboardView::Draw() {
  std::shared_ptr<View> detail;
  {
    std::lock_guard lock(mu_);
    detail = detail_;
  }
  if (detail) {
    detail->Draw();
  } else {
    ui::Label(kDashboardDetailHint, {.importance = ui::Importance::kLow, .centered = true});
  }
}

void DashboardView::SetDetail(std::shared_ptr<View> detail) {
  {
    std::lock_guard lock(mu_);
    detail_ = std::move(detail);
  }
  ui::Wake();
}

void DashboardView::FocusSearch() {
  focus_search_ = true;
  ui::Wake();
}

void DashboardView::SetMonitors(std::vector<types::MonitorDTO> monitors) {
  {
    std::lock_guard lock(mu_);
    all_ = std::move(monitors);
  }
  ui::Wake();
}

void DashboardView::AddMonitorHeartbeat(int64_t monitor_id, const widgets::HeartbeatData& hb) {
  {
    std::lock_guard lock(mu_);
    beats_[monitor_id].push_back(hb);
  }
  ui::Wake();
}

std::shared_ptr<DashboardView> NewDashboardView(const types::UserRole& role, DashboardCallbacks cb) {
  return std::make_shared<DashboardView>(role, std::move(cb));
}

}  // namespace ostrel::views
