#include "server/internal/monitors/messages.h"

#include "server/internal/logging/log.h"
#include "server/internal/monitors/bounded_result.h"

namespace ostrel::monitors {

namespace {

// Neither message can hold NaN or infinity (integers, text and details that
// BoundDetails made JSON), so Finish cannot fail; an empty object keeps the
// caller total anyway.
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

std::string HeartbeatText(const HeartbeatMessage& m, const json::Value& details, std::string_view msg) {
  json::Writer w;
  w.BeginObject();
  if (details.is_object()) w.Field("details", details);
  w.Field("latency_ms", m.latency_ms)
      .Field("monitor_id", m.monitor_id)
      .Field("msg", msg)
      .Field("status", m.status)
      .Field("timestamp", m.timestamp.Rfc3339())
      .Field("type", "heartbeat");
  w.EndObject();
  return Done(std::move(w));
}

}  // namespace

std::string EncodeHeartbeat(const HeartbeatMessage& m) {
  std::string text = HeartbeatText(m, m.details, m.msg);
  if (text.size() <= kMaxLiveMessageBytes) return text;
  // Clients would end their stream on it: they get the beat without its
  // details instead.
  logging::Warn("Live heartbeat over the clients' limit, sent without its details",
                {{"monitor_id", m.monitor_id}, {"bytes", text.size()}});
  return HeartbeatText(m, nullptr, CutText(m.msg, kMaxStoredTextChars));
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
