#include "server/internal/monitors/recorder.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "server/internal/logging/log.h"
#include "server/internal/monitors/messages.h"
#include "server/internal/netx/sanitize.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::monitors {

namespace gen = store::gen;

namespace {

// The columns refuse invalid UTF-8 and count characters, not bytes.
std::optional<std::string> StoredText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return CutText(text, kMaxStoredTextChars);
}

gen::InsertHeartbeatParams HeartbeatRow(int64_t monitor_id, const checkers::Result& result, const Time& check_time) {
  return gen::InsertHeartbeatParams{
      .monitor_id = monitor_id,
      .ts = check_time,
      .ok = result.success,
      .raw_ok = result.raw_success,
      .duration_ms = CappedMillis(result.duration),
      .maintenance = false,
      .diag = StoredText(result.diagnostic),
  };
}

// The transition a recording made, if any: it takes effect only with its
// state row stored.
std::optional<TransitionMessage> StoredTransition(int64_t monitor_id, const Time& check_time,
                                                  const RecordOutcome& out) {
  const StateEvaluation& ev = out.evaluation;
  if (!out.state_stored || ev.transition == kTransitionNone) return std::nullopt;
  return TransitionMessage{
      .monitor_id = monitor_id,
      .health = ev.new_state.health,
      .transition = ev.transition,
      .reason = ev.reason,
      .occurred_at = check_time,
  };
}

// The operator's record of an outage and its end: going down is a warning,
// every other change news. The reason may quote a probe's raw diagnostic.
void LogTransition(const gen::Monitor& monitor, const HealthState& from, const TransitionMessage& transition) {
  logging::Default()->Log(transition.health == types::kHealthDown ? logging::Level::kWarn : logging::Level::kInfo,
                          "Monitor health changed",
                          {{"monitor_id", monitor.id},
                           {"name", monitor.name},
                           {"from", from},
                           {"to", transition.health},
                           {"reason", netx::SanitizeDiagnostic(transition.reason)}});
}

Error ErrorOf(const Error& err) { return err; }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

// Whether a failed statement may succeed when sent again: after a lost
// connection or an overloaded server it may; a refused row will not.
bool MayPass(const Error& err) {
  if (err.Is(store::pg::ErrNoRows()) || err.Is(store::pg::ErrPoolClosed()) || err.Is(store::pg::ErrNulInText()) ||
      err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()))
    return false;
  const std::string state = store::pg::SqlState(err);
  if (state.empty()) return true;  // no answer from the server
  // Connection, transaction rollback, resources, operator intervention, system.
  for (std::string_view cls : {"08", "40", "53", "55", "57", "58"})
    if (state.starts_with(cls)) return true;
  return false;
}

constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(1);

// Runs write until it succeeds, fails in a way that will not pass, or ctx
// leaves no time for another try. ErrNoRows is an answer, not a failure. A
// failing write is logged at ERROR once, and once more when it is given up
// after retries.
template <typename Write>
auto Retried(const Context& ctx, int64_t monitor_id, std::string_view what, Write write) -> decltype(write()) {
  auto out = write();
  std::chrono::nanoseconds wait = kFirstRetry;
  for (bool retried = false;; retried = true) {
    const Error err = ErrorOf(out);
    if (!err || err.Is(store::pg::ErrNoRows())) return out;
    const auto left = ctx.Remaining();
    const bool again = MayPass(err) && !ctx.Done() && (!left || *left > wait);
    if (!retried || !again) {
      logging::Error(again ? "Recording a check failed, retrying" : "Recording a check failed",
                     {{"monitor_id", monitor_id}, {"write", std::string(what)}, {"error", err.Text()}});
    }
    if (!again) return out;
    (void)ctx.SleepFor(wait);
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kLongestRetry);
    out = write();
  }
}

}  // namespace

int32_t CappedMillis(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(ms);
}

Recorder::MonitorLocks::Guard::Guard(MonitorLocks& locks, int64_t id) : locks_(locks), id_(id) {
  {
    std::lock_guard lock(locks_.mu_);
    Slot& slot = locks_.slots_[id];
    ++slot.users;
    slot_ = slot.mu;
  }
  slot_->lock();
}

Recorder::MonitorLocks::Guard::~Guard() {
  slot_->unlock();
  std::lock_guard lock(locks_.mu_);
  auto it = locks_.slots_.find(id_);
  if (--it->second.users == 0) locks_.slots_.erase(it);
}

Recorder::Recorder(store::pg::DBTX& db, std::shared_ptr<checkers::ChildStates> child_states,
                   std::chrono::nanoseconds timeout)
    : queries_(db), child_states_(std::move(child_states)), timeout_(timeout) {}

void Recorder::Remember(int64_t monitor_id, std::optional<MonitorState> state) {
  std::lock_guard lock(known_mu_);
  if (state) {
    known_[monitor_id] = std::move(*state);
  } else {
    known_.erase(monitor_id);
  }
}

std::optional<MonitorState> Recorder::Remembered(int64_t monitor_id) {
  std::lock_guard lock(known_mu_);
  auto it = known_.find(monitor_id);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void Recorder::Forget(int64_t monitor_id) { Remember(monitor_id, std::nullopt); }

RecordOutcome Recorder::Record(const gen::Monitor& monitor, const checkers::Result& result, const Time& check_time,
                               Broadcaster* broadcaster) {
  // A manual and a scheduled check of one monitor must not interleave their
  // read-evaluate-write of the state row.
  MonitorLocks::Guard guard(locks_, monitor.id);
  const Context ctx = Context::Background().WithTimeout(timeout_);
  const gen::InsertHeartbeatParams heartbeat = HeartbeatRow(monitor.id, result, check_time);

  Progress p;
  // A one-statement attempt that used up the time-out leaves nothing to try.
  if (!RecordSteady(ctx, monitor, result, check_time, heartbeat, p) && !ctx.Done())
    RecordFromStored(ctx, monitor, result, check_time, heartbeat, p);
  const std::optional<TransitionMessage> transition = StoredTransition(monitor.id, check_time, p.out);
  if (transition) {
    Journal(ctx, *transition);
    LogTransition(monitor, p.from, *transition);
  }
  if (child_states_ && p.out.state_stored) child_states_->Set(monitor.id, p.out.health);
  if (broadcaster) Announce(*broadcaster, result, heartbeat, p, transition);
  return p.out;
}

void Recorder::Journal(const Context& ctx, const TransitionMessage& transition) {
  (void)Retried(ctx, transition.monitor_id, "journal entry", [&] {
    return queries_.InsertEvent(
        ctx, gen::InsertEventParams{.type = transition.transition, .payload = EncodeTransitionPayload(transition)});
  });
}

// Only what was stored is announced: the heartbeat, then the transition.
void Recorder::Announce(Broadcaster& broadcaster, const checkers::Result& result,
                        const gen::InsertHeartbeatParams& heartbeat, const Progress& p,
                        const std::optional<TransitionMessage>& transition) {
  if (p.heartbeat_stored) {
    broadcaster.Broadcast(EncodeHeartbeat(HeartbeatMessage{
        .monitor_id = heartbeat.monitor_id,
        .status = p.out.health,
        .latency_ms = *heartbeat.duration_ms,
        .msg = result.diagnostic,
        .timestamp = *heartbeat.ts,
        .details = result.details,
    }));
  }
  if (transition) broadcaster.Broadcast(EncodeTransition(*transition));
}

// The one-statement path: the remembered row evaluates to no transition and
// is still the stored one. False when the check must be evaluated from the
// stored row instead (p tells whether the heartbeat went in meanwhile).
bool Recorder::RecordSteady(const Context& ctx, const gen::Monitor& monitor, const checkers::Result& result,
                            const Time& check_time, const gen::InsertHeartbeatParams& heartbeat, Progress& p) {
  std::optional<MonitorState> known = Remembered(monitor.id);
  if (!known) return false;
  StateEvaluation ev = EvaluateState(result, check_time, *known, monitor);
  if (ev.transition != kTransitionNone || ev.open_incident || ev.resolve_incident) return false;
  ev.new_state.next_check_at = check_time.AddSeconds(monitor.interval_s);
  p.out.health = ev.new_state.health;
  p.out.evaluation = std::move(ev);
  auto stored = Retried(ctx, monitor.id, "heartbeat and state", [&] {
    return queries_.RecordSteadyCheck(ctx,
                                      {.heartbeat = heartbeat, .expected = *known, .next = p.out.evaluation.new_state});
  });
  if (!stored.ok()) {
    // No row: another writer moved the state on, and only the heartbeat went
    // in. Any other failure wrote nothing at all.
    p.heartbeat_stored = stored.error().Is(store::pg::ErrNoRows());
    Forget(monitor.id);
    return false;
  }
  p.out.state_stored = true;
  p.heartbeat_stored = true;
  Remember(monitor.id, std::move(*stored));
  return true;
}

void Recorder::RecordFromStored(const Context& ctx, const gen::Monitor& monitor, const checkers::Result& result,
                                const Time& check_time, const gen::InsertHeartbeatParams& heartbeat, Progress& p) {
  if (!p.heartbeat_stored)
    p.heartbeat_stored =
        Retried(ctx, monitor.id, "heartbeat", [&] { return queries_.InsertHeartbeat(ctx, heartbeat); }).ok();
  MonitorState prev;
  bool prev_known = true;
  if (auto got = Retried(ctx, monitor.id, "state read", [&] { return queries_.GetMonitorState(ctx, monitor.id); });
      got.ok()) {
    prev = std::move(*got);
  } else {
    // Evaluating from "unknown" over a row that exists but could not be read
    // would overwrite its open incident id: then only the heartbeat counts.
    prev_known = got.error().Is(store::pg::ErrNoRows());
    prev = UnknownState(monitor.id, check_time);
  }

  p.from = prev.health;
  RecordOutcome& out = p.out;
  out.evaluation = EvaluateState(result, check_time, prev, monitor);
  StateEvaluation& ev = out.evaluation;
  MonitorState& next = ev.new_state;
  out.health = next.health;
  if (!prev_known) return Forget(monitor.id);

  std::optional<int64_t> opened;
  if (!SettleIncident(ctx, monitor, check_time, prev, ev, opened)) return Forget(monitor.id);
  next.next_check_at = check_time.AddSeconds(monitor.interval_s);
  auto stored = Retried(ctx, monitor.id, "state", [&] { return queries_.UpsertMonitorState(ctx, next); });
  out.state_stored = stored.ok();
  if (stored.ok()) return Remember(monitor.id, std::move(*stored));
  Forget(monitor.id);
  if (opened) {
    // Nothing points at the new incident: close it, or the one-open-incident
    // rule would refuse every later incident of this monitor. A fresh
    // context, since the failure may have been the deadline.
    const Context retry = Context::Background().WithTimeout(timeout_);
    (void)Retried(retry, monitor.id, "incident close", [&] {
      return queries_.ResolveIncident(retry, gen::ResolveIncidentParams{.id = *opened, .resolved_at = check_time});
    });
  }
}

bool Recorder::SettleIncident(const Context& ctx, const gen::Monitor& monitor, const Time& check_time,
                              const MonitorState& prev, StateEvaluation& ev, std::optional<int64_t>& opened) {
  MonitorState& next = ev.new_state;
  const auto add_event = [&](int64_t incident_id, const char* kind) {
    (void)Retried(ctx, monitor.id, "incident event", [&] {
      return queries_.CreateIncidentEvent(ctx, gen::CreateIncidentEventParams{
                                                   .incident_id = incident_id,
                                                   .at = check_time,
                                                   .kind = kind,
                                                   .detail = StoredText(ev.reason),
                                               });
    });
  };
  if (ev.open_incident) {
    auto incident = Retried(ctx, monitor.id, "incident", [&] {
      return queries_.CreateIncident(
          ctx, gen::CreateIncidentParams{
                   .monitor_id = monitor.id, .opened_at = check_time, .first_failure_at = next.first_failure_at});
    });
    if (incident.ok()) {
      opened = incident->id;
      next.open_incident_id = incident->id;
      add_event(incident->id, "opened");
    }
    return true;
  }
  if (!ev.resolve_incident || !prev.open_incident_id) return true;
  const int64_t id = *prev.open_incident_id;
  auto resolved = Retried(ctx, monitor.id, "incident resolve", [&] {
    return queries_.ResolveIncident(ctx, gen::ResolveIncidentParams{.id = id, .resolved_at = check_time});
  });
  if (resolved.ok()) {
    next.open_incident_id.reset();
    add_event(id, "resolved");
    return true;
  }
  if (resolved.error().Is(store::pg::ErrNoRows())) {
    next.open_incident_id.reset();  // nothing is open under that id any more
    return true;
  }
  return false;  // keep pointing at the open incident; the next success retries
}

}  // namespace ostrel::monitors
