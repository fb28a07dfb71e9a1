/*
 * Turns one check result and the stored state into the next state, together with flags that tell
 * the caller to open or resolve an incident. EvaluateState works on a copy of prev, so whatever it
 * leaves alone, such as the open incident id, carries over. A success is settled in its own branch
 * and returns early; a failure first advances the counter, then measures it against the threshold.
 */
#include "server/internal/monitors/state.h"

#include <algorithm>

namespace ostrel::monitors {

MonitorState UnknownState(int64_t monitor_id, const Time& since) {
  MonitorState s;
  s.monitor_id = monitor_id;
  s.health = types::kHealthUnknown;
  s.since = since;
  return s;
}

StateEvaluation EvaluateState(const checkers::Result& result, const Time& check_time, const MonitorState& prev,
                              const store::gen::Monitor& monitor) {
  StateEvaluation ev;
  ev.new_state = prev;
  MonitorState& next = ev.new_state;
  next.last_check_at = check_time;
  const int32_t threshold = std::max(monitor.fail_threshold, 1);

  if (result.success) {
    next.consecutive_failures = 0;
    next.first_failure_at.reset();
    next.health = types::kHealthUp;
    next.last_confirmed = types::kHealthUp;
    if (prev.health == types::kHealthUp) return ev;
    next.since = check_time;
    if (prev.health == types::kHealthDown && prev.open_incident_id) {
      ev.transition = kTransitionIncidentResolved;
      ev.resolve_incident = true;
      ev.reason = kReasonResolved;
    } else {
      ev.transition = kTransitionStateChanged;
      ev.reason = kReasonRecovered;
    }
    return ev;
  }

  // A stored counter can only be what this function wrote; the clamp keeps a
  // hand-edited row from overflowing.
  const int64_t count = std::clamp<int64_t>(int64_t{prev.consecutive_failures} + 1, 1, kMaxConsecutiveFailures);
  // The sum is made in 64 bits: 2147483647 + 1 does not wrap but clamps to 1000000, which fits the
  // cast.
  next.consecutive_failures = static_cast<int32_t>(count);
  if (!prev.first_failure_at) next.first_failure_at = check_time;

  if (count >= threshold) {
    next.health = types::kHealthDown;
    next.last_confirmed = types::kHealthDown;
    if (prev.health != types::kHealthDown) {
      next.since = check_time;
      ev.transition = kTransitionIncidentOpened;
      ev.open_incident = true;
      ev.reason = result.diagnostic.empty() ? std::string(kReasonUnavailable) : result.diagnostic;
    }
  } else if (prev.health != types::kHealthPending) {
    // Also reached from down after the threshold was raised: 1 earlier failure makes count 2,
    // below 5, so the monitor goes back to pending while last_confirmed stays down.
    next.health = types::kHealthPending;
    next.since = check_time;
    ev.transition = kTransitionStateChanged;
    ev.reason = kReasonPending;
  }
  return ev;
}

}  // namespace ostrel::monitors
