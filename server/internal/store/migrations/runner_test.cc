/*
 * Checks the migration runner in two layers: Parse on in-memory files, then whole runs against a
 * real PostgreSQL database. RunnerTest gives each test its own empty database and opens separate
 * connections for the migrating session and for reading the recorded versions. The last test
 * stands outside that fixture because it needs a migrating role of its own.
 */
#include "server/internal/store/migrations/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "server/internal/store/pg/errors.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::store::migrations {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

TEST(Parse, FilesAndTheirVersions) {
  // The files are given in reverse order, so the checks below also prove the sort by version.
  auto ok = Parse({{"00002_b.sql", "-- ostrel:forward\nCREATE TABLE b ();\n-- ostrel:backward\nDROP TABLE b;\n"},
                   {"00001_a.sql", "-- header\n-- ostrel:forward\nCREATE TABLE a ();\n"}});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].version, 1);
  EXPECT_EQ((*ok)[0].forward, "CREATE TABLE a ();\n");
  EXPECT_EQ((*ok)[1].version, 2);
  EXPECT_EQ((*ok)[1].forward, "CREATE TABLE b ();\n");  // the backward section is never run

  const std::vector<std::vector<EmbeddedFile>> bad = {
      {{"00001_a.sql", "CREATE TABLE a ();"}},                       // no forward marker
      {{"00001_a.sql", "-- ostrel:forward\n-- ostrel:backward\n"}},  // empty forward section
      {{"abc_a.sql", "-- ostrel:forward\nSELECT 1;"}},               // no number
      {{"0_a.sql", "-- ostrel:forward\nSELECT 1;"}},                 // zero
      {{"00001.sql", "-- ostrel:forward\nSELECT 1;"}},               // no "_"
      {{"1_a.sql", "-- ostrel:forward\nSELECT 1;"}, {"001_b.sql", "-- ostrel:forward\nSELECT 1;"}},  // repeated
  };
  // Only the first file's name is printed on failure, and several cases share "00001_a.sql".
  for (const auto& files : bad) EXPECT_FALSE(Parse(files).ok()) << files[0].name;
}

TEST(Parse, BuiltinFiles) {
  auto m = Parse(EmbeddedFiles());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // A new built-in migration changes this count, and the version lists {1, 2} expected after the
  // runs of the built-in files below.
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].name, "00001_initial_schema.sql");
  EXPECT_EQ((*m)[1].name, "00002_triggers_and_maint.sql");
}

class RunnerTest : public ::testing::Test {
 protected:
  // The database starts without a schema, so what the tests find there was made by the migrations.
  // A fatal failure here makes GoogleTest skip the test body, which relies on db_ being set.
  void SetUp() override {
    auto db = TestDatabase::CreateEmpty(ctx_, "ostrel_owner");
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // connection is handed back as null.
  std::unique_ptr<pg::Conn> Connect(const std::string& dsn) {
    auto cfg = pg::ConnConfig::Parse(dsn);
    EXPECT_TRUE(cfg.ok());
    auto c = pg::Conn::Connect(ctx_, *cfg);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Reads through a new connection, so it sees only what the migrating session has committed.
  std::vector<int64_t> Versions() {
    auto c = Connect(db_->OwnerDsn());
    auto v = AppliedVersions(ctx_, *c);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : std::vector<int64_t>{};
  }

  // Advisory locks still held by the given backend.
  int64_t AdvisoryLocksOf(int pid) {
    // pg_locks also lists requests that are still waiting, so a count of 0 means this backend
    // neither holds nor awaits an advisory lock. The pid filter leaves out other sessions.
    auto r = db_->Exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = " + std::to_string(pid));
    // If the query fails, -1 is returned, which cannot pass for the expected 0.
    int64_t n = -1;
    if (r.ok()) {
      auto row = r->Row(0);
      row.Scan(n);
    }
    return n;
  }

  Context ctx_ = Context().WithTimeout(120s);
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(RunnerTest, AppliesEachVersionOnce) {
  auto c = Connect(db_->OwnerDsn());
  ASSERT_NE(c, nullptr);
  Error first = migrations::Run(ctx_, *c);
  ASSERT_FALSE(first) << first.Text();
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2}));
  // The timestamps act as a fingerprint of the first run: applying and recording a version again
  // would change the text compared below.
  auto applied_at = db_->Exec("SELECT string_agg(applied_at::text, ',') FROM ostrel_migrations.versions");
  ASSERT_TRUE(applied_at.ok());

  Error second = migrations::Run(ctx_, *c);
  ASSERT_FALSE(second) << second.Text();
  auto again = db_->Exec("SELECT string_agg(applied_at::text, ',') FROM ostrel_migrations.versions");
  std::optional<std::string> a, b;
  auto ra = applied_at->Row(0), rb = again->Row(0);
  ra.ScanText(a);
  rb.ScanText(b);
  EXPECT_EQ(a, b);
  // c is still open here, so the lock is gone because Run released it and not because the session
  // ended.
  EXPECT_EQ(AdvisoryLocksOf(c->BackendPid()), 0);

  // The schema is all there, owned by the owner role.
  auto owned = db_->Exec(
      "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tableowner = 'ostrel_owner'"
      " AND tablename IN ('users', 'monitors', 'heartbeats', 'audit_log', 'event_log', 'public_exposure')");
  ASSERT_TRUE(owned.ok());
  int64_t n = 0;
  auto row = owned->Row(0);
  row.Scan(n);
  EXPECT_EQ(n, 6);
}

TEST_F(RunnerTest, ConcurrentRunsApplyOnce) {
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<Error> errs(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errs.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread needs its own session: PostgreSQL lets one session take the same advisory lock
      // repeatedly, so a shared connection would not make the runs wait for each other.
      auto c = Connect(db_->OwnerDsn());
      errs[i] = c ? migrations::Run(ctx_, *c) : Error::New("no connection");
    });
  }
  for (auto& t : threads) t.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2}));
}

TEST_F(RunnerTest, LockWaitEndsAtTheDeadlineAndHoldsNothing) {
  auto holder = Connect(db_->OwnerDsn());
  ASSERT_TRUE(holder->Execute(ctx_, "SELECT pg_advisory_lock($1)", pg::Args().Int64(kAdvisoryLockKey)).ok());
  auto c = Connect(db_->OwnerDsn());
  auto start = Context::Clock::now();
  // The holder keeps the lock throughout, so this run can only end by its 200 ms deadline. The 5 s
  // limit below leaves room for a slow machine while still catching a wait that ignores the
  // deadline.
  Error e = migrations::Run(ctx_.WithTimeout(200ms), *c);
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "acquiring migration advisory lock: context deadline exceeded");
  EXPECT_TRUE(e.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(AdvisoryLocksOf(c->BackendPid()), 0);
  // The lock comes before any schema work, so not even the version table exists yet, and
  // AppliedVersions reports that as an empty list.
  EXPECT_TRUE(Versions().empty());

  // Once the holder lets go, the same session migrates.
  ASSERT_TRUE(holder->Execute(ctx_, "SELECT pg_advisory_unlock($1)", pg::Args().Int64(kAdvisoryLockKey)).ok());
  // Uses the fixture's longer context, since the 200 ms one has expired. Success shows that the
  // cancelled wait left the connection usable.
  Error later = migrations::Run(ctx_, *c);
  EXPECT_FALSE(later) << later.Text();
}

TEST_F(RunnerTest, FailingFileLeavesEarlierVersionsAndNothingOfItself) {
  auto c = Connect(db_->OwnerDsn());
  std::vector<EmbeddedFile> files = {
      {"00001_a.sql", "-- ostrel:forward\nCREATE TABLE a (x int);\n"},
      {"00002_b.sql", "-- ostrel:forward\nCREATE TABLE b (x int);\nINSERT INTO a VALUES ('not a number');\n"},
  };
  // In version 2 the CREATE TABLE succeeds before the INSERT fails, so the absence of table b
  // below proves a rollback and not merely a script that never started.
  Error e = RunFiles(ctx_, *c, files);
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix; the rest of the server's message is left open.
  EXPECT_EQ(e.Text().rfind("applying migrations: 00002_b.sql: ERROR: invalid input syntax for type integer", 0), 0u)
      << e.Text();
  // The SQLSTATE must still be found through both wraps, the file name and "applying migrations".
  EXPECT_EQ(pg::SqlState(e), "22P02");
  EXPECT_EQ(Versions(), std::vector<int64_t>{1});
  auto b = db_->Exec("SELECT to_regclass('public.b') IS NULL");
  ASSERT_TRUE(b.ok());
  bool absent = false;
  auto row = b->Row(0);
  row.Scan(absent);
  EXPECT_TRUE(absent);
  EXPECT_EQ(AdvisoryLocksOf(c->BackendPid()), 0);

  files[1].text = "-- ostrel:forward\nCREATE TABLE b (x int);\n";
  // Version 2 was never recorded, so it is tried again. Version 1 is skipped; running it again
  // would fail because table a already exists.
  Error fixed = RunFiles(ctx_, *c, files);
  EXPECT_FALSE(fixed) << fixed.Text();
  EXPECT_EQ(Versions(), (std::vector<int64_t>{1, 2}));
}

// The owner's default privileges can only be set by its members; a migrating
// role outside it must still get through version 2.
TEST(RunnerRoles, MigratingRoleOutsideTheOwnerRole) {
  auto ctx = Context().WithTimeout(120s);
  auto admin = testing::AdminConfig();
  ASSERT_TRUE(admin.ok()) << admin.error().Text();
  // Makes sure the shared roles exist.
  auto probe = TestDatabase::Create(ctx);
  ASSERT_TRUE(probe.ok()) << probe.error().Text();
  // Roles are shared by the whole server, so the process id keeps test processes running at the
  // same time apart. The DROP below clears a role left by an earlier process with the same id.
  const std::string role = "ostrel_migrator_" + std::to_string(::getpid());
  ASSERT_TRUE((*probe)->Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN").ok());
  {
    // PostgreSQL refuses to drop a role that still owns a database, so db and its connection live
    // in this inner scope and end before the final DROP ROLE.
    auto db = TestDatabase::CreateEmpty(ctx, role);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    auto cfg = pg::ConnConfig::Parse((*db)->DsnAs(role));
    ASSERT_TRUE(cfg.ok());
    auto c = pg::Conn::Connect(ctx, *cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    Error e = migrations::Run(ctx, **c);
    EXPECT_FALSE(e) << e.Text();
    auto grants = (*db)->Exec(
        "SELECT has_table_privilege('ostrel_app', 'public.users', 'UPDATE'),"
        " (SELECT count(*) FROM pg_default_acl)");
    ASSERT_TRUE(grants.ok()) << grants.error().Text();
    bool app_may_update = false;
    // Starts at -1 so that a value that was never read cannot match the expected 0.
    int64_t default_acls = -1;
    auto row = grants->Row(0);
    row.Scan(app_may_update).Scan(default_acls);
    EXPECT_TRUE(app_may_update);
    // No default privileges were set, yet the UPDATE grant above is present: version 2 passes over
    // the one step this role may not do and still completes the others checked here.
    EXPECT_EQ(default_acls, 0);
  }
  EXPECT_TRUE((*probe)->Exec("DROP ROLE " + role).ok());
}

}  // namespace
}  // namespace ostrel::store::migrations
