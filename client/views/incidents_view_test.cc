/*
 * Checks the incidents and maintenance tabs without drawing: how entries become row texts, which
 * header buttons a role gets, and that presses reach the callbacks but leave the entries alone.
 * Rows are built from fixed times in a fixed zone, so the expected strings don't depend on the
 * machine. Buttons are pressed through PressRowButton or by calling on_press directly.
 */
#include "client/views/incidents_view.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/views/maintenance_view.h"
#include "client/views/testing/time_zone.h"

namespace ostrel::views {
namespace {

using testing::kTestZone;
using testing::ScopedTimeZone;
using testing::TestNow;

std::vector<std::string> Labels(const std::vector<ViewButton>& buttons) {
  std::vector<std::string> out;
  for (const ViewButton& b : buttons) out.push_back(b.label);
  return out;
}

TEST(IncidentsView, SampleRowIsAcknowledgedInLocalTime) {
  ScopedTimeZone tz(kTestZone);
  // The maintenance test below shows the same now as 02:10 local time, so 25 minutes earlier is
  // 01:45.
  const std::vector<IncidentItem> samples = SampleIncidents(TestNow());
  ASSERT_EQ(samples.size(), 1u);
  const IncidentRow row = MakeIncidentRow(samples[0]);
  EXPECT_EQ(row.title, "Example HTTP Monitor - HTTP status 503 Service Unavailable");
  EXPECT_EQ(row.started, "Started: 2026-03-05 01:45:00");
  EXPECT_EQ(row.status, "▲ [ACKNOWLEDGED]");
  EXPECT_EQ(row.button, "Acknowledged");
  EXPECT_FALSE(row.button_enabled);
}

TEST(IncidentsView, OnlyAcknowledgedDisablesTheRowButton) {
  struct Case {
    std::string state;
    std::string status;
    ui::Importance importance;
    std::string button;
    std::vector<int64_t> acknowledged;  // ids OnAcknowledge receives on a press
  };
  // The state is compared exactly: an empty, unknown or differently capitalised one counts as an
  // open outage and keeps the button enabled.
  const Case cases[] = {
      {"acknowledged", "▲ [ACKNOWLEDGED]", ui::Importance::kNormal, "Acknowledged", {}},
      {"", "■ [ACTIVE OUTAGE]", ui::Importance::kDanger, "Acknowledge", {42}},
      {"open", "■ [ACTIVE OUTAGE]", ui::Importance::kDanger, "Acknowledge", {42}},
      {"Acknowledged", "■ [ACTIVE OUTAGE]", ui::Importance::kDanger, "Acknowledge", {42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    IncidentItem item;
    item.id = 42;
    item.state = c.state;
    // Declared before the view, whose callback holds a reference to it.
    std::vector<int64_t> acked;
    IncidentsView view("admin", {.OnAcknowledge = [&](int64_t id) { acked.push_back(id); }}, {item});
    const IncidentRow row = MakeIncidentRow(item);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.status_importance, c.importance);
    EXPECT_EQ(row.button, c.button);
    view.PressRowButton(0);
    view.PressRowButton(1);  // past the list: nothing
    // Both presses are behind this check: for an open incident exactly one 42 must arrive, so the
    // press past the end added nothing.
    EXPECT_EQ(acked, c.acknowledged);
  }
  // Without a callback an enabled button does nothing.
  IncidentsView quiet("admin", {}, {IncidentItem{}});
  // Calling an empty std::function throws, so this press fails the test unless the view checks the
  // callback first.
  quiet.PressRowButton(0);
}

TEST(IncidentsView, EveryRoleGetsBothButtonsAndNoneChangesTheList) {
  for (const char* role : {"admin", "user", "Admin", ""}) {
    SCOPED_TRACE(role);
    int all = 0, refresh = 0;
    auto view = NewIncidentsView(role, {.OnAcknowledgeAll = [&] { ++all; }, .OnRefresh = [&] { ++refresh; }});
    ASSERT_EQ(Labels(view->header_buttons()), (std::vector<std::string>{"Acknowledge All Outages", "Refresh"}));
    const auto before = view->Incidents();
    // Both callbacks are set here, so on_press can be called without testing it.
    for (const ViewButton& b : view->header_buttons()) b.on_press();
    EXPECT_EQ(all, 1);
    EXPECT_EQ(refresh, 1);
    const auto after = view->Incidents();
    // Equal sizes are required before the first entries are compared by index.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].state, before[0].state);
    EXPECT_EQ(after[0].started_at, before[0].started_at);
  }
}

TEST(MaintenanceView, OnlyExactAdminGetsSchedule) {
  struct Case {
    const char* role;
    std::vector<std::string> buttons;
  };
  // A different capital or a trailing blank is enough to lose the Schedule button.
  const Case cases[] = {
      {"admin", {"Schedule Maintenance", "Refresh"}},
      {"user", {"Refresh"}},
      {"Admin", {"Refresh"}},
      {"admin ", {"Refresh"}},
      {"", {"Refresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // header_buttons returns a reference into a temporary view. Labels copies the strings before
    // that view is destroyed at the end of the statement.
    EXPECT_EQ(Labels(NewMaintenanceView(c.role, {})->header_buttons()), c.buttons);
  }
  int added = 0;
  auto view = NewMaintenanceView("admin", {.OnAddWindow = [&] { ++added; }});
  const auto before = view->Windows();
  // FindViewButton gives nullptr for a missing label; the "admin" case above has already shown
  // that this button exists.
  FindViewButton(view->header_buttons(), "Schedule Maintenance")->on_press();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(view->Windows().size(), before.size());
  // The button is still listed without a callback, but its on_press is empty and tests as false.
  EXPECT_FALSE(FindViewButton(view->header_buttons(), "Refresh")->on_press);  // absent callback: nothing
}

TEST(MaintenanceView, RowsInLocalTime) {
  ScopedTimeZone tz(kTestZone);
  const std::vector<MaintenanceItem> samples = SampleMaintenanceWindows(TestNow());
  ASSERT_EQ(samples.size(), 1u);
  MaintenanceRow row = MakeMaintenanceRow(samples[0]);
  EXPECT_EQ(row.title, "Database Cluster Patching (Routine kernel and security patching on backend database.)");
  // The window runs from 24 to 26 hours after 2026-03-05 02:10, so both ends fall on the next day.
  EXPECT_EQ(row.window, "2026-03-06 02:10 -> 2026-03-06 04:10");
  EXPECT_EQ(row.status, "[SCHEDULED]");
  MaintenanceItem active = samples[0];
  // Only the flag changes. The start is still a day ahead, yet the row reads as active, because
  // the status ignores the times.
  active.active = true;
  row = MakeMaintenanceRow(active);
  EXPECT_EQ(row.status, "[ACTIVE NOW]");
  EXPECT_EQ(row.status_importance, ui::Importance::kHigh);
}

}  // namespace
}  // namespace ostrel::views
