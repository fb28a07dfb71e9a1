// What keeps the signed-in window current: decoding live messages, the event
// stream's reconnect loop, and two limits on the work live messages cause
// (coalesced and spaced list fetches, throttled device reads).
//
// Everything here is plain C++ without the toolkit, so the shell's threads
// can be tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"
#include "core/pkg/types/records.h"

namespace ostrel::gui {

// One live message as the client reads it.
struct StreamEvent {
  std::string type;
  int64_t monitor_id = 0;
  std::string status;
  int64_t latency_ms = 0;
  std::string msg;
  std::string timestamp;
  json::Value details;  // an object, or null when absent
};

Error FromJson(const json::Value& j, StreamEvent& v);

// A message that is not a JSON object of the right field types is an error.
Result<StreamEvent> DecodeStreamEvent(std::string_view text);

// The check time of a message: its RFC 3339 timestamp, else now.
Time EventTime(std::string_view timestamp, Time now);

// Whether type names a device monitor whose telemetry the client shows
// (exact text: "MikroTik" is not one).
bool IsDeviceType(std::string_view type);

// Device telemetry carried in a heartbeat's details, when their
// "device_type" is a text naming a device type; numbers must be JSON numbers.
std::optional<types::DeviceTelemetryDTO> TelemetryFromDetails(int64_t monitor_id, const json::Value& details,
                                                              Time polled_at);

// The connection indicator's states.
enum class StreamState { kConnecting, kConnected, kReconnecting };

struct StreamLoop {
  // Runs one connection until it ends and returns why; calls on_open once
  // the stream is open.
  std::function<Error(const Context& ctx, const std::function<void()>& on_open)> connect;
  std::function<void(StreamState)> show;
  std::chrono::milliseconds retry_delay{3000};
};

// Connects again and again, waiting retry_delay after every return, until
// ctx ends. Shows connected only while a stream is open.
void RunStreamLoop(const Context& ctx, const StreamLoop& loop);

// Runs fetch on background tasks so that at most one runs and one more is
// pending, however many requests arrive meanwhile, and fetches start at
// least spacing apart: a request made within spacing of the last start is
// held, never dropped, and the held one runs when the spacing has passed
// (or when the running fetch ends, if later). Thread-safe; must outlive the
// tasks it starts.
class FetchCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  // start runs its function on a background task with that task's context
  // and returns false when it cannot (the window is closing).
  FetchCoalescer(std::function<void()> fetch, std::function<bool(std::function<void(const Context&)>)> start,
                 Clock::duration spacing);
  void Request();

 private:
  void Drain(const Context& ctx);
  // One fetch, after waiting out the spacing; whether another is due.
  bool FetchOnce(const Context& ctx);

  const std::function<void()> fetch_;
  const std::function<bool(std::function<void(const Context&)>)> start_;
  const Clock::duration spacing_;
  std::mutex mu_;  // guards the fields below
  bool running_ = false;
  bool pending_ = false;
  std::optional<Clock::time_point> last_start_;
};

// Limits how often a device is read because of live traffic: every read of
// a router is a live probe, which also counts against the per-host limit of
// scheduled checks. Thread-safe.
class DeviceReadThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeviceReadThrottle(Clock::duration interval = std::chrono::seconds(30)) : interval_(interval) {}
  // Whether monitor id may be read at now; a forced read always may. A
  // permitted read is recorded.
  bool Allow(int64_t id, bool forced, Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::mutex mu_;  // guards last_read_
  std::map<int64_t, Clock::time_point> last_read_;
};

}  // namespace ostrel::gui
