#include "client/views/monitor_detail_view.h"

#include <imgui.h>

#include "client/ui/controls.h"
#include "client/ui/ui_queue.h"

namespace ostrel::views {

MonitorDetailView::MonitorDetailView(types::UserRole role, MonitorDetailCallbacks cb)
    : role_(std::move(role)), cb_(std::move(cb)) {}

void MonitorDetailView::Draw() {
  MonitorDetailState s = State();
  if (!s.visible) return;
  ui::Label(s.title, {.bold = true});
}

void MonitorDetailView::SetHeartbeatWidget(std::shared_ptr<widgets::HeartbeatStripWidget> strip) {
  std::lock_guard lock(mu_);
  strip_ = std::move(strip);
}

void MonitorDetailView::SetLatencyChartWidget(std::shared_ptr<widgets::LatencyChartWidget> chart) {
  std::lock_guard lock(mu_);
  chart_ = std::move(chart);
}

void MonitorDetailView::SetWindow(ui::Window* window) {
  std::lock_guard lock(mu_);
  window_ = window;
}

void MonitorDetailView::SetMonitor(std::optional<types::MonitorDTO> monitor) {
  {
    std::lock_guard lock(mu_);
    state_.visible = monitor.has_value();
    if (monitor) state_.title = monitor->name;
    state_.monitor = std::move(monitor);
  }
  ui::Wake();
}

void MonitorDetailView::AddMonitorHeartbeat(int64_t, const widgets::HeartbeatData&) {}
void MonitorDetailView::AddMonitorLatency(int64_t, Time, double) {}
void MonitorDetailView::AddMonitorEvent(int64_t, const std::string&) {}
void MonitorDetailView::SetDeviceTelemetry(const types::DeviceTelemetryDTO&) {}
void MonitorDetailView::SetCertificateInfo(int64_t, const types::TLSCertificateDTO&) {}

MonitorDetailState MonitorDetailView::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<MonitorDetailView> NewMonitorDetailView(const types::UserRole& role, MonitorDetailCallbacks cb) {
  return std::make_shared<MonitorDetailView>(role, std::move(cb));
}

}  // namespace ostrel::views
