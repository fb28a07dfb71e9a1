// The incidents tab: outage incidents of monitors. The list holds built-in
// sample entries made when the view is built; nothing is fetched and no
// action changes the list. Buttons call the shell's callbacks.
// Thread-safe: the entries sit behind the view's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ui/theme.h"
#include "client/views/callbacks.h"
#include "client/views/incidents_view_kit.h"
#include "core/pkg/types/names.h"

namespace ostrel::views {

struct IncidentItem {
  int64_t id = 0;
  int64_t monitor_id = 0;  // not shown
  std::string monitor_name;
  std::string state;  // "acknowledged", or anything else for an open incident
  std::string message;
  SystemTime started_at;
  std::optional<SystemTime> resolved_at;  // not shown
};

// How one incident row reads.
struct IncidentRow {
  std::string status;
  ui::Importance status_importance = ui::Importance::kNormal;
  std::string title;
  std::string started;
  std::string button;
  bool button_enabled = false;
};

IncidentRow MakeIncidentRow(const IncidentItem& item);

// The built-in sample: an acknowledged incident that began 25 minutes
// before now. Acknowledged, so its made-up id never reaches the server.
std::vector<IncidentItem> SampleIncidents(SystemTime now);

// The line under the tab's title: the entries below are built in.
inline constexpr char kIncidentsSampleNote[] = "Sample entries: this server offers no list of incidents.";

// The header's buttons are the same for every role.
class IncidentsView : public SampleListView<IncidentItem, IncidentsCallbacks> {
 public:
  IncidentsView(types::UserRole role, IncidentsCallbacks cb, std::vector<IncidentItem> incidents);

  void Draw() override;

  std::vector<IncidentItem> Incidents() const { return Items(); }
  // Presses row i's button as a user would: calls OnAcknowledge with the
  // entry's id when the button is enabled; nothing otherwise.
  void PressRowButton(size_t i);

 private:
  const types::UserRole user_role_;
};

std::shared_ptr<IncidentsView> NewIncidentsView(const types::UserRole& role, IncidentsCallbacks cb);

}  // namespace ostrel::views
