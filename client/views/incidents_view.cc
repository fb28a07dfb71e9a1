#include "client/views/incidents_view.h"

#include <fmt/format.h>
#include <imgui.h>

#include <optional>

#include "client/ui/controls.h"

namespace ostrel::views {

IncidentRow MakeIncidentRow(const IncidentItem& item) {
  IncidentRow row;
  row.title = fmt::format("{} - {}", item.monitor_name, item.message);
  row.started = "Started: " + FormatLocalTime(item.started_at, "%Y-%m-%d %H:%M:%S");
  if (item.state == "acknowledged") {
    row.status = "▲ [ACKNOWLEDGED]";
    row.status_importance = ui::Importance::kNormal;
    row.button = "Acknowledged";
    row.button_enabled = false;
  } else {
    row.status = "■ [ACTIVE OUTAGE]";
    row.status_importance = ui::Importance::kDanger;
    row.button = "Acknowledge";
    row.button_enabled = true;
  }
  return row;
}

std::vector<IncidentItem> SampleIncidents(SystemTime now) {
  IncidentItem sample;
  sample.id = 1;
  sample.monitor_id = 1;
  sample.monitor_name = "Example HTTP Monitor";
  sample.state = "acknowledged";
  sample.message = "HTTP status 503 Service Unavailable";
  sample.started_at = now - std::chrono::minutes(25);
  return {sample};
}

IncidentsView::IncidentsView(types::UserRole role, IncidentsCallbacks cb, std::vector<IncidentItem> incidents)
    : SampleListView(std::move(cb), std::move(incidents)), user_role_(std::move(role)) {
  // Every role gets both buttons.
  header_ = {
      {"Acknowledge All Outages", "verify", ui::Importance::kHigh, callbacks_.OnAcknowledgeAll},
      {"Refresh", "refresh", ui::Importance::kNormal, callbacks_.OnRefresh},
  };
}

void IncidentsView::PressRowButton(size_t i) {
  const std::vector<IncidentItem> items = Items();
  if (i >= items.size() || !MakeIncidentRow(items[i]).button_enabled || !callbacks_.OnAcknowledge) return;
  callbacks_.OnAcknowledge(items[i].id);
}

void IncidentsView::Draw() {
  const std::vector<IncidentItem> items = Incidents();
  const ViewButton* pressed = DrawViewHeader("Active & Historical Incidents", kIncidentsSampleNote, header_);
  std::optional<size_t> row_pressed;
  DrawRowList("incidents", {170, 0, 150}, items.size(), [&](size_t i) {
    const IncidentRow row = MakeIncidentRow(items[i]);
    ImGui::PushID(static_cast<int>(items[i].id));
    ImGui::TableNextColumn();
    ui::Label(row.status, {.importance = row.status_importance, .bold = true});
    ImGui::TableNextColumn();
    ui::Label(row.title, {.bold = true});
    ui::Label(row.started, {.importance = ui::Importance::kLow});
    ImGui::TableNextColumn();
    ImGui::BeginDisabled(!row.button_enabled);
    if (ui::IconButton("verify", row.button, "ack")) row_pressed = i;
    ImGui::EndDisabled();
    ImGui::PopID();
  });
  // Callbacks run with the frame drawn and no lock held.
  if (pressed != nullptr && pressed->on_press) pressed->on_press();
  if (row_pressed) PressRowButton(*row_pressed);
}

std::shared_ptr<IncidentsView> NewIncidentsView(const types::UserRole& role, IncidentsCallbacks cb) {
  return std::make_shared<IncidentsView>(role, std::move(cb), SampleIncidents(std::chrono::system_clock::now()));
}

}  // namespace ostrel::views
