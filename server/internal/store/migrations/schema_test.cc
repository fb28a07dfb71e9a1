// The rules the migrated schema enforces, checked as the roles that meet them.
#include <gtest/gtest.h>

#include "server/internal/store/pg/errors.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::store {
namespace {

// Two sessions meet on one database here: Sql, SqlValue and Count go through the base fixture's
// session, while AsApp and MustAsApp use a second connection with the application role's rights. A
// test prepares or inspects through the first and proves a rule through the second, so the choice
// of helper is part of what is tested.
class SchemaTest : public testing::DatabaseTest {
 protected:
  // A session as the application role, opened on first use.
  Result<pg::Rows> AsApp(std::string_view sql) {
    // The connection is kept for the whole test, so session state carries over between calls. When
    // parsing or connecting fails, app_ stays null and the next call tries again.
    if (!app_) {
      auto cfg = pg::ConnConfig::Parse(Db().AppDsn());
      if (!cfg.ok()) return cfg.error();
      auto c = pg::Conn::Connect(Ctx(), *cfg);
      if (!c.ok()) return c.error();
      app_ = std::move(*c);
    }
    return app_->ExecuteScript(Ctx(), sql);
  }
  // For steps that have to succeed. A failed ASSERT leaves only this helper, so the test body
  // still runs on after the failure is recorded.
  void MustAsApp(std::string_view sql) {
    auto r = AsApp(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  }
  // Expects a query whose value is a whole number, as count(*) yields; std::stoll throws on text
  // that doesn't start with one.
  int64_t Count(std::string_view sql) { return std::stoll(SqlValue(sql)); }

  std::unique_ptr<pg::Conn> app_;
};

// The audit log stays append-only for the application role whichever table
// a statement names: the parent, the default partition or a dated one.
TEST_F(SchemaTest, AuditLogIsAppendOnlyForTheApplicationRole) {
  // Has to run before the inserts, otherwise the row for tomorrow would have no dated partition to
  // land in.
  MustAsApp("SELECT maint.ensure_partitions(1)");
  // Tomorrow's partition by UTC date: on 7 March 2024 UTC this gives audit_log_2024_03_08.
  const std::string dated =
      SqlValue("SELECT 'audit_log_' || to_char((now() AT TIME ZONE 'UTC')::date + 1, 'YYYY_MM_DD')");
  // One row for each kind of place: today, tomorrow's dated partition, and 60 days ahead, where no
  // dated partition exists and the default one takes the row.
  MustAsApp(
      "INSERT INTO audit_log (actor_label, action, outcome) VALUES ('system', 'a.now', 'success');"
      "INSERT INTO audit_log (actor_label, action, outcome, at) VALUES"
      " ('system', 'a.later', 'success', now() + interval '1 day'),"
      " ('system', 'a.far', 'success', now() + interval '60 days')");
  // Exactly one, because a.now must have gone to a dated partition of its own; had today's been
  // absent, the default would hold two rows.
  ASSERT_EQ(Count("SELECT count(*) FROM audit_log_default"), 1);
  ASSERT_EQ(Count("SELECT count(*) FROM " + dated), 1);

  // The partitions are named directly as well, since PostgreSQL checks rights on the table a
  // statement names and does not fire the parent's statement-level triggers for a statement aimed
  // at a partition.
  const std::vector<std::string> targets = {"audit_log", "audit_log_default", dated};
  // Runs three statements against three tables, nine in all, and wants each refused with the given
  // text. The closing count of 3 shows that no DELETE or TRUNCATE got through.
  auto attempts = [&](const char* expect_text) {
    for (const std::string& t : targets) {
      for (const std::string& sql : {"UPDATE " + t + " SET action = 'x'", "DELETE FROM " + t, "TRUNCATE " + t}) {
        auto r = AsApp(sql);
        EXPECT_FALSE(r.ok()) << sql << " succeeded";
        if (!r.ok()) {
          EXPECT_NE(r.error().Text().find(expect_text), std::string::npos) << r.error().Text();
        }
      }
    }
    EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 3);
  };
  // No rights to change rows at all...
  attempts("permission denied");
  // ...and even when someone grants them, the triggers refuse.
  Sql("GRANT UPDATE, DELETE, TRUNCATE ON audit_log, audit_log_default, " + dated + " TO ostrel_app");
  // Rights are checked before triggers fire, so the triggers only come into play after the grant.
  // The grant lists the partitions too, because one on the parent alone doesn't cover statements
  // naming them.
  attempts("audit_log is append-only for application role (SEC-DATA-003)");
  // Other roles (here the superuser) may still maintain it.
  Sql("DELETE FROM audit_log WHERE action = 'a.far'");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log"), 2);
}

TEST_F(SchemaTest, LastActiveAdministratorIsKept) {
  const char* kNoAdmin = "cannot remove or disable the last active administrator (SEC-AUTH-008)";
  // Accepted although no administrator exists yet, so adding a user does not trip the rule that
  // the next update runs into.
  MustAsApp("INSERT INTO users (username, display_name, role, password_hash) VALUES ('bob', 'Bob', 'user', 'h')");
  // Without any active administrator every users update fails at commit.
  auto orphan = AsApp("UPDATE users SET display_name = 'Bobby' WHERE username = 'bob'");
  ASSERT_FALSE(orphan.ok());
  EXPECT_NE(orphan.error().Text().find(kNoAdmin), std::string::npos) << orphan.error().Text();
  EXPECT_EQ(pg::SqlState(orphan.error()), pg::kRaiseException);

  // With root as an active administrator, the very update of bob that was refused above now goes
  // through.
  MustAsApp("INSERT INTO users (username, display_name, role, password_hash) VALUES ('root', 'Root', 'admin', 'h')");
  MustAsApp("UPDATE users SET display_name = 'Bobby' WHERE username = 'bob'");
  // Four ways to lose root as active administrator: disabling, soft deletion, demotion and real
  // deletion. Each is refused, so root is still in place for the next one.
  for (const char* sql :
       {"UPDATE users SET disabled_at = now() WHERE username = 'root'",
        "UPDATE users SET deleted_at = now() WHERE username = 'root'",
        "UPDATE users SET role = 'user' WHERE username = 'root'", "DELETE FROM users WHERE username = 'root'"}) {
    auto r = AsApp(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_NE(r.error().Text().find(kNoAdmin), std::string::npos) << r.error().Text();
  }
  // Checked at commit: passing through a state without one is fine.
  MustAsApp(
      "BEGIN; UPDATE users SET disabled_at = now() WHERE username = 'root';"
      " UPDATE users SET role = 'admin' WHERE username = 'bob'; COMMIT");
  // Shows that the transaction really committed: root is disabled and bob is the one administrator
  // left.
  EXPECT_EQ(SqlValue("SELECT string_agg(username, ',') FROM users WHERE role = 'admin' AND disabled_at IS NULL"),
            "bob");
}

TEST_F(SchemaTest, TableRules) {
  // These rows must be accepted and set up the refusals below. The monitor gets one resolved and
  // one open incident, so incidents as such may repeat; Alice is already soft-deleted.
  MustAsApp(
      "INSERT INTO users (username, display_name, role, password_hash) VALUES ('root', 'Root', 'admin', 'h');"
      "INSERT INTO users (username, display_name, role, password_hash, deleted_at)"
      " VALUES ('Alice', 'Alice', 'user', 'h', now());"
      "INSERT INTO monitors (name, type, config) VALUES ('m', 'http', '{}');"
      "INSERT INTO incidents (monitor_id, opened_at, first_failure_at, resolved_at)"
      " SELECT id, now(), now(), now() FROM monitors;"
      "INSERT INTO incidents (monitor_id, opened_at, first_failure_at) SELECT id, now(), now() FROM monitors");
  // A statement and the SQLSTATE it must fail with; the state tells which kind of constraint
  // refused it.
  struct Case {
    const char* sql;
    std::string_view state;
  };
  // The first case adds a second open incident for the same monitor. ALICE collides with Alice, so
  // names are compared without case and stay taken after soft deletion. A timeout of 30 exceeds
  // its interval of 20, whereas 5 and 1 are refused despite the shorter timeout.
  const Case cases[] = {
      {"INSERT INTO incidents (monitor_id, opened_at, first_failure_at) SELECT id, now(), now() FROM monitors",
       pg::kUniqueViolation},
      {"INSERT INTO users (username, display_name, role, password_hash) VALUES ('ALICE', 'A', 'user', 'h')",
       pg::kUniqueViolation},
      {"INSERT INTO monitors (name, type, config, interval_s, timeout_s) VALUES ('m', 'http', '{}', 20, 30)",
       pg::kCheckViolation},
      {"INSERT INTO monitors (name, type, config, interval_s, timeout_s) VALUES ('m', 'http', '{}', 5, 1)",
       pg::kCheckViolation},
      {"INSERT INTO users (username, display_name, role, password_hash) VALUES ('zed', 'Z', 'owner', 'h')",
       pg::kCheckViolation},
      {"INSERT INTO bootstrap_token (id, token_hash, expires_at) VALUES (false, '\\x00', now())", pg::kCheckViolation},
      {"INSERT INTO monitors (name, type, config, parent_id) VALUES ('m', 'http', '{}', 424242)",
       pg::kForeignKeyViolation},
  };
  for (const Case& c : cases) {
    auto r = AsApp(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(pg::SqlState(r.error()), c.state) << c.sql << ": " << r.error().Text();
  }
}

TEST_F(SchemaTest, EnsurePartitionsCreatesUtcDaysOnce) {
  // Counts only children whose name ends in a date, which leaves the default partition out. Both
  // %s take the same table name.
  const char* kCount =
      "SELECT count(*) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
      " WHERE i.inhparent = 'public.%s'::regclass AND c.relname ~ '^%s_[0-9]{4}_[0-9]{2}_[0-9]{2}$'";
  auto count = [&](const char* table) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kCount, table, table);
    return Count(buf);
  };
  // A session far from UTC must not shift the day boundaries.
  Sql("SET TIME ZONE 'Pacific/Kiritimati'; SELECT maint.ensure_partitions(0); RESET TIME ZONE");
  // Kiritimati is at UTC+14, so from 10:00 UTC to midnight its local date is already one day ahead
  // of UTC.
  EXPECT_EQ(count("heartbeats"), 16);
  EXPECT_EQ(count("audit_log"), 16);
  // A repeated call, this time as the application role, must succeed and leave the counts
  // unchanged.
  MustAsApp("SELECT maint.ensure_partitions(0)");
  EXPECT_EQ(count("heartbeats"), 16);
  EXPECT_EQ(count("audit_log"), 16);

  // Rows land in the partition named after their UTC day.
  MustAsApp(
      "INSERT INTO heartbeats (monitor_id, ts, ok, raw_ok) VALUES"
      " (1, ((now() AT TIME ZONE 'UTC')::date + 1)::timestamp AT TIME ZONE 'UTC', true, true),"
      " (2, ((now() AT TIME ZONE 'UTC')::date + 2)::timestamp AT TIME ZONE 'UTC' - interval '1 microsecond', true, "
      "true)");
  // The two rows sit on the edges of tomorrow: its first instant and the last microsecond before
  // the following day.
  const std::string tomorrow =
      SqlValue("SELECT 'heartbeats_' || to_char((now() AT TIME ZONE 'UTC')::date + 1, 'YYYY_MM_DD')");
  // tableoid names the partition that holds a row, so DISTINCT shrinks to this single name only if
  // both edges landed there.
  EXPECT_EQ(SqlValue("SELECT string_agg(DISTINCT tableoid::regclass::text, ',') FROM heartbeats"), tomorrow);
}

// On a live database rows of today already sit in the default partitions; the
// call must still create the other days instead of failing every time.
TEST_F(SchemaTest, EnsurePartitionsSkipsDaysHeldByTheDefaultPartition) {
  // Must come before the call: PostgreSQL refuses to create a partition while the default one
  // holds rows belonging to its range.
  MustAsApp(
      "INSERT INTO heartbeats (monitor_id, ts, ok, raw_ok) VALUES (1, now(), true, true);"
      "INSERT INTO audit_log (actor_label, action, outcome) VALUES ('system', 'x', 'success')");
  MustAsApp("SELECT maint.ensure_partitions(2)");
  const std::string today = SqlValue("SELECT to_char((now() AT TIME ZONE 'UTC')::date, 'YYYY_MM_DD')");
  // to_regclass yields NULL for an unknown name instead of an error, and a true boolean reads as
  // "t".
  EXPECT_EQ(SqlValue("SELECT to_regclass('public.heartbeats_" + today + "') IS NULL"), "t");
  // relkind 'r' keeps ordinary tables only, so indexes with similar names don't add to the count.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_class WHERE relname ~ '^heartbeats_[0-9]{4}_' AND relkind = 'r'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_class WHERE relname ~ '^audit_log_[0-9]{4}_' AND relkind = 'r'"), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats"), 1);
}

TEST_F(SchemaTest, DropExpired) {
  // One event on either side of a day, at 25 and 23 hours, and two rollups, one of them three days
  // old.
  Sql("INSERT INTO event_log (type, payload, at) VALUES ('old', '{}', now() - interval '25 hours'),"
      " ('recent', '{}', now() - interval '23 hours');"
      "INSERT INTO rollup_hour (monitor_id, bucket, up_s, down_s, excluded_s, samples, lat_sum, lat_hist) VALUES"
      " (1, now() - interval '3 days', 0, 0, 0, 0, 0, '{}'), (1, now(), 0, 0, 0, 0, 0, '{}')");
  // With all arguments zero the older event still goes, so its limit doesn't come from them, while
  // both rollups stay. A third argument of 1 then removes the three-day-old rollup.
  MustAsApp("SELECT maint.drop_expired(0, 0, 0, 0, 0)");
  EXPECT_EQ(SqlValue("SELECT string_agg(type, ',') FROM event_log"), "recent");
  EXPECT_EQ(Count("SELECT count(*) FROM rollup_hour"), 2);
  MustAsApp("SELECT maint.drop_expired(0, 0, 1, 0, 0)");
  EXPECT_EQ(Count("SELECT count(*) FROM rollup_hour"), 1);
}

TEST_F(SchemaTest, PublicStatusView) {
  // Pending shows the last confirmed state: a is up, b with none is down. Unknown shows down even
  // though f was last up. The disabled c and d, which has no state row, are left out, and g leads
  // through its position 0.
  MustAsApp(
      "INSERT INTO monitors (name, type, config, enabled) VALUES ('a', 'http', '{}', true), ('b', 'http', '{}', true),"
      " ('c', 'http', '{}', false), ('d', 'http', '{}', true), ('e', 'http', '{}', true), ('f', 'http', '{}', true),"
      " ('g', 'http', '{}', true);"
      "INSERT INTO monitor_state (monitor_id, health, last_confirmed)"
      " SELECT id, h, lc FROM monitors JOIN (VALUES ('a', 'pending', 'up'), ('b', 'pending', NULL), ('c', 'up', NULL),"
      " ('e', 'up', NULL), ('f', 'unknown', 'up'), ('g', 'down', NULL)) AS s(n, h, lc) ON s.n = monitors.name;"
      "INSERT INTO public_exposure (monitor_id, public_id, public_label, position)"
      " SELECT id, 'p-' || name, upper(name), CASE name WHEN 'g' THEN 0 ELSE 1 END FROM monitors");
  EXPECT_EQ(SqlValue("SELECT string_agg(public_label || '=' || status, ',') FROM public_status"),
            "G=down,A=up,B=down,E=up,F=down");
}

TEST_F(SchemaTest, ApplicationRoleCannotReachTheVersionTable) {
  auto r = AsApp("SELECT * FROM ostrel_migrations.versions");
  ASSERT_FALSE(r.ok());
  // 42501 is insufficient_privilege, so the refusal is about rights and not about a table that
  // doesn't exist.
  EXPECT_EQ(pg::SqlState(r.error()), "42501");
}

}  // namespace
}  // namespace ostrel::store
