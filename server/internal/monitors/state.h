// The health state machine: how one finished check moves a monitor between
// "unknown", "up", "pending" and "down", and whether it opens or resolves an
// incident.
#pragma once

#include <cstdint>
#include <string>

#include "core/pkg/runtime/time.h"
#include "core/pkg/types/names.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/store/gen/models.h"

namespace ostrel::monitors {

using types::HealthState;
using MonitorState = store::gen::MonitorState;

using TransitionKind = std::string;
inline constexpr char kTransitionNone[] = "none";
inline constexpr char kTransitionStateChanged[] = "state_changed";
inline constexpr char kTransitionIncidentOpened[] = "incident_opened";
inline constexpr char kTransitionIncidentResolved[] = "incident_resolved";

inline constexpr int32_t kMaxConsecutiveFailures = 1000000;

inline constexpr char kReasonResolved[] = "Service recovered and resumed operational state";
inline constexpr char kReasonRecovered[] = "Health recovered to up";
inline constexpr char kReasonUnavailable[] = "Service unavailable";
inline constexpr char kReasonPending[] = "Probe failed, pending threshold confirmation";

struct StateEvaluation {
  TransitionKind transition = kTransitionNone;
  MonitorState new_state;
  bool open_incident = false;
  bool resolve_incident = false;
  std::string reason;  // empty when the transition is "none"
};

// The state of a monitor that has no state row yet.
MonitorState UnknownState(int64_t monitor_id, const Time& since);

// Pure: reads only result.success and result.diagnostic, the monitor's
// fail_threshold (below 1 counts as 1) and prev.
StateEvaluation EvaluateState(const checkers::Result& result, const Time& check_time, const MonitorState& prev,
                              const store::gen::Monitor& monitor);

}  // namespace ostrel::monitors
