#include "server/internal/monitors/recorder.h"

#include <limits>
#include <optional>

#include "core/pkg/runtime/text.h"
#include "server/internal/monitors/messages.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::monitors {

namespace gen = store::gen;

namespace {

// The columns refuse invalid UTF-8 and count characters, not bytes.
std::optional<std::string> StoredText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return TruncateCodePoints(ValidUtf8(text), kMaxStoredTextChars);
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

RecordOutcome Recorder::Record(const gen::Monitor& monitor, const checkers::Result& result, const Time& check_time,
                               Broadcaster* broadcaster) {
  // A manual and a scheduled check of one monitor must not interleave their
  // read-evaluate-write of the state row.
  MonitorLocks::Guard guard(locks_, monitor.id);
  const Context ctx = Context::Background().WithTimeout(timeout_);
  const int32_t millis = CappedMillis(result.duration);

  (void)queries_.InsertHeartbeat(ctx, gen::InsertHeartbeatParams{
                                          .monitor_id = monitor.id,
                                          .ts = check_time,
                                          .ok = result.success,
                                          .raw_ok = result.raw_success,
                                          .duration_ms = millis,
                                          .maintenance = false,
                                          .diag = StoredText(result.diagnostic),
                                      });

  MonitorState prev;
  bool prev_known = true;
  if (auto got = queries_.GetMonitorState(ctx, monitor.id); got.ok()) {
    prev = std::move(*got);
  } else {
    // Evaluating from "unknown" over a row that exists but could not be read
    // would overwrite its open incident id: then only the heartbeat counts.
    prev_known = got.error().Is(store::pg::ErrNoRows());
    prev = UnknownState(monitor.id, check_time);
  }

  RecordOutcome out;
  out.evaluation = EvaluateState(result, check_time, prev, monitor);
  StateEvaluation& ev = out.evaluation;
  MonitorState& next = ev.new_state;
  out.health = next.health;

  if (prev_known) {
    bool store_state = true;
    std::optional<int64_t> opened;
    if (ev.open_incident) {
      auto incident = queries_.CreateIncident(
          ctx, gen::CreateIncidentParams{
                   .monitor_id = monitor.id, .opened_at = check_time, .first_failure_at = next.first_failure_at});
      if (incident.ok()) {
        opened = incident->id;
        next.open_incident_id = incident->id;
        (void)queries_.CreateIncidentEvent(ctx, gen::CreateIncidentEventParams{
                                                    .incident_id = incident->id,
                                                    .at = check_time,
                                                    .kind = "opened",
                                                    .detail = StoredText(ev.reason),
                                                });
      }
    } else if (ev.resolve_incident && prev.open_incident_id) {
      const int64_t id = *prev.open_incident_id;
      auto resolved = queries_.ResolveIncident(ctx, gen::ResolveIncidentParams{.id = id, .resolved_at = check_time});
      if (resolved.ok()) {
        next.open_incident_id.reset();
        (void)queries_.CreateIncidentEvent(ctx, gen::CreateIncidentEventParams{
                                                    .incident_id = id,
                                                    .at = check_time,
                                                    .kind = "resolved",
                                                    .detail = StoredText(ev.reason),
                                                });
      } else if (resolved.error().Is(store::pg::ErrNoRows())) {
        next.open_incident_id.reset();  // nothing is open under that id any more
      } else {
        store_state = false;  // keep pointing at the open incident; the next success retries
      }
    }

    if (store_state) {
      next.next_check_at = check_time.AddSeconds(monitor.interval_s);
      out.state_stored = queries_.UpsertMonitorState(ctx, next).ok();
      if (!out.state_stored && opened) {
        // Nothing points at the new incident: close it, or the one-open-incident
        // rule would refuse every later incident of this monitor. A fresh
        // context, since the failure may have been the deadline.
        const Context retry = Context::Background().WithTimeout(timeout_);
        (void)queries_.ResolveIncident(retry, gen::ResolveIncidentParams{.id = *opened, .resolved_at = check_time});
      }
    }
  }

  const bool transitioned = out.state_stored && ev.transition != kTransitionNone;
  const TransitionMessage transition{
      .monitor_id = monitor.id,
      .health = next.health,
      .transition = ev.transition,
      .reason = ev.reason,
      .occurred_at = check_time,
  };
  if (transitioned) {
    (void)queries_.InsertEvent(
        ctx, gen::InsertEventParams{.type = ev.transition, .payload = EncodeTransitionPayload(transition)});
  }

  if (child_states_) child_states_->Set(monitor.id, out.health);

  if (broadcaster) {
    broadcaster->Broadcast(EncodeHeartbeat(HeartbeatMessage{
        .monitor_id = monitor.id,
        .status = out.health,
        .latency_ms = millis,
        .msg = result.diagnostic,
        .timestamp = check_time,
        .details = result.details,
    }));
    if (transitioned) broadcaster->Broadcast(EncodeTransition(transition));
  }
  return out;
}

}  // namespace ostrel::monitors
