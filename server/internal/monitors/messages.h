// The live messages of a recorded check and the journal payload of a
// transition, as finished JSON text.
//
// Keys are written in ascending order and '<', '>' and '&' inside strings as
// \u003c, \u003e and \u0026; times are RFC 3339 to whole seconds in the
// offset the given Time carries (the server's local zone for check times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::monitors {

// What clients read of one live message at most; a longer one ends their
// stream.
inline constexpr size_t kMaxLiveMessageBytes = 32768;

struct HeartbeatMessage {
  int64_t monitor_id = 0;
  std::string status;
  int32_t latency_ms = 0;
  std::string msg;
  Time timestamp;
  json::Value details;  // written only when it is an object (an empty one too)
};

struct TransitionMessage {
  int64_t monitor_id = 0;
  std::string health;
  std::string transition;
  std::string reason;
  Time occurred_at;
};

// {"details":...,"latency_ms":...,"monitor_id":...,"msg":...,"status":...,"timestamp":...,"type":"heartbeat"}
// Never longer than kMaxLiveMessageBytes: details that would make it longer
// (BoundResult keeps them from it) are left out, msg is cut to
// kMaxStoredTextChars, and a warning names the monitor.
std::string EncodeHeartbeat(const HeartbeatMessage& m);
// The live "transition" message: the payload's keys plus "type".
std::string EncodeTransition(const TransitionMessage& m);
// The journal payload: {"health","monitor_id","occurred_at","reason","transition"}.
std::string EncodeTransitionPayload(const TransitionMessage& m);

}  // namespace ostrel::monitors
