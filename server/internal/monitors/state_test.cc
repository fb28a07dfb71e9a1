/*
 * Drives EvaluateState through a table of single steps: each row gives a previous state, one check
 * and the expected outcome, and the test body builds the inputs, runs the step and compares the
 * fields. Rules that hold for all rows, such as when since moves or what happens to the incident
 * id, are derived in the body instead of being spelled out per row. A separate test covers a
 * monitor with the upside-down setting.
 */
#include "server/internal/monitors/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace ostrel::monitors {
namespace {

// The two times differ by 600 seconds, so a timestamp carried over from the previous state cannot
// be mistaken for one set by this check.
const Time kBefore = Time::FromUnix(1700000000);
const Time kNow = Time::FromUnix(1700000600);

// Rows fill this by position, so a field added or moved here shifts the values of every row. The
// last three have defaults and are left off where they do not matter: UpStaysUp stops after
// failures, which leaves open and resolve false.
struct Case {
  std::string name;
  // previous state
  std::string prev_health;
  int32_t prev_failures = 0;
  bool prev_incident = false;
  // the check
  bool success = false;
  int32_t threshold = 1;
  std::string diagnostic;
  // expected
  std::string health;
  std::string transition;
  std::string reason;
  int32_t failures = 0;
  bool open = false;
  bool resolve = false;
};

// Test listings show the case's name instead of a dump of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EvaluateStateTable : public ::testing::TestWithParam<Case> {};

TEST_P(EvaluateStateTable, Transition) {
  const Case& c = GetParam();
  MonitorState prev = UnknownState(7, kBefore);
  prev.health = c.prev_health;
  prev.consecutive_failures = c.prev_failures;
  // Keeps the previous state consistent: a run of failures has a start time, and a count of 0 has
  // none.
  if (c.prev_failures > 0) prev.first_failure_at = kBefore;
  if (c.prev_incident) prev.open_incident_id = 42;
  // Only up and down are confirmed states. For pending and unknown the field stays as UnknownState
  // left it, and the last check below compares against that.
  if (c.prev_health == "up" || c.prev_health == "down") prev.last_confirmed = c.prev_health;
  store::gen::Monitor m;
  m.id = 7;
  m.fail_threshold = c.threshold;
  checkers::Result r;
  r.success = c.success;
  r.raw_success = !c.success;  // must not matter
  r.diagnostic = c.diagnostic;

  StateEvaluation ev = EvaluateState(r, kNow, prev, m);

  EXPECT_EQ(ev.new_state.health, c.health);
  EXPECT_EQ(ev.transition, c.transition);
  EXPECT_EQ(ev.reason, c.reason);
  EXPECT_EQ(ev.new_state.consecutive_failures, c.failures);
  EXPECT_EQ(ev.open_incident, c.open);
  EXPECT_EQ(ev.resolve_incident, c.resolve);
  EXPECT_EQ(ev.new_state.last_check_at, kNow);
  // Since moves exactly on a transition.
  EXPECT_EQ(ev.new_state.since, c.transition == "none" ? kBefore : kNow);
  // The incident id is the recording's business, never the evaluation's.
  EXPECT_EQ(ev.new_state.open_incident_id, prev.open_incident_id);
  if (c.success) {
    EXPECT_FALSE(ev.new_state.first_failure_at.has_value());
    EXPECT_EQ(ev.new_state.last_confirmed, "up");
  } else {
    // A run already under way keeps its start at kBefore; the first failure of a new run is
    // stamped kNow.
    EXPECT_EQ(ev.new_state.first_failure_at, c.prev_failures > 0 ? kBefore : kNow);
    if (c.health == "down") {
      EXPECT_EQ(ev.new_state.last_confirmed, "down");
    } else {
      // A pending result must not touch the confirmed state: in DownBelowRaisedThresholdPends it
      // is still "down" although health has moved on.
      EXPECT_EQ(ev.new_state.last_confirmed, prev.last_confirmed);
    }
  }
}

// The lambda at the end makes each row's name part of the test's name, so names must be unique and
// hold no spaces or punctuation. In ThirdFailureOpens, 2 earlier failures plus this one reach the
// threshold of 3, so the row expects down, a count of 3 and open set.
INSTANTIATE_TEST_SUITE_P(
    Table, EvaluateStateTable,
    ::testing::Values(
        Case{"UpStaysUp", "up", 0, false, true, 1, "", "up", "none", "", 0},
        Case{"UnknownRecovers", "unknown", 0, false, true, 1, "", "up", "state_changed", "Health recovered to up", 0},
        Case{"PendingRecovers", "pending", 2, false, true, 3, "", "up", "state_changed", "Health recovered to up", 0},
        Case{"DownWithoutIncidentRecovers", "down", 4, false, true, 1, "", "up", "state_changed",
             "Health recovered to up", 0},
        Case{"DownWithIncidentResolves", "down", 4, true, true, 1, "", "up", "incident_resolved",
             "Service recovered and resumed operational state", 0, false, true},
        Case{"FirstFailureThresholdOneOpens", "unknown", 0, false, false, 1, "connection refused", "down",
             "incident_opened", "connection refused", 1, true},
        Case{"ThresholdZeroCountsAsOne", "up", 0, false, false, 0, "", "down", "incident_opened", "Service unavailable",
             1, true},
        Case{"NegativeThresholdCountsAsOne", "up", 0, false, false, -1, "x<y", "down", "incident_opened", "x<y", 1,
             true},
        Case{"FirstFailureBelowThresholdPends", "unknown", 0, false, false, 3, "timeout", "pending", "state_changed",
             "Probe failed, pending threshold confirmation", 1},
        Case{"PendingStaysPending", "pending", 1, false, false, 3, "timeout", "pending", "none", "", 2},
        Case{"ThirdFailureOpens", "pending", 2, false, false, 3, "", "down", "incident_opened", "Service unavailable",
             3, true},
        Case{"DownStaysDown", "down", 5, true, false, 3, "timeout", "down", "none", "", 6},
        Case{"DownBelowRaisedThresholdPends", "down", 1, true, false, 5, "", "pending", "state_changed",
             "Probe failed, pending threshold confirmation", 2},
        Case{"CounterCapped", "down", 1000000, true, false, 1, "", "down", "none", "", 1000000},
        Case{"CounterCappedFromOverflowingRow", "down", 2147483647, true, false, 1, "", "down", "none", "", 1000000}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(EvaluateState, PureOnItsInputs) {
  // The upside-down rule is already in success: a raw success counted as a
  // failure must open the incident.
  store::gen::Monitor m;
  m.id = 1;
  m.fail_threshold = 1;
  // Set to show that EvaluateState does not apply the inversion itself. If it did, this failed
  // result would turn into a success and no incident would open.
  m.upside_down = true;
  checkers::Result r;
  r.success = false;
  r.raw_success = true;
  StateEvaluation ev = EvaluateState(r, kNow, UnknownState(1, kBefore), m);
  EXPECT_EQ(ev.transition, "incident_opened");
  EXPECT_EQ(ev.new_state.monitor_id, 1);
}

}  // namespace
}  // namespace ostrel::monitors
