#include "server/internal/monitors/messages.h"

namespace ostrel::monitors {

namespace {

// Neither message can hold NaN or infinity (integers, text and a details
// object that came from JSON), so Finish cannot fail; an empty object keeps
// the caller total anyway.
std::string Done(json::Writer&& w) {
  auto text = std::move(w).Finish();
  return text.ok() ? std::move(*text) : std::string("{}");
}

void TransitionFields(json::Writer& w, const TransitionMessage& m) {
  w.Field("health", m.health)
      .Field("monitor_id", m.monitor_id)
      .Field("occurred_at", m.occurred_at.Rfc3339())
      .Field("reason", m.reason)
      .Field("transition", m.transition);
}

}  // namespace

std::string EncodeHeartbeat(const HeartbeatMessage& m) {
  json::Writer w;
  w.BeginObject();
  if (m.details.is_object()) w.Field("details", m.details);
  w.Field("latency_ms", m.latency_ms)
      .Field("monitor_id", m.monitor_id)
      .Field("msg", m.msg)
      .Field("status", m.status)
      .Field("timestamp", m.timestamp.Rfc3339())
      .Field("type", "heartbeat");
  w.EndObject();
  return Done(std::move(w));
}

std::string EncodeTransition(const TransitionMessage& m) {
  json::Writer w;
  w.BeginObject();
  TransitionFields(w, m);
  w.Field("type", "transition");
  w.EndObject();
  return Done(std::move(w));
}

std::string EncodeTransitionPayload(const TransitionMessage& m) {
  json::Writer w;
  w.BeginObject();
  TransitionFields(w, m);
  w.EndObject();
  return Done(std::move(w));
}

}  // namespace ostrel::monitors
