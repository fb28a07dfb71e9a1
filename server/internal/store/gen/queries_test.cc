// Every named statement against a real database, as the application role,
// reading back what it wrote. Grouped by table.
#include "server/internal/store/gen/queries.h"

#include <gtest/gtest.h>

#include "server/internal/store/pg/errors.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::store::gen {
namespace {

using namespace std::chrono_literals;

// The argument is pasted twice, but the streamed copy is evaluated only when the assertion fails,
// so a statement passed directly runs once on success. A failure returns from the current
// function, which limits the macro to functions returning void.
#define ASSERT_OK(r) ASSERT_TRUE((r).ok()) << (r).error().Text()
// The error is held in a local so that a statement passed in runs exactly once, even when its text
// is printed. The do/while makes the macro a single statement, and a failure lets the test go on.
#define EXPECT_NO_ERROR(e)             \
  do {                                 \
    Error err_ = (e);                  \
    EXPECT_FALSE(err_) << err_.Text(); \
  } while (0)

// Database times are microseconds.
Time Micro(Time t) { return Time::FromUnix(t.Unix(), t.Nanos() / 1000 * 1000); }

// Tests here list and count whole tables, so they depend on starting without rows left by another
// test.
class QueriesTest : public testing::DatabaseTest {
 protected:
  // Returns a value, so it cannot use ASSERT_OK. A failed insert is recorded as a test failure and
  // yields a default User, and the caller carries on with that.
  User MakeUser(const std::string& name, const std::string& role) {
    CreateUserParams p;
    p.username = name;
    p.display_name = name;
    p.role = role;
    p.password_hash = "hash-" + name;
    p.prefs = "{}";
    auto u = Q().CreateUser(Ctx(), p);
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? *u : User{};
  }
  // The timeout of 10 stays below the interval of 60, because the schema refuses the reverse (see
  // the end of the Monitors test). A failed insert yields a default Monitor, as in MakeUser.
  Monitor MakeMonitor(const std::string& name, bool enabled = true, OptInt64 parent = std::nullopt) {
    CreateMonitorParams p;
    p.name = name;
    p.type = "http";
    p.config = R"({"url":"https://example.test"})";
    p.parent_id = parent;
    p.enabled = enabled;
    p.interval_s = 60;
    p.timeout_s = 10;
    p.retries = 1;
    p.fail_threshold = 1;
    p.resend_interval_s = 3600;
    auto m = Q().CreateMonitor(Ctx(), p);
    EXPECT_TRUE(m.ok()) << m.error().Text();
    return m.ok() ? *m : Monitor{};
  }
  // SqlValue hands back text, so the query must yield one number; std::stoll throws on text that
  // does not start with one.
  int64_t Count(const std::string& sql) { return std::stoll(SqlValue(sql)); }
};

// ---- users, user_totp, recovery_codes ----

TEST_F(QueriesTest, Users) {
  // A list over an empty table succeeds with no elements. Only the single-row statements report
  // ErrNoRows.
  auto empty = Q().ListUsers(Ctx());
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  CreateUserParams p;
  p.username = "RootUser";
  p.display_name = "The Root";
  p.role = "admin";
  p.password_hash = "$argon2id$x";
  p.must_change_password = true;
  p.totp_required = true;
  // Spelled with the space after the colon that jsonb output has, so the text read back can be
  // compared as it stands.
  p.prefs = R"({"theme": "dark"})";
  auto root = Q().CreateUser(Ctx(), p);
  ASSERT_OK(root);
  EXPECT_GT(root->id, 0);
  EXPECT_EQ(root->username, "RootUser");
  // No parameter supplies this column; the folded name is derived on the database side from
  // "RootUser".
  EXPECT_EQ(root->username_ci, "rootuser");
  EXPECT_EQ(root->display_name, "The Root");
  EXPECT_EQ(root->role, "admin");
  EXPECT_EQ(root->password_hash, "$argon2id$x");
  EXPECT_TRUE(root->must_change_password);
  EXPECT_TRUE(root->totp_required);
  EXPECT_EQ(root->prefs, R"({"theme": "dark"})");
  EXPECT_FALSE(root->disabled_at.has_value());
  ASSERT_TRUE(root->created_at.has_value() && root->updated_at.has_value());

  auto by_id = Q().GetUserByID(Ctx(), root->id);
  ASSERT_OK(by_id);
  EXPECT_EQ(by_id->username, "RootUser");
  EXPECT_EQ(by_id->created_at, root->created_at);
  // This matches neither the stored spelling nor the folded one, so the lookup has to fold its
  // argument too.
  auto by_name = Q().GetUserByUsernameCI(Ctx(), "ROOTUSER");
  ASSERT_OK(by_name);
  EXPECT_EQ(by_name->id, root->id);

  User bob = MakeUser("bob", "user");
  // Bob is a plain user at this point, so only root counts.
  auto admins = Q().CountActiveAdmins(Ctx());
  ASSERT_OK(admins);
  EXPECT_EQ(*admins, 1);

  // The nanoseconds go beyond what the database keeps: 123456789 comes back as 123456000, which is
  // why the comparison below goes through Micro.
  const Time disabled = Time::FromUnix(1767225600, 123456789);
  auto updated = Q().UpdateUser(Ctx(), {bob.id, "Robert", "admin", disabled, true});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->display_name, "Robert");
  EXPECT_EQ(updated->role, "admin");
  EXPECT_EQ(updated->disabled_at, Micro(disabled));
  EXPECT_TRUE(updated->totp_required);
  // The statement stamps updated_at itself, and the time must be strictly later than the one set
  // at creation.
  EXPECT_GT(*updated->updated_at, *bob.updated_at);
  EXPECT_EQ(*Q().CountActiveAdmins(Ctx()), 1);  // disabled admins do not count

  auto pw = Q().UpdateUserPassword(Ctx(), {bob.id, "new-hash", true});
  ASSERT_OK(pw);
  EXPECT_EQ(pw->password_hash, "new-hash");
  EXPECT_TRUE(pw->must_change_password);

  auto listed = Q().ListUsers(Ctx());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, root->id);
  EXPECT_EQ((*listed)[1].id, bob.id);

  EXPECT_NO_ERROR(Q().SoftDeleteUser(Ctx(), bob.id));
  // Read with plain SQL because the row is still there after a soft delete, while the named
  // statements no longer see it.
  const std::string first_stamp = SqlValue("SELECT deleted_at FROM users WHERE username = 'bob'");
  EXPECT_NO_ERROR(Q().SoftDeleteUser(Ctx(), bob.id));  // stamped again
  EXPECT_NE(SqlValue("SELECT deleted_at FROM users WHERE username = 'bob'"), first_stamp);
  // A soft-deleted user is gone for reads and updates alike: the updates match no row and report
  // that as ErrNoRows instead of quietly succeeding.
  EXPECT_TRUE(Q().GetUserByID(Ctx(), bob.id).error().Is(pg::ErrNoRows()));
  EXPECT_TRUE(Q().GetUserByUsernameCI(Ctx(), "BOB").error().Is(pg::ErrNoRows()));
  EXPECT_TRUE(Q().UpdateUser(Ctx(), {bob.id, "x", "user", std::nullopt, false}).error().Is(pg::ErrNoRows()));
  EXPECT_TRUE(Q().UpdateUserPassword(Ctx(), {bob.id, "h", false}).error().Is(pg::ErrNoRows()));
  EXPECT_EQ(Q().ListUsers(Ctx())->size(), 1u);

  // The schema refuses to lose the last active administrator.
  auto last = Q().UpdateUser(Ctx(), {root->id, "Root", "user", std::nullopt, false});
  // Bob is deleted by now, so root is the one active admin left and the change to "user" must
  // fail.
  ASSERT_FALSE(last.ok());
  // This is the state of a RAISE EXCEPTION inside the database, not of a declared constraint, so
  // callers have to tell it apart from check and key violations.
  EXPECT_EQ(pg::SqlState(last.error()), pg::kRaiseException);
  // The refused update leaves nothing behind.
  EXPECT_EQ(Q().GetUserByID(Ctx(), root->id)->role, "admin");
}

TEST_F(QueriesTest, UserTotpAndRecoveryCodes) {
  User a = MakeUser("alice", "admin");
  User b = MakeUser("bruno", "user");
  // Rows are planted with plain SQL so that the stored step and the confirmation time are known
  // exactly. Alice gets two recovery codes and Bruno one, which later shows that deletion stays
  // within one user.
  Sql("INSERT INTO user_totp (user_id, secret_ct, confirmed_at, last_step) VALUES (" + std::to_string(a.id) +
      ", 'v1.k1.n.c', '2026-01-02 03:04:05+00', 100);"
      "INSERT INTO recovery_codes (user_id, code_hash) VALUES (" +
      std::to_string(a.id) + ", '\\x01'), (" + std::to_string(a.id) + ", '\\x02'), (" + std::to_string(b.id) +
      ", '\\x03')");

  auto totp = Q().GetUserTotp(Ctx(), a.id);
  ASSERT_OK(totp);
  EXPECT_EQ(totp->user_id, a.id);
  EXPECT_EQ(totp->secret_ct, "v1.k1.n.c");
  // 1767323045 is 2026-01-02 03:04:05 UTC, the literal inserted above.
  EXPECT_EQ(totp->confirmed_at, Time::FromUnix(1767323045));
  EXPECT_EQ(totp->last_step, 100);
  EXPECT_TRUE(Q().GetUserTotp(Ctx(), b.id).error().Is(pg::ErrNoRows()));

  // A step is accepted once: not again, and never an earlier one.
  for (int64_t step : {100, 99}) {
    // The stored step is 100, so both 100 and 99 fail the condition. The update then matches no
    // row, and the caller sees ErrNoRows as the sign of a replayed code.
    EXPECT_TRUE(Q().UpdateUserTotpLastStep(Ctx(), {a.id, step}).error().Is(pg::ErrNoRows())) << step;
  }
  // 101 is the first step above the stored 100, so it is accepted and becomes the new floor.
  auto stored = Q().UpdateUserTotpLastStep(Ctx(), {a.id, 101});
  ASSERT_OK(stored);
  EXPECT_EQ(stored->last_step, 101);
  EXPECT_EQ(Q().GetUserTotp(Ctx(), a.id)->last_step, 101);

  EXPECT_NO_ERROR(Q().DeleteUserTotp(Ctx(), a.id));
  EXPECT_TRUE(Q().GetUserTotp(Ctx(), a.id).error().Is(pg::ErrNoRows()));
  EXPECT_NO_ERROR(Q().DeleteUserRecoveryCodes(Ctx(), a.id));
  // Alice's two codes are gone, while Bruno's single code must survive.
  EXPECT_EQ(Count("SELECT count(*) FROM recovery_codes WHERE user_id = " + std::to_string(a.id)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM recovery_codes WHERE user_id = " + std::to_string(b.id)), 1);
}

// ---- sessions ----

TEST_F(QueriesTest, Sessions) {
  User u = MakeUser("carol", "admin");
  // The length is given because the bytes start with a NUL, where a plain C string would end. The
  // 0xff byte is not valid UTF-8 either, so the id has to travel as raw bytes and not as text.
  const std::string id("\x00\xff\x10sess", 7);
  const Time expires = Time::Now().AddSeconds(3600);
  auto s = Q().CreateSession(Ctx(), {id, u.id, std::string("\x00csrf", 5), expires, "agent/1.0", "::1", "pre2fa"});
  ASSERT_OK(s);
  EXPECT_EQ(s->id, id);
  EXPECT_EQ(s->user_id, u.id);
  EXPECT_EQ(s->csrf_secret, std::string("\x00csrf", 5));
  // The clock may carry nanoseconds, so the expected value is cut to microseconds first.
  EXPECT_EQ(s->expires_at, Micro(expires));
  EXPECT_EQ(s->user_agent, "agent/1.0");
  EXPECT_EQ(s->ip, "::1");
  EXPECT_EQ(s->auth_stage, "pre2fa");
  ASSERT_TRUE(s->created_at.has_value());
  // The parameters carry neither time. Both are set by the same insert and must be the same
  // instant.
  EXPECT_EQ(s->created_at, s->last_seen_at);

  auto got = Q().GetSession(Ctx(), id);
  ASSERT_OK(got);
  EXPECT_EQ(got->csrf_secret, s->csrf_secret);
  EXPECT_EQ(got->ip, "::1");

  // Absent address and agent must come back as no value, not as empty strings.
  auto no_ip = Q().CreateSession(Ctx(), {"second", u.id, "c", expires, std::nullopt, std::nullopt, "full"});
  ASSERT_OK(no_ip);
  EXPECT_FALSE(no_ip->ip.has_value());
  EXPECT_FALSE(no_ip->user_agent.has_value());

  // Inserting a session that is already past its expiry is allowed; it is the reads that filter it
  // out.
  auto expired = Q().CreateSession(Ctx(), {"expired", u.id, "c", Time::Now().AddSeconds(-1), {}, {}, "full"});
  ASSERT_OK(expired);
  EXPECT_TRUE(Q().GetSession(Ctx(), "expired").error().Is(pg::ErrNoRows()));

  auto listed = Q().ListUserSessions(Ctx(), u.id);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);         // the expired one is left out
  EXPECT_EQ((*listed)[0].id, "second");  // newest first
  EXPECT_EQ((*listed)[1].id, id);

  // Moves every session back an hour, so that the one touched next is clearly later than the
  // untouched one.
  Sql("UPDATE sessions SET last_seen_at = now() - interval '1 hour'");
  EXPECT_NO_ERROR(Q().UpdateSessionLastSeen(Ctx(), id));
  EXPECT_GT(*Q().GetSession(Ctx(), id)->last_seen_at, *Q().GetSession(Ctx(), "second")->last_seen_at);

  // Deleting one session leaves "second" and "expired" for the next statement. The final count of
  // zero shows that deleting by user also takes expired rows, which the list would not show.
  EXPECT_NO_ERROR(Q().DeleteSession(Ctx(), id));
  EXPECT_TRUE(Q().GetSession(Ctx(), id).error().Is(pg::ErrNoRows()));
  EXPECT_NO_ERROR(Q().DeleteUserSessions(Ctx(), u.id));
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
}

TEST_F(QueriesTest, EvictOldestUserSessionsKeepsTheNewest) {
  // The second user owns one session that must survive the eviction.
  User u = MakeUser("dave", "admin");
  User other = MakeUser("erin", "user");
  // Twelve sessions, s01 the oldest; s02 has expired and still counts.
  Sql("INSERT INTO sessions (id, user_id, csrf_secret, created_at, expires_at)"
      " SELECT convert_to('s' || lpad(n::text, 2, '0'), 'UTF8'), " +
      std::to_string(u.id) +
      ", '\\x00', now() - make_interval(mins => 100 - n),"
      " CASE WHEN n = 2 THEN now() - interval '1 minute' ELSE now() + interval '1 day' END"
      " FROM generate_series(1, 12) AS n;"
      "INSERT INTO sessions (id, user_id, csrf_secret, expires_at) VALUES ('other', " +
      std::to_string(other.id) + ", '\\x00', now() + interval '1 day')");
  // The second parameter is how many sessions to keep. With 12 sessions and 9 to keep, the three
  // oldest go: s01 (99 minutes old), s02 and s03. If expired sessions were skipped, s02 would
  // still be in the list below.
  EXPECT_NO_ERROR(Q().EvictOldestUserSessions(Ctx(), {u.id, 9}));
  // Ids are bytes, so they are turned back into text. The zero padding makes the order by id the
  // same as the order by age.
  EXPECT_EQ(SqlValue("SELECT string_agg(convert_from(id, 'UTF8'), ',' ORDER BY id) FROM sessions WHERE user_id = " +
                     std::to_string(u.id)),
            "s04,s05,s06,s07,s08,s09,s10,s11,s12");
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE user_id = " + std::to_string(other.id)), 1);
}

// ---- auth_tokens ----

TEST_F(QueriesTest, AuthTokens) {
  User u = MakeUser("frank", "admin");
  const pg::Uuid family = *pg::ParseUuid("0b7c4a1e-2d3f-4a5b-8c9d-0e1f2a3b4c5d");
  const pg::Uuid other_family = *pg::ParseUuid("ffffffff-0000-4000-8000-000000000001");
  const Time expires = Time::Now().AddSeconds(900);
  // Designated initialisers keep the several string fields from being swapped by accident. All
  // tokens belong to the one user, which the revocation by user at the end relies on.
  const auto create = [&](std::string id, std::string lookup_id, std::string kind, const pg::Uuid& family_id,
                          OptText device_name, Time expires_at) {
    return Q().CreateAuthToken(Ctx(), {.id = id,
                                       .lookup_id = lookup_id,
                                       .kind = kind,
                                       .family_id = family_id,
                                       .user_id = u.id,
                                       .device_name = device_name,
                                       .expires_at = expires_at});
  };
  // The id holds a NUL as its second byte, so its length of 6 is given explicitly.
  auto t = create(std::string("\x01\x00hash", 6), "lk1", "refresh", family, "laptop", expires);
  ASSERT_OK(t);
  EXPECT_EQ(t->id, std::string("\x01\x00hash", 6));
  EXPECT_EQ(t->lookup_id, "lk1");
  EXPECT_EQ(t->kind, "refresh");
  EXPECT_EQ(t->family_id, family);
  EXPECT_EQ(t->device_name, "laptop");
  EXPECT_EQ(t->expires_at, Micro(expires));
  EXPECT_TRUE(t->issued_at.has_value());
  EXPECT_FALSE(t->used_at.has_value() || t->revoked_at.has_value());

  // These three set up the later steps: lk2 shares the family with lk1, lk3 is in another family,
  // and lk4 is in the first family but one second past its expiry.
  ASSERT_OK(create("id2", "lk2", "access", family, std::nullopt, expires));
  ASSERT_OK(create("id3", "lk3", "refresh", other_family, std::nullopt, expires));
  ASSERT_OK(create("id4", "lk4", "refresh", family, std::nullopt, Time::Now().AddSeconds(-1)));

  auto got = Q().GetAuthTokenByLookupID(Ctx(), "lk1");
  ASSERT_OK(got);
  EXPECT_EQ(got->family_id, family);
  EXPECT_TRUE(Q().GetAuthTokenByLookupID(Ctx(), "lk4").error().Is(pg::ErrNoRows()));  // expired

  // Used tokens are still found, so reuse can be detected.
  EXPECT_NO_ERROR(Q().MarkAuthTokenUsed(Ctx(), "id2"));
  EXPECT_TRUE(Q().GetAuthTokenByLookupID(Ctx(), "lk2")->used_at.has_value());

  // Check and mark are one statement, so of several callers presenting the same token only one
  // gets the row back. The others get ErrNoRows, as the second call shows.
  auto claimed = Q().MarkAuthTokenUsedIfUnused(Ctx(), t->id);
  ASSERT_OK(claimed);
  EXPECT_TRUE(claimed->used_at.has_value());
  EXPECT_TRUE(Q().MarkAuthTokenUsedIfUnused(Ctx(), t->id).error().Is(pg::ErrNoRows()));

  // Revocation by family reaches lk1 but not lk3, although both belong to the same user.
  EXPECT_NO_ERROR(Q().RevokeTokenFamily(Ctx(), family));
  // Revoked tokens are still returned by the lookup, so callers must look at revoked_at
  // themselves; only expiry hides a row.
  EXPECT_TRUE(Q().GetAuthTokenByLookupID(Ctx(), "lk1")->revoked_at.has_value());
  EXPECT_FALSE(Q().GetAuthTokenByLookupID(Ctx(), "lk3")->revoked_at.has_value());

  const std::string before = SqlValue("SELECT revoked_at FROM auth_tokens WHERE lookup_id = 'lk1'");
  EXPECT_NO_ERROR(Q().RevokeUserTokens(Ctx(), u.id));
  // The count covers the whole table, so it includes lk3 from the other family, the access token
  // lk2 and the expired lk4.
  EXPECT_EQ(Count("SELECT count(*) FROM auth_tokens WHERE revoked_at IS NULL"), 0);
  EXPECT_NE(SqlValue("SELECT revoked_at FROM auth_tokens WHERE lookup_id = 'lk1'"), before);  // stamped again
}

// ---- api_keys and bootstrap_token ----

TEST_F(QueriesTest, ApiKeys) {
  User u = MakeUser("gina", "admin");
  const std::string uid = std::to_string(u.id);
  // One key for each case the lookup tells apart: no expiry, expiry ahead, expiry passed, and
  // revoked without an expiry.
  Sql("INSERT INTO api_keys (lookup_id, secret_hash, user_id, name, scopes, expires_at, revoked_at) VALUES"
      " ('live', '\\x00ff', " +
      uid +
      ", 'ci', ARRAY['monitor:read', 'a,b', 'say \"hi\"', 'NULL'], NULL, NULL),"
      " ('later', '\\x01', " +
      uid +
      ", 'k', '{}', now() + interval '1 day', NULL),"
      " ('old', '\\x01', " +
      uid +
      ", 'k', '{}', now() - interval '1 second', NULL),"
      " ('revoked', '\\x01', " +
      uid + ", 'k', '{}', NULL, now())");
  auto k = Q().GetAPIKeyByLookupID(Ctx(), "live");
  ASSERT_OK(k);
  EXPECT_EQ(k->secret_hash, std::string("\x00\xff", 2));
  EXPECT_EQ(k->user_id, u.id);
  EXPECT_EQ(k->name, "ci");
  // A comma, double quotes and the word NULL are the values PostgreSQL has to quote in the text
  // form of an array. Splitting on commas or taking NULL literally would break this list.
  EXPECT_EQ(k->scopes, (std::vector<std::string>{"monitor:read", "a,b", "say \"hi\"", "NULL"}));
  EXPECT_FALSE(k->expires_at.has_value() || k->last_used_at.has_value() || k->last_used_ip.has_value());
  // A key without an expiry and one with an expiry still ahead are both found; the expired and the
  // revoked one look as if they did not exist.
  EXPECT_TRUE(Q().GetAPIKeyByLookupID(Ctx(), "later").ok());
  EXPECT_TRUE(Q().GetAPIKeyByLookupID(Ctx(), "old").error().Is(pg::ErrNoRows()));
  EXPECT_TRUE(Q().GetAPIKeyByLookupID(Ctx(), "revoked").error().Is(pg::ErrNoRows()));

  EXPECT_NO_ERROR(Q().UpdateAPIKeyLastUsed(Ctx(), {k->id, "203.0.113.9"}));
  auto used = Q().GetAPIKeyByLookupID(Ctx(), "live");
  ASSERT_OK(used);
  EXPECT_EQ(used->last_used_ip, "203.0.113.9");
  EXPECT_TRUE(used->last_used_at.has_value());
  // A missing address overwrites the earlier one instead of keeping it, so the column describes
  // the latest use.
  EXPECT_NO_ERROR(Q().UpdateAPIKeyLastUsed(Ctx(), {k->id, std::nullopt}));
  EXPECT_FALSE(Q().GetAPIKeyByLookupID(Ctx(), "live")->last_used_ip.has_value());
}

TEST_F(QueriesTest, BootstrapToken) {
  EXPECT_TRUE(Q().GetBootstrapToken(Ctx()).error().Is(pg::ErrNoRows()));
  Sql("INSERT INTO bootstrap_token (token_hash, expires_at) VALUES ('\\xabcd', now() + interval '1 hour')");
  auto t = Q().GetBootstrapToken(Ctx());
  ASSERT_OK(t);
  // The id is a boolean, not a number. It reads as true for the row.
  EXPECT_TRUE(t->id);
  EXPECT_EQ(t->token_hash, "\xab\xcd");
  // The row stays in the table but is no longer returned once expired, so an expired token and a
  // missing one look the same to the caller.
  Sql("UPDATE bootstrap_token SET expires_at = now() - interval '1 second'");
  EXPECT_TRUE(Q().GetBootstrapToken(Ctx()).error().Is(pg::ErrNoRows()));
  EXPECT_NO_ERROR(Q().DeleteBootstrapToken(Ctx()));
  EXPECT_EQ(Count("SELECT count(*) FROM bootstrap_token"), 0);

  // Setting it twice keeps one row, the second one.
  const Time later = Time::Now().Add(std::chrono::hours(1));
  ASSERT_OK(Q().SetBootstrapToken(Ctx(), {"\x01", later}));
  // The second call must replace the hash in place; an insert that added a row or kept the old
  // hash would fail the checks below.
  auto second = Q().SetBootstrapToken(Ctx(), {"\x02\x03", later});
  ASSERT_OK(second);
  EXPECT_EQ(second->token_hash, "\x02\x03");
  EXPECT_EQ(Count("SELECT count(*) FROM bootstrap_token"), 1);
  EXPECT_EQ(Q().GetBootstrapToken(Ctx())->token_hash, "\x02\x03");
}

// ---- monitors, monitor_state, heartbeats ----

TEST_F(QueriesTest, Monitors) {
  User u = MakeUser("hank", "admin");
  // Fields are set to values other than those of a bare record, so that a column bound to the
  // wrong parameter or left out shows up in the comparison.
  CreateMonitorParams p;
  p.name = "router";
  p.type = "mikrotik";
  p.config = R"({"host": "192.0.2.1", "port": 8728})";
  p.secrets_ct = "v1.k1.nonce.ct";
  p.enabled = true;
  p.interval_s = 30;
  p.timeout_s = 5;
  p.retries = 3;
  p.fail_threshold = 2;
  p.resend_interval_s = 600;
  p.upside_down = true;
  p.tls_verify_disabled = true;
  // Starts with a NUL byte, hence the explicit length.
  p.push_token_hash = std::string("\x00\x01", 2);
  p.created_by = u.id;
  auto m = Q().CreateMonitor(Ctx(), p);
  ASSERT_OK(m);
  EXPECT_GT(m->id, 0);
  EXPECT_EQ(m->name, "router");
  EXPECT_EQ(m->type, "mikrotik");
  EXPECT_EQ(m->config, R"({"host": "192.0.2.1", "port": 8728})");
  EXPECT_EQ(m->secrets_ct, "v1.k1.nonce.ct");
  EXPECT_FALSE(m->parent_id.has_value());
  EXPECT_TRUE(m->enabled);
  EXPECT_EQ(m->interval_s, 30);
  EXPECT_EQ(m->timeout_s, 5);
  EXPECT_EQ(m->retries, 3);
  EXPECT_EQ(m->fail_threshold, 2);
  EXPECT_EQ(m->resend_interval_s, 600);
  EXPECT_TRUE(m->upside_down);
  EXPECT_TRUE(m->tls_verify_disabled);
  EXPECT_EQ(m->push_token_hash, std::string("\x00\x01", 2));
  EXPECT_EQ(m->created_by, u.id);
  EXPECT_TRUE(m->created_at.has_value() && m->updated_at.has_value());

  auto got = Q().GetMonitorByID(Ctx(), m->id);
  ASSERT_OK(got);
  EXPECT_EQ(got->secrets_ct, m->secrets_ct);
  // An id well above those created here, so no monitor has it.
  EXPECT_TRUE(Q().GetMonitorByID(Ctx(), m->id + 1000).error().Is(pg::ErrNoRows()));

  Monitor off = MakeMonitor("off", false);
  Monitor child = MakeMonitor("child", true, m->id);
  EXPECT_EQ(child.parent_id, m->id);
  // The hash is a plain string in the record, so an unset one reads as empty and there is no
  // separate null to test for.
  EXPECT_TRUE(child.push_token_hash.empty());

  // Both lists come back in id order, which here is the order of creation. The disabled monitor
  // appears in this one only.
  auto all = Q().ListMonitors(Ctx());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, m->id);
  EXPECT_EQ((*all)[1].id, off.id);
  EXPECT_EQ((*all)[2].id, child.id);
  auto enabled = Q().ListEnabledMonitors(Ctx());
  ASSERT_OK(enabled);
  ASSERT_EQ(enabled->size(), 2u);
  EXPECT_EQ((*enabled)[0].id, m->id);
  EXPECT_EQ((*enabled)[1].id, child.id);

  // A timeout of 30 is longer than the interval of 20, and the schema rejects that with a check
  // constraint. The earlier insert had 5 and 30 and passed.
  p.interval_s = 20;
  p.timeout_s = 30;
  auto refused = Q().CreateMonitor(Ctx(), p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(pg::SqlState(refused.error()), pg::kCheckViolation);
}

TEST_F(QueriesTest, MonitorVersionsChangeWithEveryWrite) {
  // The digest alone must be the one read with the rows, and move with
  // every change between two reads.
  std::vector<MonitorVersionsDigest> seen;
  // Each call reads the list and then the digest alone, requires them to agree, and records the
  // digest in seen. It also requires a difference from the previous call, so something must be
  // written between two calls or the test fails.
  auto versions = [&] {
    auto v = Q().ListMonitorVersions(Ctx());
    EXPECT_TRUE(v.ok());
    auto digest = Q().GetMonitorVersionsDigest(Ctx());
    EXPECT_TRUE(digest.ok());
    // Leaves before either result is dereferenced; the failed expectations above have already been
    // recorded.
    if (!v.ok() || !digest.ok()) return std::vector<MonitorVersion>{};
    EXPECT_EQ(v->digest, *digest);
    EXPECT_EQ(v->digest.rows, static_cast<int64_t>(v->rows.size()));
    // The first call has nothing to compare with.
    if (!seen.empty()) {
      EXPECT_NE(v->digest, seen.back()) << seen.size();
    }
    seen.push_back(v->digest);
    return v->rows;
  };
  EXPECT_TRUE(versions().empty());
  Monitor a = MakeMonitor("a");
  Monitor b = MakeMonitor("b");
  auto before = versions();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].id, a.id);
  EXPECT_EQ(before[1].id, b.id);

  // A write that leaves updated_at alone, as another tool might make.
  Sql("UPDATE monitors SET name = 'a2' WHERE id = " + std::to_string(a.id));
  EXPECT_NO_ERROR(Q().UpdateMonitorSecrets(Ctx(), b.id, "sealed"));
  auto after = versions();
  ASSERT_EQ(after.size(), 2u);
  // The name changed without a new updated_at, so the version cannot rest on that column alone.
  EXPECT_NE(after[0].version, before[0].version);
  EXPECT_NE(after[1].version, before[1].version);
  // No check has been stored yet, so there is no state row. The list still includes the monitor,
  // with an empty health and no check time.
  EXPECT_EQ(after[0].health, "");
  EXPECT_FALSE(after[0].last_check_at);

  // A check writes the state, not the monitor's row: its version stays, and
  // the state comes with it.
  const Time checked = Time::FromUnix(1700000000, 5000);
  ASSERT_OK(Q().UpsertMonitorState(
      Ctx(), MonitorState{.monitor_id = b.id, .health = "down", .since = checked, .last_check_at = checked}));
  auto checked_list = versions();
  ASSERT_EQ(checked_list.size(), 2u);
  EXPECT_EQ(checked_list[1].version, after[1].version);
  EXPECT_EQ(checked_list[1].health, "down");
  // The 5000 nanoseconds are 5 whole microseconds, so the time survives storage without rounding.
  EXPECT_EQ(checked_list[1].last_check_at, checked);
  EXPECT_EQ(checked_list[0].health, "");

  // Each field on its own moves the digest; the monitor's row stays. The
  // state digest moves with all but the last check time, which every check
  // writes.
  auto state_moved = [&] { return seen[seen.size() - 1].state_hash != seen[seen.size() - 2].state_hash; };
  // Compares the last two recorded digests, so it speaks about the most recent versions() call.
  // Here that is the first state row appearing.
  EXPECT_TRUE(state_moved());
  const std::string state = " WHERE monitor_id = " + std::to_string(b.id);
  // One microsecond is the smallest step the column can hold, so even that must move the full
  // digest, which versions() checks, while the state hash stays put.
  Sql("UPDATE monitor_state SET last_check_at = last_check_at + interval '1 microsecond'" + state);
  EXPECT_EQ(versions()[1].version, after[1].version);
  EXPECT_FALSE(state_moved());
  Sql("UPDATE monitor_state SET health = 'up'" + state);
  EXPECT_EQ(versions()[1].health, "up");
  EXPECT_TRUE(state_moved());
  // Down and up again within one list's life: the health reads as before,
  // but not the time it began.
  Sql("UPDATE monitor_state SET since = since + interval '1 second'" + state);
  // Called for its side effect: it records the new digest for state_moved() and checks that it
  // differs from the last.
  versions();
  EXPECT_TRUE(state_moved());
  // A rename touches no state row, yet the state hash must follow it too.
  Sql("UPDATE monitors SET name = 'b2' WHERE id = " + std::to_string(b.id));
  versions();
  EXPECT_TRUE(state_moved());
  // Without its state row the monitor stays in the list, and its health falls back to the empty
  // string.
  Sql("DELETE FROM monitor_state" + state);
  EXPECT_EQ(versions()[1].health, "");
  EXPECT_TRUE(state_moved());
  // Monitor "a" never had a state row, so the state hash has to cover the set of monitors and not
  // just their states.
  Sql("DELETE FROM monitors WHERE id = " + std::to_string(a.id));
  EXPECT_EQ(versions().size(), 1u);
  EXPECT_TRUE(state_moved());
}

TEST_F(QueriesTest, DeleteMonitorCascadesAndKeepsHeartbeats) {
  Monitor parent = MakeMonitor("parent");
  Monitor child = MakeMonitor("child", true, parent.id);
  const std::string id = std::to_string(parent.id);
  // Gives the parent one row in each dependent table, so that the deletion below has a state, an
  // incident, an event and a heartbeat to deal with.
  ASSERT_OK(Q().UpsertMonitorState(Ctx(), MonitorState{parent.id, "down", "up", 3, {}, Time::Now(), {}, {}, {}}));
  auto inc = Q().CreateIncident(Ctx(), {parent.id, Time::Now(), Time::Now(), std::nullopt, std::nullopt});
  ASSERT_OK(inc);
  ASSERT_OK(Q().CreateIncidentEvent(Ctx(), {inc->id, Time::Now(), "opened", std::nullopt, "down"}));
  EXPECT_NO_ERROR(Q().InsertHeartbeat(Ctx(), {parent.id, Time::Now(), false, false, 12, false, "refused"}));

  // The child still points at the parent, so the delete fails as a whole and the parent stays.
  // Children are never removed along with it.
  auto blocked = Q().DeleteMonitor(Ctx(), parent.id);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(pg::SqlState(blocked), pg::kForeignKeyViolation);
  EXPECT_TRUE(Q().GetMonitorByID(Ctx(), parent.id).ok());

  // The child has to go first; after that the same delete of the parent succeeds.
  EXPECT_NO_ERROR(Q().DeleteMonitor(Ctx(), child.id));
  EXPECT_NO_ERROR(Q().DeleteMonitor(Ctx(), parent.id));
  EXPECT_TRUE(Q().GetMonitorByID(Ctx(), parent.id).error().Is(pg::ErrNoRows()));
  EXPECT_TRUE(Q().GetMonitorState(Ctx(), parent.id).error().Is(pg::ErrNoRows()));
  // The incident goes with its monitor, and the event goes with its incident.
  EXPECT_EQ(Count("SELECT count(*) FROM incidents"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM incident_events"), 0);
  // Heartbeats are history and outlive the monitor, so readers of that table may meet ids that no
  // longer exist.
  EXPECT_EQ(Count("SELECT count(*) FROM heartbeats WHERE monitor_id = " + id), 1);
}

TEST_F(QueriesTest, MonitorState) {
  Monitor m = MakeMonitor("state");
  EXPECT_TRUE(Q().GetMonitorState(Ctx(), m.id).error().Is(pg::ErrNoRows()));
  // The nanosecond parts are whole microseconds, so these times compare equal after storage
  // without Micro.
  const Time t1 = Time::FromUnix(1767225600, 1000), t2 = Time::FromUnix(1767225660, 2000);
  // No incident 77 exists; the upsert stores the number without checking it against the incidents
  // table.
  MonitorState first{m.id, "pending", "up", 1, t1, t1, t1, t2, 77};
  auto a = Q().UpsertMonitorState(Ctx(), first);
  ASSERT_OK(a);
  EXPECT_EQ(a->health, "pending");
  EXPECT_EQ(a->open_incident_id, 77);
  // Clears the optional fields the first write had set. The upsert must write nulls over old
  // values, because keeping them would leave a recovered monitor with its old failure time and
  // open incident.
  MonitorState second{m.id, "up", std::nullopt, 0, std::nullopt, t2, t2, std::nullopt, std::nullopt};
  auto b = Q().UpsertMonitorState(Ctx(), second);
  ASSERT_OK(b);
  auto got = Q().GetMonitorState(Ctx(), m.id);
  ASSERT_OK(got);
  EXPECT_EQ(got->monitor_id, m.id);
  EXPECT_EQ(got->health, "up");
  EXPECT_FALSE(got->last_confirmed.has_value());
  EXPECT_EQ(got->consecutive_failures, 0);
  EXPECT_FALSE(got->first_failure_at.has_value());
  EXPECT_EQ(got->since, t2);
  EXPECT_EQ(got->last_check_at, t2);
  EXPECT_FALSE(got->next_check_at.has_value());
  EXPECT_FALSE(got->open_incident_id.has_value());
  // The second upsert replaced the row for the same monitor instead of adding one.
  EXPECT_EQ(Count("SELECT count(*) FROM monitor_state"), 1);

  // Listed by monitor id; a monitor never checked has no entry.
  Monitor later = MakeMonitor("later");
  MakeMonitor("never checked");
  ASSERT_OK(Q().UpsertMonitorState(Ctx(), {later.id, "down", std::nullopt, 3, t1, t1, t2, std::nullopt, 9}));
  auto all = Q().ListMonitorStates(Ctx());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].monitor_id, m.id);
  EXPECT_EQ((*all)[0].health, "up");
  EXPECT_EQ((*all)[1].monitor_id, later.id);
  EXPECT_EQ((*all)[1].health, "down");
  EXPECT_EQ((*all)[1].last_check_at, t2);
}

TEST_F(QueriesTest, Heartbeats) {
  // A quarter of a second, which PostgreSQL prints as .25 in the text compared below.
  const Time ts = Time::FromUnix(1767225600, 250000000);
  // No monitor 5 exists in this test, so the insert does not depend on a row in monitors.
  EXPECT_NO_ERROR(Q().InsertHeartbeat(Ctx(), {5, ts, true, false, 42, true, "connection refused"}));
  EXPECT_NO_ERROR(Q().InsertHeartbeat(Ctx(), {5, ts.AddSeconds(60), false, false, std::nullopt, false, std::nullopt}));
  // concat_ws skips nulls, so the second row has five fields and not seven: its duration and its
  // diagnostic are absent. The +00 in the expected text needs a session running in UTC.
  EXPECT_EQ(SqlValue("SELECT string_agg(concat_ws('|', monitor_id, ts, ok, raw_ok, duration_ms, maintenance, diag),"
                     " ';' ORDER BY ts) FROM heartbeats"),
            "5|2026-01-01 00:00:00.25+00|t|f|42|t|connection refused;5|2026-01-01 00:01:00.25+00|f|f|f");
  // The same monitor and time as the first row. The other fields differ, so those two alone decide
  // what counts as a duplicate.
  auto dup = Q().InsertHeartbeat(Ctx(), {5, ts, true, true, 1, false, {}});
  EXPECT_EQ(pg::SqlState(dup), pg::kUniqueViolation);
  // Uses monitor 6 so that the unique key cannot be what refuses it; the 513 characters of
  // diagnostic text are.
  auto long_diag = Q().InsertHeartbeat(Ctx(), {6, ts, true, true, 1, false, std::string(513, 'x')});
  EXPECT_EQ(pg::SqlState(long_diag), pg::kCheckViolation);
}

// ---- incidents, incident_events ----

TEST_F(QueriesTest, Incidents) {
  Monitor m = MakeMonitor("inc");
  User u = MakeUser("ivan", "admin");
  // The first failure lies 60 seconds before the opening, so swapped columns would be noticed.
  const Time opened = Time::FromUnix(1767225600), failed = Time::FromUnix(1767225540);
  auto inc = Q().CreateIncident(Ctx(), {m.id, opened, failed, std::nullopt, opened});
  ASSERT_OK(inc);
  EXPECT_EQ(inc->monitor_id, m.id);
  EXPECT_EQ(inc->opened_at, opened);
  EXPECT_EQ(inc->first_failure_at, failed);
  EXPECT_FALSE(inc->resolved_at.has_value());
  EXPECT_EQ(inc->last_notified_at, opened);

  auto ev = Q().CreateIncidentEvent(Ctx(), {inc->id, opened, "acknowledged", u.id, "looking"});
  ASSERT_OK(ev);
  EXPECT_EQ(ev->incident_id, inc->id);
  EXPECT_EQ(ev->at, opened);
  EXPECT_EQ(ev->kind, "acknowledged");
  EXPECT_EQ(ev->actor_user_id, u.id);
  EXPECT_EQ(ev->detail, "looking");

  const Time resolved = opened.AddSeconds(300);
  auto r = Q().ResolveIncident(Ctx(), {inc->id, resolved});
  ASSERT_OK(r);
  EXPECT_EQ(r->resolved_at, resolved);
  // Only an open incident can be resolved. The second attempt matches no row, and the stored time
  // stays at opening plus 300 seconds, 00:05:00, not a minute later.
  auto again = Q().ResolveIncident(Ctx(), {inc->id, resolved.AddSeconds(60)});
  EXPECT_TRUE(again.error().Is(pg::ErrNoRows()));
  EXPECT_EQ(SqlValue("SELECT resolved_at FROM incidents"), "2026-01-01 00:05:00+00");
  // An unknown id gives the same error as an incident already resolved, so callers cannot tell the
  // two apart from it.
  EXPECT_TRUE(Q().ResolveIncident(Ctx(), {inc->id + 99, resolved}).error().Is(pg::ErrNoRows()));

  // A resolved incident and a new open one may coexist; two open may not.
  ASSERT_OK(Q().CreateIncident(Ctx(), {m.id, resolved, resolved, {}, {}}));
  // The previous line opened an incident for this monitor, so a second open one violates a unique
  // index.
  auto second_open = Q().CreateIncident(Ctx(), {m.id, resolved, resolved, {}, {}});
  ASSERT_FALSE(second_open.ok());
  EXPECT_EQ(pg::SqlState(second_open.error()), pg::kUniqueViolation);
}

// ---- audit_log ----

TEST_F(QueriesTest, AuditLog) {
  EXPECT_TRUE(Q().GetLastAuditLog(Ctx()).error().Is(pg::ErrNoRows()));
  // The writer of the hash chain chooses id and time itself.
  const Time at = Time::FromUnix(1767323045, 500000000);
  InsertAuditLogWithIDParams p;
  p.id = 1;
  p.at = at;
  p.actor_label = "system";
  p.action = "user.delete";
  p.object_type = "user";
  p.object_id = "7";
  p.outcome = "success";
  p.ip = "127.0.0.1";
  p.detail = R"({"username":"bob"})";
  // Filler of 32 bytes; the statement stores the hash it is given and does not compute one.
  p.row_hash = std::string(32, '\x01');
  auto first = Q().InsertAuditLogWithID(Ctx(), p);
  ASSERT_OK(first);
  EXPECT_EQ(first->id, 1);
  EXPECT_EQ(first->at, at);
  EXPECT_FALSE(first->actor_user_id.has_value());
  EXPECT_EQ(first->object_type, "user");
  EXPECT_EQ(first->ip, "127.0.0.1");
  EXPECT_EQ(first->detail, R"({"username": "bob"})");  // normalised by jsonb
  // The first entry has no predecessor, and the unset hash reads back as an empty string.
  EXPECT_TRUE(first->prev_hash.empty());
  EXPECT_EQ(first->row_hash, std::string(32, '\x01'));

  p.id = 2;
  p.at = at.AddSeconds(1);
  // No user is created in this test, so the log accepts an actor id that has no row in users.
  p.actor_user_id = 3;
  // The parameter record is reused, so the optional fields must be cleared explicitly or the first
  // entry's values would be written again.
  p.object_type.reset();
  p.object_id.reset();
  p.ip.reset();
  // Links the entry to the one before by repeating its row hash, as the writer of the chain has to
  // do.
  p.prev_hash = first->row_hash;
  p.row_hash = std::string(32, '\x02');
  auto second = Q().InsertAuditLogWithID(Ctx(), p);
  ASSERT_OK(second);
  EXPECT_EQ(second->id, 2);
  EXPECT_EQ(second->actor_user_id, 3);
  EXPECT_FALSE(second->object_type.has_value() || second->ip.has_value());
  EXPECT_EQ(second->prev_hash, first->row_hash);

  // Filled by position, so the order of the members matters here. The address is IPv6 this time.
  InsertAuditLogWithIDParams w{
      3,   at.AddSeconds(2), std::nullopt, "cli", "admin.reset_password", "user",
      "1", "success",        "::1",        "{}",  second->row_hash,       std::string(32, '\x03')};
  auto third = Q().InsertAuditLogWithID(Ctx(), w);
  ASSERT_OK(third);
  EXPECT_EQ(third->ip, "::1");

  auto last = Q().GetLastAuditLog(Ctx());
  ASSERT_OK(last);
  EXPECT_EQ(last->id, 3);
  // The parameters are limit and offset, newest entry first. Of 3, 2, 1 an offset of 1 skips entry
  // 3, and the limit of 2 gives entries 2 and 1.
  auto page = Q().ListAuditLogs(Ctx(), {2, 1});
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].id, 2);
  EXPECT_EQ((*page)[1].id, 1);
  EXPECT_EQ(Q().ListAuditLogs(Ctx(), {100, 0})->size(), 3u);
}

// ---- event_log ----

TEST_F(QueriesTest, EventLog) {
  // Sequence numbers are collected rather than assumed, since a PostgreSQL sequence promises
  // neither a start at 1 here nor an absence of gaps.
  std::vector<int64_t> seqs;
  for (const char* type : {"heartbeat", "transition", "heartbeat"}) {
    auto e = Q().InsertEvent(Ctx(), {type, R"({"monitor_id":1})"});
    ASSERT_OK(e);
    EXPECT_EQ(e->type, type);
    EXPECT_EQ(e->payload, R"({"monitor_id": 1})");
    EXPECT_TRUE(e->at.has_value());
    seqs.push_back(e->seq);
  }
  // The bound is exclusive: starting from the first number returns the second and third events,
  // oldest first.
  auto since = Q().ListEventsSince(Ctx(), {seqs[0], 200});
  ASSERT_OK(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].seq, seqs[1]);
  EXPECT_EQ((*since)[0].type, "transition");
  EXPECT_EQ((*since)[1].seq, seqs[2]);
  // With a limit, the oldest events come first, so a reader can continue from the last number it
  // got without missing any.
  auto limited = Q().ListEventsSince(Ctx(), {0, 1});
  ASSERT_OK(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ((*limited)[0].seq, seqs[0]);
  // A reader that has caught up gets an empty list, not ErrNoRows.
  EXPECT_TRUE(Q().ListEventsSince(Ctx(), {seqs[2], 200})->empty());
}

// A statement outliving its context is cancelled and the pool stays usable.
TEST_F(QueriesTest, CancelledStatementLeavesThePoolUsable) {
  // The statement would sleep for 10 seconds, and the context ends after 100 milliseconds.
  auto r = StoreRef().Pool().Exec(Ctx().WithTimeout(100ms), "SELECT pg_sleep(10)");
  ASSERT_FALSE(r.ok());
  // The caller sees the error of the deadline, not the database's own report of a cancelled query.
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  // An ordinary statement afterwards shows that the pool still hands out a working connection.
  auto users = Q().ListUsers(Ctx());
  EXPECT_TRUE(users.ok()) << users.error().Text();
}

}  // namespace
}  // namespace ostrel::store::gen
