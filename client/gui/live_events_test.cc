#include "client/gui/live_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

TEST(DecodeStreamEvent, ReadsHeartbeatsAndRefusesWrongTypes) {
  auto ev =
      DecodeStreamEvent(R"({"type":"heartbeat","monitor_id":7,"status":"down","latency_ms":42,"msg":"timeout",)"
                        R"("timestamp":"2026-03-01T10:00:00+02:00","details":{"device_type":"unifi"},"extra":1})");
  ASSERT_TRUE(ev.ok()) << ev.error().Text();
  EXPECT_EQ(ev->type, "heartbeat");
  EXPECT_EQ(ev->monitor_id, 7);
  EXPECT_EQ(ev->status, "down");
  EXPECT_EQ(ev->latency_ms, 42);
  EXPECT_EQ(ev->msg, "timeout");
  EXPECT_EQ(ev->details["device_type"], "unifi");

  // null keeps the default; a journal object decodes with its own type.
  auto nulls = DecodeStreamEvent(R"({"type":"heartbeat","monitor_id":null,"details":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->monitor_id, 0);
  auto replayed = DecodeStreamEvent(R"({"at":"x","payload":{},"seq":3,"type":"transition"})");
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed->type, "transition");

  for (const char* bad : {
           "not json",
           "[1,2]",
           R"({"type":"heartbeat","monitor_id":"5"})",
           R"({"type":"heartbeat","latency_ms":12.0})",
           R"({"type":"heartbeat","latency_ms":1e3})",
           R"({"type":"heartbeat","monitor_id":18446744073709551615})",
           R"({"type":"heartbeat","details":[1]})",
           "{\"type\":\"heart\xff\"}",
       }) {
    EXPECT_FALSE(DecodeStreamEvent(bad).ok()) << bad;
  }
}

TEST(EventTime, ParsesRfc3339OrTakesNow) {
  const Time now = Time::FromUnix(1'700'000'000);
  const Time t = EventTime("2026-03-01T10:00:00.5+02:00", now);
  EXPECT_EQ(t.Unix(), Time::ParseRfc3339("2026-03-01T08:00:00Z")->Unix());
  EXPECT_EQ(t.Nanos(), 500'000'000);
  EXPECT_EQ(t.OffsetSeconds(), 7200);
  for (const char* bad : {"", "yesterday", "2026-03-01 10:00:00", "2026-03-01T10:00:00"}) {
    EXPECT_EQ(EventTime(bad, now), now) << bad;
  }
}

TEST(TelemetryFromDetails, BuildsOnlyForDeviceTypesAndJsonNumbers) {
  const Time at = Time::FromUnix(1'700'000'000);
  auto full = TelemetryFromDetails(9, json::Value::parse(R"({"device_type":"mikrotik","model":"RB5009","version":"7.14",
      "uptime_seconds":3600.9,"cpu_load_percent":12.5,"memory_total_bytes":1073741824,"memory_used_bytes":536870912.7,
      "temperature_c":41.5,"connected_clients":12.9})"),
                                   at);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->monitor_id, 9);
  EXPECT_EQ(full->device_type, "mikrotik");
  EXPECT_EQ(full->model, "RB5009");
  EXPECT_EQ(full->firmware_version, "7.14");
  EXPECT_EQ(full->uptime_seconds, 3600);
  EXPECT_DOUBLE_EQ(full->cpu_load_percent, 12.5);
  EXPECT_EQ(full->memory_total_bytes, 1073741824);
  EXPECT_EQ(full->memory_used_bytes, 536870912);
  EXPECT_EQ(full->memory_free_bytes, 0);
  EXPECT_EQ(full->temperature_c, 41.5);
  EXPECT_EQ(full->connected_clients, 12);
  EXPECT_EQ(full->last_polled_at, at);

  // Numbers written as text, or too large for their field, count as missing.
  auto sparse = TelemetryFromDetails(
      9,
      json::Value::parse(
          R"({"device_type":"unifi","model":5,"uptime_seconds":"60","memory_total_bytes":1e300,"temperature_c":"40"})"),
      at);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->model, "");
  EXPECT_EQ(sparse->uptime_seconds, 0);
  EXPECT_EQ(sparse->memory_total_bytes, 0);
  EXPECT_FALSE(sparse->temperature_c.has_value());
  EXPECT_FALSE(sparse->connected_clients.has_value());

  for (const char* none : {R"({"device_type":"MikroTik"})", R"({"device_type":1})", R"({"model":"x"})", "null"}) {
    EXPECT_FALSE(TelemetryFromDetails(9, json::Value::parse(none), at).has_value()) << none;
  }
}

// A connect function that plays a script: each attempt either opens and
// then fails, or fails before opening.
struct ScriptedStream {
  std::mutex mu;
  std::vector<StreamState> shown;
  int attempts = 0;
  std::vector<bool> opens;  // per attempt; beyond the script: fail unopened

  StreamLoop Loop(std::chrono::milliseconds delay, const std::function<void(int attempt)>& after = {}) {
    StreamLoop loop;
    loop.connect = [this, after](const Context&, const std::function<void()>& on_open) {
      int n = 0;
      bool open = false;
      {
        std::lock_guard lock(mu);
        n = attempts++;
        open = n < static_cast<int>(opens.size()) && opens[n];
      }
      if (open) on_open();
      if (after) after(n);
      return Error::New("websocket: close 1008");
    };
    loop.show = [this](StreamState s) {
      std::lock_guard lock(mu);
      shown.push_back(s);
    };
    loop.retry_delay = delay;
    return loop;
  }
};

TEST(RunStreamLoop, ShowsConnectedOnlyWhileOpenAndRetriesUntilCancelled) {
  ScriptedStream s;
  s.opens = {false, true, false};
  const Context ctx = Context::Background().WithCancel();
  RunStreamLoop(ctx, s.Loop(1ms, [&](int n) {
    if (n == 3) ctx.Cancel();
  }));
  EXPECT_EQ(s.attempts, 4);
  // The fourth attempt ended by cancellation: no state shown for it.
  const std::vector<StreamState> want = {StreamState::kReconnecting, StreamState::kConnected,
                                         StreamState::kReconnecting, StreamState::kReconnecting};
  EXPECT_EQ(s.shown, want);
}

TEST(RunStreamLoop, CancelDuringTheWaitEndsWithoutAnotherAttempt) {
  ScriptedStream s;
  const Context ctx = Context::Background().WithCancel();
  std::thread loop([&] { RunStreamLoop(ctx, s.Loop(1h)); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(s.mu);
      if (!s.shown.empty()) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ctx.Cancel();
  loop.join();  // returns at once, not after the hour
  EXPECT_EQ(s.attempts, 1);
}

TEST(FetchCoalescer, BurstRunsAtMostOneMoreFetch) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> fetches{0};
  std::vector<std::thread> threads;
  std::mutex threads_mu;
  FetchCoalescer c(
      [&] {
        ++fetches;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
      },
      [&](std::function<void(const Context&)> fn) {
        std::lock_guard lock(threads_mu);
        threads.emplace_back([fn = std::move(fn)] { fn(Context::Background()); });
        return true;
      },
      0ms);
  // A burst while a fetch runs: one more fetch after it. Requests made
  // before a fetch starts are answered by that fetch.
  c.Request();
  for (int i = 0; i < 500 && fetches.load() < 1; ++i) std::this_thread::sleep_for(2ms);
  for (int i = 0; i < 100; ++i) c.Request();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 500 && fetches.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  {
    std::lock_guard lock(threads_mu);
    for (auto& t : threads) t.join();
    EXPECT_EQ(threads.size(), 1u);  // one task drained the burst
    threads.clear();
  }
  EXPECT_EQ(fetches.load(), 2);

  // Once idle, the next request starts a task again; a refused start
  // leaves the coalescer usable.
  c.Request();
  {
    std::lock_guard lock(threads_mu);
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(fetches.load(), 3);
  int starts = 0;
  FetchCoalescer refused([] {},
                         [&](std::function<void(const Context&)>) {
                           ++starts;
                           return false;
                         },
                         0ms);
  refused.Request();
  refused.Request();
  EXPECT_EQ(starts, 2);
}

// Live messages ask for a list fetch each; fetches start at least the
// spacing apart, and the last request is never dropped.
TEST(FetchCoalescer, FetchesStartTheSpacingApartAndLoseNoRequest) {
  using Clock = FetchCoalescer::Clock;
  constexpr auto kSpacing = 300ms;
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  const Context tasks = Context::Background().WithCancel();
  std::vector<std::thread> threads;
  FetchCoalescer c(
      [&] {
        std::lock_guard lock(mu);
        starts.push_back(Clock::now());
      },
      [&](std::function<void(const Context&)> fn) {
        std::lock_guard lock(mu);
        threads.emplace_back([fn = std::move(fn), &tasks] { fn(tasks); });
        return true;
      },
      kSpacing);
  auto fetches = [&] {
    std::lock_guard lock(mu);
    return starts.size();
  };
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 300 && fetches() < n; ++i) std::this_thread::sleep_for(5ms);
    return fetches();
  };

  const auto first_asked = Clock::now();
  c.Request();
  ASSERT_EQ(wait_for(1), 1u);
  // A burst right after: one more fetch, held until the spacing has passed.
  for (int i = 0; i < 20; ++i) c.Request();
  ASSERT_EQ(wait_for(2), 2u);
  std::this_thread::sleep_for(kSpacing + 100ms);
  EXPECT_EQ(fetches(), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_LT(starts[0] - first_asked, kSpacing);  // the first went at once
    EXPECT_GE(starts[1] - starts[0], kSpacing);
  }
  // Long after the last fetch a request is fetched at once; one held when
  // the tasks are stopped ends without a fetch, and the next is fetched.
  const auto later_asked = Clock::now();
  c.Request();
  ASSERT_EQ(wait_for(3), 3u);
  c.Request();
  tasks.Cancel();
  std::this_thread::sleep_for(kSpacing + 100ms);
  EXPECT_EQ(fetches(), 3u);
  {
    std::lock_guard lock(mu);
    EXPECT_LT(starts[2] - later_asked, kSpacing);
  }
  c.Request();  // the spacing has passed: nothing to wait out, so fetched
  std::vector<std::thread> started;
  {
    std::lock_guard lock(mu);
    started.swap(threads);
  }
  for (auto& t : started) t.join();
  EXPECT_EQ(fetches(), 4u);
}

TEST(DeviceReadThrottle, OncePerIntervalPerMonitorUnlessForced) {
  DeviceReadThrottle t(30s);
  const auto t0 = DeviceReadThrottle::Clock::time_point{} + 1h;
  struct Step {
    int64_t id;
    bool forced;
    std::chrono::seconds at;
    bool want;
  };
  const Step steps[] = {
      {1, false, 0s, true},  {1, false, 10s, false}, {2, false, 10s, true},
      {1, true, 11s, true},  {1, false, 40s, false},  // 29 s after the forced read
      {1, false, 41s, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(t.Allow(s.id, s.forced, t0 + s.at), s.want) << s.id << " at " << s.at.count();
  }
}

}  // namespace
}  // namespace ostrel::gui
