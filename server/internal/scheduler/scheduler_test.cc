// The scheduler against a real database: the single-instance lock, timers,
// the reload, the queue, manual checks and shutdown.
#include "server/internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/internal/logging/json_handler.h"
#include "server/internal/logging/log.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::scheduler {
namespace {

using namespace std::chrono_literals;
namespace gen = store::gen;

// A checker whose verdict the test chooses; counts its calls.
class FakeChecker final : public checkers::Checker {
 public:
  using Fn = std::function<checkers::Result(const Context&, const checkers::Target&)>;
  explicit FakeChecker(Fn fn = nullptr) : fn_(std::move(fn)) {}
  checkers::Result Check(const Context& ctx, const checkers::Target& target) const override {
    ++calls_;
    if (fn_) return fn_(ctx, target);
    checkers::Result r;
    r.success = r.raw_success = true;
    return r;
  }
  int Calls() const { return calls_.load(); }

 private:
  Fn fn_;
  mutable std::atomic<int> calls_{0};
};

class CountingBroadcaster final : public monitors::Broadcaster {
 public:
  void Broadcast(std::string message) override {
    std::lock_guard lock(mu_);
    messages.push_back(std::move(message));
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return messages.size();
  }
  std::mutex mu_;
  std::vector<std::string> messages;
};

// A gate that blocking checkers wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls cond until it holds or a generous deadline passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class SchedulerTest : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;  // no database: the failure says why
    saved_logger_ = logging::Default();
    auto handler = std::make_shared<logging::JsonHandler>(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        logging::Level::kDebug);
    logging::SetDefault(std::make_shared<logging::Logger>(handler));
  }
  void TearDown() override {
    logging::SetDefault(saved_logger_);
    DatabaseTest::TearDown();
  }

  // Log lines containing every one of the given texts.
  int LogLines(std::initializer_list<std::string_view> texts) {
    std::lock_guard lock(log_mu_);
    int n = 0;
    for (const std::string& line : log_) {
      bool all = true;
      for (std::string_view t : texts) all = all && line.find(t) != std::string::npos;
      n += all;
    }
    return n;
  }

  gen::Monitor MakeMonitor(const std::string& type, bool enabled = true) {
    gen::CreateMonitorParams p{.name = "m",
                               .type = type,
                               .config = "{}",
                               .enabled = enabled,
                               .interval_s = 10,
                               .timeout_s = 5,
                               .fail_threshold = 1,
                               .resend_interval_s = 3600};
    auto m = Q().CreateMonitor(Ctx(), p);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : gen::Monitor{};
  }

  std::shared_ptr<checkers::Registry> RegistryWith(std::shared_ptr<checkers::Checker> checker) {
    auto reg = std::make_shared<checkers::Registry>(netx::DefaultPolicy());
    reg->Register("fake", std::move(checker));
    return reg;
  }

  int64_t Count(const std::string& sql) { return std::stoll(SqlValue(sql)); }
  int64_t AdvisoryLocks() {
    return Count(
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
        "WHERE l.locktype = 'advisory' AND l.granted AND d.datname = current_database()");
  }

  static Options Fast(std::chrono::nanoseconds reload = 1h) {
    Options o;
    o.workers = 4;
    o.queue_capacity = 100;
    o.reload_interval = reload;
    o.lock_retry_interval = 200ms;
    return o;
  }

  // A snapshot checked every second.
  static gen::Monitor EverySecond(gen::Monitor m) {
    m.interval_s = 1;
    return m;
  }

 private:
  std::shared_ptr<const logging::Logger> saved_logger_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(SchedulerTest, OnlyOneInstanceSchedules) {
  gen::Monitor m = MakeMonitor("fake");
  auto other_store = store::Store::New(Ctx(), Db().AppDsn(), 4, 0, 0ns, 0ns);
  ASSERT_TRUE(other_store.ok()) << other_store.error().Text();

  auto first_checker = std::make_shared<FakeChecker>();
  auto second_checker = std::make_shared<FakeChecker>();
  Scheduler first(StoreRef().Pool(), RegistryWith(first_checker), Fast());
  Scheduler second((*other_store)->Pool(), RegistryWith(second_checker), Fast());
  auto hub = std::make_shared<CountingBroadcaster>();
  first.SetBroadcaster(hub);

  ASSERT_FALSE(first.Start(Context::Background()));
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(first.HoldsLock());
  EXPECT_EQ(LogLines({"Scheduler started with bounded workers", R"("workers":4)"}), 1);
  EXPECT_EQ(AdvisoryLocks(), 1);

  ASSERT_FALSE(second.Start(Context::Background()));
  EXPECT_FALSE(second.Running());
  EXPECT_EQ(LogLines({R"("level":"INFO")", "Another Ostrel instance holds the scheduler lock; standing by"}), 1);

  // The first load schedules the enabled monitor; then both are told to
  // check it every second, and only the lock holder does.
  ASSERT_TRUE(Eventually([&] { return first.Scheduled(m.id).has_value(); }));
  first.ScheduleMonitor(EverySecond(m));
  second.ScheduleMonitor(EverySecond(m));
  EXPECT_EQ(second.ScheduledCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return first_checker->Calls() >= 2; }));
  EXPECT_EQ(second_checker->Calls(), 0);
  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM heartbeats") >= 2; }));
  EXPECT_GE(hub->Count(), 2u);

  // The standing-by instance still answers manual checks.
  auto dto = second.CheckNow(Ctx(), m.id);
  ASSERT_TRUE(dto.ok()) << dto.error().Text();
  EXPECT_EQ(second_checker->Calls(), 1);

  second.Stop();
  first.Stop();
  EXPECT_FALSE(first.Running());
  EXPECT_EQ(LogLines({"Scheduler stopped successfully"}), 2);
  EXPECT_TRUE(Eventually([&] { return AdvisoryLocks() == 0; }));
  (*other_store)->Close();
}

// SQL that ends the sessions of this test's database holding an advisory lock.
constexpr char kTerminateLockSessions[] =
    "SELECT pg_terminate_backend(l.pid) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
    "WHERE l.locktype = 'advisory' AND d.datname = current_database()";

// The holder's lock session ends (its instance crashed, or the backend was
// killed): the standby takes the lock over within its retry interval, and
// from then on it alone checks.
TEST_F(SchedulerTest, StandbyTakesOverWhenTheHoldersSessionEnds) {
  gen::Monitor m = MakeMonitor("fake");
  auto other_store = store::Store::New(Ctx(), Db().AppDsn(), 4, 0, 0ns, 0ns);
  ASSERT_TRUE(other_store.ok()) << other_store.error().Text();
  auto first_checker = std::make_shared<FakeChecker>();
  auto second_checker = std::make_shared<FakeChecker>();
  Options slow_retry = Fast();
  slow_retry.lock_retry_interval = 2s;  // so that the standby is the first to try the freed lock
  Scheduler first(StoreRef().Pool(), RegistryWith(first_checker), slow_retry);
  Scheduler second((*other_store)->Pool(), RegistryWith(second_checker), Fast());
  ASSERT_FALSE(first.Start(Context::Background()));
  ASSERT_FALSE(second.Start(Context::Background()));
  ASSERT_TRUE(first.HoldsLock());
  ASSERT_TRUE(Eventually([&] { return first.Scheduled(m.id).has_value(); }));
  first.ScheduleMonitor(EverySecond(m));
  ASSERT_TRUE(Eventually([&] { return first_checker->Calls() >= 1; }));
  std::this_thread::sleep_for(500ms);  // a few of the standby's retries
  EXPECT_FALSE(second.HoldsLock());
  EXPECT_EQ(second_checker->Calls(), 0);

  Sql(kTerminateLockSessions);
  ASSERT_TRUE(Eventually([&] { return second.HoldsLock(); }));
  EXPECT_EQ(LogLines({R"("level":"INFO")", "took over scheduling"}), 1);
  ASSERT_TRUE(Eventually([&] { return second.Scheduled(m.id).has_value(); }));  // from its own load
  second.ScheduleMonitor(EverySecond(m));
  ASSERT_TRUE(Eventually([&] { return second_checker->Calls() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return LogLines({R"("level":"WARN")", "Scheduler lock session lost"}) == 1; }));
  // The old holder found the lock taken and stands by: exactly one schedules.
  EXPECT_TRUE(
      Eventually([&] { return LogLines({"Another Ostrel instance holds the scheduler lock; standing by"}) == 2; }));
  EXPECT_FALSE(first.HoldsLock());
  EXPECT_FALSE(first.Running());
  EXPECT_EQ(first.ScheduledCount(), 0u);
  const int first_calls = first_checker->Calls();
  const int second_calls = second_checker->Calls();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(first_checker->Calls(), first_calls);
  EXPECT_GT(second_checker->Calls(), second_calls);
  EXPECT_EQ(AdvisoryLocks(), 1);

  second.Stop();
  first.Stop();
  (*other_store)->Close();
}

TEST_F(SchedulerTest, ReloadFollowsChangedMonitors) {
  gen::Monitor kept = MakeMonitor("fake");
  gen::Monitor disabled = MakeMonitor("fake");
  gen::Monitor deleted = MakeMonitor("fake");
  Scheduler s(StoreRef().Pool(), RegistryWith(std::make_shared<FakeChecker>()), Fast(100ms));
  ASSERT_FALSE(s.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return s.ScheduledCount() == 3; }));

  const std::string kept_id = std::to_string(kept.id);
  Sql("UPDATE monitors SET timeout_s = 7, updated_at = now() WHERE id = " + kept_id);
  Sql("UPDATE monitors SET enabled = false WHERE id = " + std::to_string(disabled.id));
  Sql("DELETE FROM monitors WHERE id = " + std::to_string(deleted.id));
  gen::Monitor added = MakeMonitor("fake");

  EXPECT_TRUE(Eventually([&] {
    auto k = s.Scheduled(kept.id);
    return k && k->timeout_s == 7 && !s.Scheduled(disabled.id) && !s.Scheduled(deleted.id) &&
           s.Scheduled(added.id).has_value();
  }));
  EXPECT_EQ(s.ScheduledCount(), 2u);
  s.Stop();
}

// A monitor created while the scheduler runs is checked as soon as a reload
// finds it, not somewhere within its interval; monitors that a start-up
// finds, or a reload finds many of at once (an import), are spread over it.
TEST_F(SchedulerTest, ReloadChecksAFewNewMonitorsAtOnce) {
  // Hour-long intervals and the latest draw: a spread first check comes
  // just before the hour is up, long after this test.
  const auto insert = [&](const std::string& name, int n) {
    Sql("INSERT INTO monitors (name, type, config, interval_s, timeout_s, fail_threshold) "
        "SELECT '" +
        name + "' || g, 'fake', '{}', 3600, 2, 1 FROM generate_series(1, " + std::to_string(n) + ") g");
  };
  const auto ids = [&](const std::string& name) {
    std::vector<int64_t> out;
    std::string list = SqlValue("SELECT string_agg(id::text, ',') FROM monitors WHERE name LIKE '" + name + "%'");
    for (size_t start = 0; start < list.size();) {
      size_t comma = std::min(list.find(',', start), list.size());
      out.push_back(std::stoll(list.substr(start, comma - start)));
      start = comma + 1;
    }
    return out;
  };
  auto checker = std::make_shared<FakeChecker>();
  Options o = Fast(200ms);
  o.random = [](uint64_t& bits) {
    bits = ~uint64_t{0};
    return true;
  };
  insert("start", 1);
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), o);
  ASSERT_FALSE(s.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return s.ScheduledCount() == 1; }));

  insert("new", 1);
  const int64_t created = ids("new").at(0);
  EXPECT_TRUE(Eventually(
      [&] { return Count("SELECT count(*) FROM heartbeats WHERE monitor_id = " + std::to_string(created)) == 1; },
      30s));

  insert("batch", checkers::Registry::kMaxProbesPerHost + 1);
  ASSERT_TRUE(Eventually([&] {
    const std::vector<int64_t> batch = ids("batch");
    return std::all_of(batch.begin(), batch.end(), [&](int64_t id) { return s.Scheduled(id).has_value(); });
  }));
  std::this_thread::sleep_for(500ms);  // what was due at once has reached a worker
  EXPECT_EQ(checker->Calls(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 1);
  s.Stop();
}

// A check that finds the queue full comes back after a short back-off, not a
// whole interval later, and the burst is logged once with its count.
TEST_F(SchedulerTest, FullQueueRetriesAfterAShortBackoff) {
  gen::Monitor a = MakeMonitor("fake"), b = MakeMonitor("fake"), c = MakeMonitor("fake");
  Gate gate;
  std::atomic<bool> blocking{false};
  auto checker = std::make_shared<FakeChecker>([&](const Context&, const checkers::Target&) {
    if (blocking) gate.Wait();
    checkers::Result r;
    r.success = r.raw_success = true;
    return r;
  });
  Options o = Fast();
  o.workers = 1;
  o.queue_capacity = 1;
  // A failed source: first checks at once, back-offs of 0.5 s, re-checks 9.5 s apart.
  o.random = [](uint64_t&) { return false; };
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), o);
  ASSERT_FALSE(s.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return checker->Calls() == 3; }));  // the first checks, unhindered
  const int earlier = LogLines({"queue full"});                    // they came at once, too

  blocking = true;
  s.ScheduleMonitor(a);
  ASSERT_TRUE(Eventually([&] { return checker->Calls() == 4; }));  // a holds the only worker
  s.ScheduleMonitor(b);
  std::this_thread::sleep_for(200ms);            // b waits in the queue
  s.ScheduleMonitor(c);                          // c finds it full
  std::this_thread::sleep_for(1500ms);           // a few retries of c, all into a full queue
  EXPECT_EQ(LogLines({"queue full"}), earlier);  // the burst is still going on

  gate.Open();
  const auto opened = std::chrono::steady_clock::now();
  const std::string c_id = std::to_string(c.id);
  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM heartbeats WHERE monitor_id = " + c_id) == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 5s);  // well before the 9.5 s re-check
  EXPECT_EQ(LogLines({R"("level":"WARN")", "Scheduler task queue full, probes delayed by a short back-off"}),
            earlier + 1);
  EXPECT_EQ(LogLines({"queue full"}), earlier + 1);  // one line for the burst, none per monitor
  s.Stop();
}

// Many monitors starting together: their first checks are spread over the
// whole first interval instead of arriving as one wave near its end.
TEST_F(SchedulerTest, StartSpreadsFirstChecksOverTheInterval) {
  constexpr int kMonitors = 120;
  constexpr auto kInterval = 10s;
  Sql("INSERT INTO monitors (name, type, config, interval_s, timeout_s, fail_threshold) "
      "SELECT 'm' || g, 'fake', '{}', 10, 2, 1 FROM generate_series(1, " +
      std::to_string(kMonitors) + ") g");
  std::mutex mu;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> first;  // guarded by mu
  auto checker = std::make_shared<FakeChecker>([&](const Context&, const checkers::Target& t) {
    {
      std::lock_guard lock(mu);
      first.try_emplace(t.monitor_id, std::chrono::steady_clock::now());
    }
    checkers::Result r;
    r.success = r.raw_success = true;
    return r;
  });
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), Fast());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(s.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return first.size() == kMonitors;
  }));
  s.Stop();

  // Four quarters of the interval; a uniform spread puts about 30 in each.
  std::array<int, 4> quarters{};
  for (const auto& [id, at] : first) {
    const auto quarter = (at - started) / (kInterval / 4);
    ++quarters[static_cast<size_t>(std::clamp<int64_t>(quarter, 0, 3))];
  }
  for (int n : quarters)
    EXPECT_GE(n, 10) << quarters[0] << " " << quarters[1] << " " << quarters[2] << " " << quarters[3];
}

TEST_F(SchedulerTest, CheckNow) {
  gen::Monitor m = MakeMonitor("fake", /*enabled=*/false);
  gen::Monitor unknown = MakeMonitor("smtp");
  auto checker = std::make_shared<FakeChecker>([](const Context&, const checkers::Target& t) {
    checkers::Result r;
    r.success = r.raw_success = t.monitor_id > 0;
    r.duration = 1234567us;
    r.diagnostic = "fine";
    r.details = json::Value::parse(R"({"k":"v"})");
    return r;
  });
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), Fast());
  auto hub = std::make_shared<CountingBroadcaster>();
  s.SetBroadcaster(hub);
  // Not started: manual checks do not need the scheduler running.

  const Time before = Time::Now();
  auto dto = s.CheckNow(Ctx(), m.id);
  ASSERT_TRUE(dto.ok()) << dto.error().Text();
  EXPECT_EQ(dto->monitor_id, m.id);
  EXPECT_TRUE(dto->success);
  EXPECT_TRUE(dto->raw_success);
  EXPECT_EQ(dto->duration_ms, 1234);
  EXPECT_EQ(dto->health, "up");
  EXPECT_EQ(dto->diagnostic, "fine");
  EXPECT_EQ(dto->details, json::Value::parse(R"({"k":"v"})"));
  EXPECT_GE(dto->checked_at, before);
  const std::string id = std::to_string(m.id);
  EXPECT_EQ(SqlValue("SELECT health FROM monitor_state WHERE monitor_id = " + id), "up");
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats WHERE monitor_id = " + id), 1);
  EXPECT_EQ(hub->Count(), 2u);  // heartbeat and transition

  auto missing = s.CheckNow(Ctx(), m.id + 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "monitor not found: no rows in result set");

  auto no_checker = s.CheckNow(Ctx(), unknown.id);
  ASSERT_FALSE(no_checker.ok());
  EXPECT_EQ(no_checker.error().Text(), "unknown checker type: smtp");
  EXPECT_EQ(LogLines({R"("level":"ERROR")", "Checker not found for monitor type", R"("type":"smtp")",
                      "\"monitor_id\":" + std::to_string(unknown.id)}),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats WHERE monitor_id = " + std::to_string(unknown.id)), 0);
}

// A group judges its children by their stored health, also on an instance
// whose own checks never saw them (standing by, or just started).
TEST_F(SchedulerTest, GroupCheckReadsChildrenFromTheStore) {
  gen::Monitor child = MakeMonitor("fake");
  gen::CreateMonitorParams p{.name = "group",
                             .type = "group",
                             .config = R"({"child_monitor_ids":[)" + std::to_string(child.id) + "]}",
                             .enabled = true,
                             .interval_s = 10,
                             .timeout_s = 5,
                             .fail_threshold = 1,
                             .resend_interval_s = 3600};
  auto group = Q().CreateMonitor(Ctx(), p);
  ASSERT_TRUE(group.ok()) << group.error().Text();
  auto reg = std::make_shared<checkers::Registry>(netx::DefaultPolicy());
  reg->RegisterGroup(std::make_shared<checkers::GroupChecker>());
  std::atomic<bool> child_up{true};
  reg->Register("fake", std::make_shared<FakeChecker>([&](const Context&, const checkers::Target&) {
                  checkers::Result r;
                  r.success = r.raw_success = child_up.load();
                  return r;
                }));

  Scheduler writer(StoreRef().Pool(), reg, Fast());
  ASSERT_TRUE(writer.CheckNow(Ctx(), child.id).ok());
  // A second scheduler with its own group checker knows only the store.
  auto reg2 = std::make_shared<checkers::Registry>(netx::DefaultPolicy());
  reg2->RegisterGroup(std::make_shared<checkers::GroupChecker>());
  Scheduler reader(StoreRef().Pool(), reg2, Fast());
  auto dto = reader.CheckNow(Ctx(), group->id);
  ASSERT_TRUE(dto.ok()) << dto.error().Text();
  EXPECT_TRUE(dto->success) << dto->diagnostic;

  child_up = false;
  ASSERT_EQ(writer.CheckNow(Ctx(), child.id)->health, "down");
  dto = reader.CheckNow(Ctx(), group->id);
  ASSERT_TRUE(dto.ok()) << dto.error().Text();
  EXPECT_FALSE(dto->success);
  EXPECT_EQ(dto->health, "down");
}

// A caller that goes away during the probe gets its context's error, and the
// cut-short probe is not recorded as a failure of the target.
TEST_F(SchedulerTest, CheckNowCancelledDuringProbeRecordsNothing) {
  gen::Monitor m = MakeMonitor("fake");
  Context request = Context::Background().WithCancel();
  auto checker = std::make_shared<FakeChecker>([&](const Context& ctx, const checkers::Target&) {
    request.Cancel();
    checkers::Result r;
    r.diagnostic = ctx.Err().Text();
    return r;
  });
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), Fast());
  auto dto = s.CheckNow(request, m.id);
  ASSERT_FALSE(dto.ok());
  EXPECT_TRUE(dto.error().Is(ErrCanceled()));
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM incidents"), 0);
}

TEST_F(SchedulerTest, StopJoinsRunningChecks) {
  gen::Monitor m = MakeMonitor("fake");
  std::atomic<bool> entered{false}, returned{false};
  auto checker = std::make_shared<FakeChecker>([&](const Context& ctx, const checkers::Target&) {
    entered = true;
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // a probe that takes a while to wind down
    returned = true;
    return checkers::Result{};
  });
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), Fast());
  ASSERT_FALSE(s.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return s.Scheduled(m.id).has_value(); }));
  s.ScheduleMonitor(EverySecond(m));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));

  s.Stop();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.ScheduledCount(), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 0);  // cut short, not a failure
  EXPECT_EQ(AdvisoryLocks(), 0);
  EXPECT_EQ(checker->Calls(), 1);
}

// Every session of the database ends (as in a server restart): the check in
// progress is cut short and not recorded, nothing is dispatched without the
// lock, and the scheduler takes the lock again and resumes by itself.
TEST_F(SchedulerTest, LostLockSessionIsTakenAgainAndSchedulingResumes) {
  gen::Monitor m = MakeMonitor("fake");
  std::atomic<bool> block{false}, entered{false}, cut_short{false};
  auto checker = std::make_shared<FakeChecker>([&](const Context& ctx, const checkers::Target&) {
    checkers::Result r;
    r.success = r.raw_success = true;
    if (block.load()) {
      entered = true;
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      r.diagnostic = "cut short";
      cut_short = true;
    }
    return r;
  });
  Scheduler s(StoreRef().Pool(), RegistryWith(checker), Fast());
  ASSERT_FALSE(s.Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return s.Scheduled(m.id).has_value(); }));
  s.ScheduleMonitor(EverySecond(m));
  const std::string beats = "SELECT count(*) FROM heartbeats WHERE monitor_id = " + std::to_string(m.id);
  ASSERT_TRUE(Eventually([&] { return Count(beats) >= 1; }));

  block = true;
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  const int64_t before = Count(beats);
  block = false;
  Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(Eventually([&] { return cut_short.load(); }, 5s));
  EXPECT_TRUE(Eventually([&] { return LogLines({R"("level":"WARN")", "Scheduler lock session lost"}) == 1; }));

  ASSERT_TRUE(Eventually([&] { return LogLines({R"("level":"INFO")", "scheduling resumed"}) == 1; }));
  EXPECT_TRUE(s.HoldsLock());
  EXPECT_TRUE(s.Running());
  EXPECT_EQ(AdvisoryLocks(), 1);
  ASSERT_TRUE(Eventually([&] { return s.Scheduled(m.id).has_value(); }));  // loaded anew
  s.ScheduleMonitor(EverySecond(m));
  ASSERT_TRUE(Eventually([&] { return Count(beats) >= before + 2; }));
  s.Stop();
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats WHERE diag = 'cut short'"), 0);
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(AdvisoryLocks(), 0);
}

}  // namespace
}  // namespace ostrel::scheduler
