// Recording against a real database, reading back every row it writes.
#include "server/internal/monitors/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/internal/logging/json_handler.h"
#include "server/internal/logging/log.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::monitors {
namespace {

using namespace std::chrono_literals;
namespace gen = store::gen;
namespace pg = store::pg;

class CapturingBroadcaster final : public Broadcaster {
 public:
  void Broadcast(std::string message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// Fails the named statements and passes every other one to the real database.
class FaultyDb final : public pg::DBTX {
 public:
  FaultyDb(pg::DBTX& inner, std::set<std::string> failing) : inner_(inner), failing_(std::move(failing)) {}
  ostrel::Result<pg::Rows> Execute(const Context& ctx, std::string_view sql, const pg::Args& args) override {
    for (const std::string& name : failing_) {
      if (sql.starts_with("-- name: " + name + " ")) return Error::New("injected failure of " + name);
    }
    return inner_.Execute(ctx, sql, args);
  }

 private:
  pg::DBTX& inner_;
  std::set<std::string> failing_;
};

// Database times are microseconds; a whole UTC second keeps texts simple.
const Time kT1 = Time::FromUnix(1700000000, 250000000);
const Time kT2 = Time::FromUnix(1700000030, 500000000);
const Time kT3 = Time::FromUnix(1700000060);

checkers::Result Failure(std::string diag) {
  checkers::Result r;
  r.duration = 1500ms;
  r.diagnostic = std::move(diag);
  return r;
}

checkers::Result Success() {
  checkers::Result r;
  r.success = r.raw_success = true;
  r.duration = 12ms;
  r.details = json::Value::parse(R"({"status_code":200})");
  return r;
}

class RecorderTest : public store::testing::DatabaseTest {
 protected:
  gen::Monitor MakeMonitor(int32_t threshold = 1) {
    gen::CreateMonitorParams p{.name = "web",
                               .type = "tcp",
                               .config = "{}",
                               .enabled = true,
                               .interval_s = 60,
                               .timeout_s = 10,
                               .fail_threshold = threshold,
                               .resend_interval_s = 3600};
    auto m = Q().CreateMonitor(Ctx(), p);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : gen::Monitor{};
  }
  std::string Value(const std::string& sql) { return SqlValue(sql); }
  std::string StateOf(int64_t id, const std::string& column) {
    return Value("SELECT " + column + " FROM monitor_state WHERE monitor_id = " + std::to_string(id));
  }
  int64_t Count(const std::string& sql) { return std::stoll(Value(sql)); }

  CapturingBroadcaster hub_;
};

TEST_F(RecorderTest, OpensThenResolvesAnIncident) {
  gen::Monitor m = MakeMonitor();
  auto children = std::make_shared<checkers::ChildStates>();
  Recorder rec(StoreRef().Pool(), children);

  // 600 two-byte characters: the stored copies are cut by characters, the
  // messages and journal carry the whole text.
  std::string diag;
  for (int i = 0; i < 600; ++i) diag += "\u00e9";
  checkers::Result fail = Failure(diag);
  fail.duration = std::chrono::hours(1000);  // beyond 2^31 ms
  RecordOutcome out = rec.Record(m, fail, kT1, &hub_);
  EXPECT_EQ(out.health, "down");
  EXPECT_TRUE(out.state_stored);
  EXPECT_EQ(children->Get(m.id), "down");

  const std::string id = std::to_string(m.id);
  EXPECT_EQ(Value("SELECT format('%s|%s|%s|%s|%s', ok, raw_ok, duration_ms, maintenance, char_length(diag)) "
                  "FROM heartbeats WHERE monitor_id = " +
                  id),
            "f|f|2147483647|f|512");
  std::string cut;
  for (int i = 0; i < 509; ++i) cut += "\u00e9";
  cut += "...";
  EXPECT_EQ(Value("SELECT diag FROM heartbeats WHERE monitor_id = " + id), cut);

  const std::string incident = Value("SELECT id FROM incidents WHERE monitor_id = " + id);
  EXPECT_EQ(StateOf(m.id,
                    "format('%s|%s|%s|%s|%s|%s', health, last_confirmed, consecutive_failures, "
                    "first_failure_at, since, next_check_at)"),
            "down|down|1|2023-11-14 22:13:20.25+00|2023-11-14 22:13:20.25+00|2023-11-14 22:14:20.25+00");
  EXPECT_EQ(StateOf(m.id, "open_incident_id"), incident);
  EXPECT_EQ(Value("SELECT format('%s|%s|%s', opened_at, first_failure_at, resolved_at IS NULL) FROM incidents"),
            "2023-11-14 22:13:20.25+00|2023-11-14 22:13:20.25+00|t");
  EXPECT_EQ(Value("SELECT format('%s|%s', kind, detail) FROM incident_events WHERE incident_id = " + incident),
            "opened|" + cut);
  EXPECT_EQ(Value("SELECT format('%s|%s|%s|%s|%s', type, payload->>'health', payload->>'monitor_id', "
                  "payload->>'occurred_at', payload->>'transition') FROM event_log"),
            "incident_opened|down|" + id + "|2023-11-14T22:13:20Z|incident_opened");
  EXPECT_EQ(Value("SELECT payload->>'reason' FROM event_log"), diag);

  auto sent = hub_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"latency_ms":2147483647,"monitor_id":)" + id + R"(,"msg":")" + diag +
                         R"(","status":"down","timestamp":"2023-11-14T22:13:20Z","type":"heartbeat"})");
  EXPECT_EQ(sent[1], R"({"health":"down","monitor_id":)" + id + R"(,"occurred_at":"2023-11-14T22:13:20Z","reason":")" +
                         diag + R"(","transition":"incident_opened","type":"transition"})");

  // Still failing: no new incident, no new event, no transition.
  out = rec.Record(m, Failure(""), kT2, &hub_);
  EXPECT_EQ(out.evaluation.transition, "none");
  EXPECT_EQ(hub_.Take().size(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM incident_events"), 1);
  EXPECT_EQ(StateOf(m.id, "consecutive_failures"), "2");
  EXPECT_EQ(StateOf(m.id, "first_failure_at"), "2023-11-14 22:13:20.25+00");

  out = rec.Record(m, Success(), kT3, &hub_);
  EXPECT_EQ(out.health, "up");
  EXPECT_EQ(Value("SELECT resolved_at FROM incidents WHERE id = " + incident), "2023-11-14 22:14:20+00");
  EXPECT_EQ(Value("SELECT format('%s|%s', kind, detail) FROM incident_events WHERE kind = 'resolved'"),
            "resolved|Service recovered and resumed operational state");
  EXPECT_EQ(StateOf(m.id,
                    "format('%s|%s|%s|%s', health, consecutive_failures, first_failure_at IS NULL, "
                    "open_incident_id IS NULL)"),
            "up|0|t|t");
  EXPECT_EQ(Count("SELECT count(*) FROM event_log WHERE type = 'incident_resolved'"), 1);
  sent = hub_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"details":{"status_code":200},"latency_ms":12,"monitor_id":)" + id +
                         R"(,"msg":"","status":"up","timestamp":"2023-11-14T22:14:20Z","type":"heartbeat"})");
  EXPECT_EQ(sent[1], R"({"health":"up","monitor_id":)" + id +
                         R"(,"occurred_at":"2023-11-14T22:14:20Z","reason":"Service recovered and resumed )"
                         R"(operational state","transition":"incident_resolved","type":"transition"})");
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 3);
}

TEST_F(RecorderTest, ChecksOfOneMonitorDoNotInterleave) {
  gen::Monitor m = MakeMonitor();
  Recorder rec(StoreRef().Pool(), nullptr);
  constexpr int kThreads = 6, kEach = 5;
  std::atomic<int> n{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const int k = n.fetch_add(1);
        rec.Record(m, Failure("down"), kT1.Add(std::chrono::milliseconds(k)), nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(StateOf(m.id, "consecutive_failures"), std::to_string(kThreads * kEach));
  EXPECT_EQ(Count("SELECT count(*) FROM incidents"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM incident_events"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_log"), 1);
  EXPECT_EQ(StateOf(m.id, "open_incident_id"), Value("SELECT id FROM incidents"));
}

// A failure between two statements must never leave an open incident that no
// state row points at, nor forget one that is still open.
TEST_F(RecorderTest, FailedStatementsKeepIncidentAndStateConsistent) {
  gen::Monitor m = MakeMonitor();
  const std::string id = std::to_string(m.id);
  Recorder healthy(StoreRef().Pool(), nullptr);
  ASSERT_EQ(healthy.Record(m, Failure("refused"), kT1, nullptr).health, "down");
  const std::string incident = StateOf(m.id, "open_incident_id");
  ASSERT_FALSE(incident.empty());

  struct Step {
    std::string failing;
    std::string health_reported;
  };
  // An unreadable state row (not a missing one) and a failed resolve both
  // leave the row as it was; the heartbeat is still written and sent.
  for (const Step& step : {Step{"GetMonitorState", "up"}, Step{"ResolveIncident", "up"}}) {
    SCOPED_TRACE(step.failing);
    FaultyDb faulty(StoreRef().Pool(), {step.failing});
    Recorder rec(faulty, nullptr);
    const int64_t heartbeats = Count("SELECT count(*) FROM heartbeats");
    RecordOutcome out = rec.Record(m, Success(), kT2.Add(std::chrono::seconds(heartbeats)), &hub_);
    EXPECT_EQ(out.health, step.health_reported);
    EXPECT_FALSE(out.state_stored);
    EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), heartbeats + 1);
    EXPECT_EQ(StateOf(m.id, "format('%s|%s', health, open_incident_id)"), "down|" + incident);
    EXPECT_EQ(Value("SELECT resolved_at IS NULL FROM incidents WHERE id = " + incident), "t");
    EXPECT_EQ(Count("SELECT count(*) FROM event_log"), 1);
    auto sent = hub_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("status":"up")"), std::string::npos);
  }

  // The next success resolves it after all.
  EXPECT_EQ(healthy.Record(m, Success(), kT3, nullptr).evaluation.transition, "incident_resolved");
  EXPECT_EQ(StateOf(m.id, "open_incident_id IS NULL"), "t");
  EXPECT_EQ(Count("SELECT count(*) FROM incidents WHERE resolved_at IS NULL"), 0);

  // A state row that cannot be written closes the incident it just opened...
  {
    FaultyDb faulty(StoreRef().Pool(), {"UpsertMonitorState"});
    Recorder rec(faulty, nullptr);
    RecordOutcome out = rec.Record(m, Failure("refused"), kT3.AddSeconds(30), &hub_);
    EXPECT_FALSE(out.state_stored);
    EXPECT_EQ(Count("SELECT count(*) FROM incidents"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM incidents WHERE resolved_at IS NULL"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM event_log WHERE type = 'incident_opened'"), 1);
    EXPECT_EQ(hub_.Take().size(), 1u);
  }
  // ...so the next failure can open one.
  EXPECT_EQ(healthy.Record(m, Failure("refused"), kT3.AddSeconds(60), nullptr).evaluation.transition,
            "incident_opened");
  EXPECT_EQ(StateOf(m.id, "open_incident_id"),
            Value("SELECT id FROM incidents WHERE resolved_at IS NULL AND monitor_id = " + id));
}

// Counts the named statements it passes on and fails each one of them, with
// an error like a lost connection's, as often as it is told.
class ScriptedDb final : public pg::DBTX {
 public:
  explicit ScriptedDb(pg::DBTX& inner) : inner_(inner) {}
  // Fails name's next `times` runs; -1: every run until told otherwise.
  void Fail(const std::string& name, int times) {
    std::lock_guard lock(mu_);
    failures_[name] = times;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(names_, {});
  }
  ostrel::Result<pg::Rows> Execute(const Context& ctx, std::string_view sql, const pg::Args& args) override {
    const std::string_view head = sql.substr(9, sql.find(' ', 9) - 9);  // after "-- name: "
    {
      std::lock_guard lock(mu_);
      names_.emplace_back(head);
      auto it = failures_.find(std::string(head));
      if (it != failures_.end() && it->second != 0) {
        if (it->second > 0) --it->second;
        return Error::New("server closed the connection unexpectedly");
      }
    }
    return inner_.Execute(ctx, sql, args);
  }

 private:
  pg::DBTX& inner_;
  std::mutex mu_;
  std::vector<std::string> names_;       // guarded by mu_
  std::map<std::string, int> failures_;  // guarded by mu_
};

// Log lines of the recorder, for the tests of failing writes.
class RecorderLogTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    saved_ = logging::Default();
    logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<logging::JsonHandler>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        logging::Level::kDebug)));
  }
  void TearDown() override {
    logging::SetDefault(saved_);
    RecorderTest::TearDown();
  }
  // Lines holding every one of texts.
  int Lines(std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return std::all_of(texts.begin(), texts.end(), [&](std::string_view t) { return line.find(t) != line.npos; });
    }));
  }

 private:
  std::shared_ptr<const logging::Logger> saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Without a transition a check costs one statement; a state row that another
// writer (a manual check on another instance) moved on is noticed, and the
// check is counted from the row as stored, its heartbeat written once.
TEST_F(RecorderTest, SteadyChecksTakeOneStatementAndSeeOtherWriters) {
  gen::Monitor m = MakeMonitor(/*threshold=*/5);
  ScriptedDb db(StoreRef().Pool());
  Recorder rec(db, nullptr);
  Recorder other_instance(StoreRef().Pool(), nullptr);

  ASSERT_TRUE(rec.Record(m, Failure("refused"), kT1, &hub_).state_stored);  // unknown to pending
  db.Take();
  hub_.Take();
  RecordOutcome out = rec.Record(m, Failure("refused"), kT2, &hub_);
  EXPECT_TRUE(out.state_stored);
  EXPECT_EQ(out.health, "pending");
  EXPECT_EQ(db.Take(), (std::vector<std::string>{"RecordSteadyCheck"}));
  EXPECT_EQ(StateOf(m.id, "format('%s|%s|%s', health, consecutive_failures, last_check_at)"),
            "pending|2|2023-11-14 22:13:50.5+00");

  ASSERT_TRUE(other_instance.Record(m, Failure("refused"), kT3, nullptr).state_stored);
  out = rec.Record(m, Failure("refused"), kT3.AddSeconds(30), &hub_);
  EXPECT_TRUE(out.state_stored);
  EXPECT_EQ(db.Take(), (std::vector<std::string>{"RecordSteadyCheck", "GetMonitorState", "UpsertMonitorState"}));
  EXPECT_EQ(StateOf(m.id, "consecutive_failures"), "4");
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats WHERE monitor_id = " + std::to_string(m.id)), 4);

  EXPECT_EQ(hub_.Take().size(), 2u);  // one heartbeat message per check of rec
}

// A transition leaves one line for the operator, once its state row is
// stored: going down is a warning with the probe's reason (its address
// redacted), every other change news; a check that changes nothing leaves none.
TEST_F(RecorderLogTest, TransitionsAreLogged) {
  gen::Monitor m = MakeMonitor(/*threshold=*/2);
  const std::string id = std::to_string(m.id);
  Recorder rec(StoreRef().Pool(), nullptr);
  const auto line = [&](std::string_view level, std::string_view from, std::string_view to, std::string_view reason) {
    return Lines({R"("level":")" + std::string(level) + '"', R"("msg":"Monitor health changed")",
                  R"("monitor_id":)" + id + ',', R"("name":"web")", R"("from":")" + std::string(from) + '"',
                  R"("to":")" + std::string(to) + '"', R"("reason":")" + std::string(reason) + '"'});
  };

  rec.Record(m, Failure("connect to 10.0.0.5:443 refused"), kT1, nullptr);
  EXPECT_EQ(line("INFO", "unknown", "pending", "Probe failed, pending threshold confirmation"), 1);
  rec.Record(m, Failure("connect to 10.0.0.5:443 refused"), kT2, nullptr);
  EXPECT_EQ(line("WARN", "pending", "down", "connect to [ip-redacted]:443 refused"), 1);
  rec.Record(m, Failure("still refused"), kT3, nullptr);
  rec.Record(m, Success(), kT3.AddSeconds(30), nullptr);
  EXPECT_EQ(line("INFO", "down", "up", "Service recovered and resumed operational state"), 1);
  EXPECT_EQ(Lines({"Monitor health changed"}), 3);

  // A transition whose state row could not be written did not happen.
  FaultyDb faulty(StoreRef().Pool(), {"UpsertMonitorState"});
  Recorder failing(faulty, nullptr, 300ms);
  EXPECT_FALSE(failing.Record(m, Failure("refused"), kT3.AddSeconds(60), nullptr).state_stored);
  EXPECT_EQ(Lines({"Monitor health changed"}), 3);
}

// A write that fails while the connection is lost is logged and sent again
// within the recording's time-out; nothing is lost or written twice.
TEST_F(RecorderLogTest, FailedWriteIsLoggedAndRetried) {
  gen::Monitor m = MakeMonitor();
  const std::string id = std::to_string(m.id);
  ScriptedDb db(StoreRef().Pool());
  Recorder rec(db, nullptr);
  for (const char* name : {"InsertHeartbeat", "GetMonitorState", "CreateIncident", "UpsertMonitorState", "InsertEvent"})
    db.Fail(name, 2);
  RecordOutcome out = rec.Record(m, Failure("refused"), kT1, &hub_);
  EXPECT_TRUE(out.state_stored);
  EXPECT_EQ(StateOf(m.id, "format('%s|%s', health, open_incident_id IS NOT NULL)"), "down|t");
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM incidents"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM event_log"), 1);
  EXPECT_EQ(hub_.Take().size(), 2u);
  EXPECT_EQ(Lines({R"("level":"ERROR")", "Recording a check failed, retrying", R"("monitor_id":)" + id,
                   "server closed the connection unexpectedly"}),
            5);                                         // once per write, not per attempt
  EXPECT_EQ(Lines({"Recording a check failed\""}), 0);  // none given up

  db.Fail("RecordSteadyCheck", 1);
  out = rec.Record(m, Failure("refused"), kT2, &hub_);
  EXPECT_TRUE(out.state_stored);
  EXPECT_EQ(StateOf(m.id, "consecutive_failures"), "2");
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 2);
}

// A state write that fails for good leaves the stored row as it was, and the
// next check counts from that row, not from what the failed one computed.
TEST_F(RecorderLogTest, WriteFailedForGoodLeavesTheNextCheckTheStoredState) {
  gen::Monitor m = MakeMonitor(/*threshold=*/5);
  const std::string id = std::to_string(m.id);
  ScriptedDb db(StoreRef().Pool());
  Recorder rec(db, nullptr, 300ms);
  ASSERT_TRUE(rec.Record(m, Failure("refused"), kT1, &hub_).state_stored);
  hub_.Take();

  const char* const writes[] = {"RecordSteadyCheck", "InsertHeartbeat", "UpsertMonitorState"};
  for (const char* name : writes) db.Fail(name, -1);
  RecordOutcome out = rec.Record(m, Failure("refused"), kT2, &hub_);
  EXPECT_FALSE(out.state_stored);
  EXPECT_EQ(StateOf(m.id, "consecutive_failures"), "1");
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 1);
  EXPECT_EQ(hub_.Take().size(), 0u);  // nothing is announced that was not stored
  EXPECT_GE(Lines({R"("level":"ERROR")", "Recording a check failed\"", R"("monitor_id":)" + id}), 1);

  for (const char* name : writes) db.Fail(name, 0);
  out = rec.Record(m, Failure("refused"), kT3, &hub_);
  EXPECT_TRUE(out.state_stored);
  EXPECT_EQ(StateOf(m.id, "format('%s|%s', consecutive_failures, last_check_at)"), "2|2023-11-14 22:14:20+00");
}

}  // namespace
}  // namespace ostrel::monitors
