/*
 * Turns live messages into typed events and telemetry, keeps the event stream connected, and
 * limits the fetches and device reads that messages trigger. Decoding is strict for the event
 * itself but lenient for its details, where a wrong type counts as missing. The coalescer's state
 * passes between requesting threads and the one draining task under a mutex, which is never held
 * during a fetch or a wait.
 */
#include "client/gui/live_events.h"

#include <cmath>
#include <limits>
#include <utility>

namespace ostrel::gui {
namespace {

const json::Value* Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string TextOf(const json::Value& obj, const char* key) {
  const json::Value* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<double> NumberOf(const json::Value& obj, const char* key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The number with its fraction cut off; values beyond int64 are no number.
std::optional<int64_t> WholeNumberOf(const json::Value& obj, const char* key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Unsigned values also count as integers here, so they are left to the next branch; reading a
  // huge one as int64 would wrap to a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  const double d = std::trunc(v->get<double>());
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

Error FromJson(const json::Value& j, StreamEvent& v) {
  json::ObjectReader r(j, "StreamEvent");
  r.Field("type", v.type)
      .Field("monitor_id", v.monitor_id)
      .Field("status", v.status)
      .Field("latency_ms", v.latency_ms)
      .Field("msg", v.msg)
      .Field("timestamp", v.timestamp)
      .Field("details", v.details);
  if (Error err = r.Finish()) return err;
  // The reader takes any JSON value for details, so the shape is checked here: [1] is an error,
  // while null or an absent field passes.
  if (!v.details.is_null() && !v.details.is_object()) return json::TypeError(v.details, "map[string]interface {}");
  return {};
}

Result<StreamEvent> DecodeStreamEvent(std::string_view text) {
  json::Value v;
  try {
    v = json::Value::parse(text);
  } catch (const std::exception& e) {
    return Error::New(std::string("decoding stream event: ") + e.what());
  }
  if (!v.is_object()) return Error::New("decoding stream event: not an object");
  StreamEvent ev;
  if (Error err = FromJson(v, ev)) return Error::Wrap("decoding stream event", err);
  return ev;
}

Time EventTime(std::string_view timestamp, Time now) {
  auto t = Time::ParseRfc3339(timestamp);
  return t ? *t : now;
}

bool IsDeviceType(std::string_view type) { return type == "mikrotik" || type == "unifi"; }

std::optional<types::DeviceTelemetryDTO> TelemetryFromDetails(int64_t monitor_id, const json::Value& details,
                                                              Time polled_at) {
  const json::Value* type = Member(details, "device_type");
  if (type == nullptr || !type->is_string() || !IsDeviceType(type->get<std::string>())) return std::nullopt;
  types::DeviceTelemetryDTO t;
  t.monitor_id = monitor_id;
  t.device_type = type->get<std::string>();
  t.model = TextOf(details, "model");
  t.firmware_version = TextOf(details, "version");
  t.uptime_seconds = WholeNumberOf(details, "uptime_seconds").value_or(0);
  t.cpu_load_percent = NumberOf(details, "cpu_load_percent").value_or(0);
  t.memory_total_bytes = WholeNumberOf(details, "memory_total_bytes").value_or(0);
  t.memory_used_bytes = WholeNumberOf(details, "memory_used_bytes").value_or(0);
  t.memory_free_bytes = 0;
  // Temperature and client count stay empty when missing, so an unknown reading differs from a
  // real 0; the number fields above fall back to 0.
  t.temperature_c = NumberOf(details, "temperature_c");
  t.connected_clients = WholeNumberOf(details, "connected_clients");
  t.last_polled_at = polled_at;
  return t;
}

void RunStreamLoop(const Context& ctx, const StreamLoop& loop) {
  while (!ctx.Done()) {
    (void)loop.connect(ctx, [&] { loop.show(StreamState::kConnected); });
    // Checked before the state is shown, so a connection ended by cancellation does not report
    // reconnecting during shutdown.
    if (ctx.Done()) return;
    // Whatever ended the stream, it is no longer open.
    loop.show(StreamState::kReconnecting);
    if (ctx.SleepFor(loop.retry_delay)) return;
  }
}

FetchCoalescer::FetchCoalescer(std::function<void()> fetch,
                               std::function<bool(std::function<void(const Context&)>)> start, Clock::duration spacing)
    : fetch_(std::move(fetch)), start_(std::move(start)), spacing_(spacing) {}

void FetchCoalescer::Request() {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      // The running task sees this when its fetch ends and goes round again. A hundred requests
      // set the same flag, so they cost one more fetch.
      pending_ = true;
      return;
    }
    running_ = true;
  }
  // Called with mu_ released, because Drain takes it and the mutex is not recursive. If the start
  // is refused, running_ must be cleared, or every later request would only mark itself pending
  // for a task that does not exist.
  if (!start_([this](const Context& ctx) { Drain(ctx); })) {
    std::lock_guard lock(mu_);
    running_ = false;
    pending_ = false;
  }
}

void FetchCoalescer::Drain(const Context& ctx) {
  try {
    while (FetchOnce(ctx)) {
    }
  } catch (...) {
    // The next request must still be able to start a fetch.
    std::lock_guard lock(mu_);
    running_ = false;
    pending_ = false;
    throw;
  }
}

bool FetchCoalescer::FetchOnce(const Context& ctx) {
  Clock::duration wait{};
  {
    std::lock_guard lock(mu_);
    // With a spacing of 300 ms and a last start 100 ms ago, the wait is 200 ms; after 500 ms it is
    // negative and nothing is waited out. The first fetch has no last start and goes at once.
    if (last_start_) wait = *last_start_ + spacing_ - Clock::now();
  }
  // SleepFor returns true when the context ended during the wait, and the held fetch is then given
  // up. With nothing to wait out the context is not consulted, so a fetch that is already due
  // still runs.
  const bool closing = wait > Clock::duration::zero() && ctx.SleepFor(wait);
  if (!closing) {
    {
      std::lock_guard lock(mu_);
      last_start_ = Clock::now();
      // Cleared before fetch_ runs, not after: a request arriving during the fetch may want newer
      // data than it returns, and must stay pending.
      pending_ = false;  // what was asked for while the fetch waited, it fetches
    }
    fetch_();
  }
  // Decided under the lock a request takes: one that finds the run still
  // going is fetched by it.
  std::lock_guard lock(mu_);
  // Testing pending_ and clearing running_ under one lock leaves no gap in which a request could
  // see a running task that has already decided to stop.
  if (closing || !pending_) {
    running_ = false;
    pending_ = false;
    return false;
  }
  return true;
}

bool DeviceReadThrottle::Allow(int64_t id, bool forced, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = last_read_.find(id);
  // Only permitted reads move the recorded time, so steady refused traffic cannot postpone the
  // next read. A forced read does restart the interval: at 30 s, one forced at second 11 blocks
  // second 40 and allows second 41.
  if (!forced && it != last_read_.end() && now - it->second < interval_) return false;
  last_read_[id] = now;
  return true;
}

}  // namespace ostrel::gui
