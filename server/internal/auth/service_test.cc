// The authentication service against a real PostgreSQL (DATABASE_URL).
#include "server/internal/auth/service.h"

#include <gtest/gtest.h>

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::auth {
namespace {

// Gives each test its own Service over the test database, with cheap hashing and a clock that
// moves only when the test changes now_. That clock drives the throttles and pending sign-ins;
// session and token expiry follow real time. The helpers write users, tokens and keys straight to
// the tables, so a test can set up rows in states of its own choosing.
class ServiceTest : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;  // no database: the failure says why
    ServiceOptions o;
    // The same parameters as AddUser's default, so only a user added with weaker ones is rehashed
    // at sign-in.
    o.argon2 = Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1};
    o.clock = [this] { return now_; };
    // The constructor insists on a box, though no test here opens a second-factor secret.
    auto box = secret::NewBox("k1", {{"k1", std::string(32, 'k')}});
    ASSERT_TRUE(box.ok()) << box.error().Text();
    svc_ = std::make_unique<Service>(StoreRef().Pool(), std::make_shared<const secret::Box>(*box), o);
  }

  // Hashes with a PasswordManager of its own, so params may differ from the service's. Returns the
  // new user's id, or 0 with the failure recorded when the insert fails.
  int64_t AddUser(const std::string& name, const std::string& role, const std::string& password,
                  Argon2Params params = Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1}) {
    PasswordManager pm(params, 1);
    auto hash = pm.Hash(password);
    EXPECT_TRUE(hash.ok());
    auto u = Q().CreateUser(
        Ctx(),
        {.username = name, .display_name = name + " display", .role = role, .password_hash = *hash, .prefs = "{}"});
    EXPECT_TRUE(u.ok()) << u.error().Text();
    return u.ok() ? u->id : 0;
  }

  // The database insists on one active administrator, so a test that calls this needs one besides
  // the user it disables.
  void Disable(int64_t id) { Sql("UPDATE users SET disabled_at = now() WHERE id = " + std::to_string(id)); }

  // Inserts the row directly instead of through IssueTokenPair, so prefix and kind can be chosen.
  // Returns the full text, which the test must keep because the row has only its hash.
  std::string AddToken(int64_t user_id, std::string_view prefix, std::string_view kind) {
    auto t = GenerateOpaqueToken(prefix);
    EXPECT_TRUE(t.ok());
    // One fixed family serves every token, since no test here looks at families.
    store::pg::Uuid family{};
    family[0] = 1;
    auto row = Q().CreateAuthToken(Ctx(), {.id = t->hash,
                                           .lookup_id = t->lookup_id,
                                           .kind = std::string(kind),
                                           .family_id = family,
                                           .user_id = user_id,
                                           .expires_at = Time::Now().AddSeconds(900)});
    EXPECT_TRUE(row.ok()) << row.error().Text();
    return t->full_token;
  }

  // scopes_sql is pasted in as an SQL expression: ARRAY['monitor:read'] for one scope, or
  // ARRAY[]::text[] for none, where the cast gives the empty array its type. The hash is written
  // as a \x hex literal, the form PostgreSQL reads as bytes.
  std::string AddAPIKey(int64_t user_id, const std::string& scopes_sql) {
    auto t = GenerateOpaqueToken(kPrefixAPIKey);
    Sql("INSERT INTO api_keys (lookup_id, secret_hash, user_id, name, scopes) VALUES ('" + t->lookup_id + "', '\\x" +
        HexLower(t->hash) + "', " + std::to_string(user_id) + ", 'k', " + scopes_sql + ")");
    return t->full_token;
  }

  // Declared before svc_, so it is destroyed after the service whose clock reads it.
  SteadyClock::time_point now_ = SteadyClock::time_point() + std::chrono::hours(1);
  std::unique_ptr<Service> svc_;
};

// The name matches in any letter case, and a wrong password, an unknown name and a disabled
// account all end in the same error.
TEST_F(ServiceTest, PasswordSignIn) {
  int64_t admin = AddUser("admin", "admin", "admin-password-1");
  int64_t off = AddUser("dormant", "user", "dormant-password");
  Disable(off);

  auto ok = svc_->AuthenticatePassword(Ctx(), "ADMIN", "admin-password-1", "192.0.2.1");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->id, admin);

  // The dormant user comes with the right password, so only the disabled account can be the cause
  // of that refusal.
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"admin", "wrong-password-1"}, {"nobody", "admin-password-1"}, {"dormant", "dormant-password"}};
  for (const Case& c : refused) {
    auto r = svc_->AuthenticatePassword(Ctx(), c.user, c.password, "192.0.2.1");
    ASSERT_FALSE(r.ok()) << c.user;
    EXPECT_TRUE(r.error().Is(ErrUnauthorized())) << c.user << ": " << r.error().Text();
  }
}

// The user is stored with memory 32 while the service hashes with 64, so the first sign-in must
// replace the hash. The second sign-in shows that the replacement still matches the same password.
TEST_F(ServiceTest, WeakHashIsReplacedAfterAMatch) {
  AddUser("keeper", "admin", "keeper-password1");  // users can change only while an admin remains
  int64_t id =
      AddUser("old", "user", "old-but-valid-pw", Argon2Params{.memory = 32, .iterations = 1, .parallelism = 1});
  ASSERT_TRUE(svc_->AuthenticatePassword(Ctx(), "old", "old-but-valid-pw", "192.0.2.1").ok());
  auto u = Q().GetUserByID(Ctx(), id);
  ASSERT_TRUE(u.ok());
  // rfind limited to position 0 looks only at the start of the string, so it returns 0 exactly
  // when the hash begins with the service's parameters.
  EXPECT_EQ(u->password_hash.rfind("$argon2id$v=19$m=64,t=1,p=1$", 0), 0u) << u->password_hash;
  EXPECT_TRUE(svc_->AuthenticatePassword(Ctx(), "old", "old-but-valid-pw", "192.0.2.1").ok());
}

// Thirty attempts use up the address's allowance, so the 31st is refused although its password is
// right.
TEST_F(ServiceTest, AddressThrottleRefusesBeforeCountingTheAccount) {
  AddUser("admin", "admin", "admin-password-1");
  for (int i = 0; i < 30; ++i) {
    // A new name each time keeps the delay on names out of the way, leaving the address as the
    // only thing that adds up.
    auto r = svc_->AuthenticatePassword(Ctx(), "probe" + std::to_string(i), "whatever-password", "198.51.100.7");
    EXPECT_TRUE(r.error().Is(ErrUnauthorized()));
  }
  auto refused = svc_->AuthenticatePassword(Ctx(), "admin", "admin-password-1", "198.51.100.7");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "too many requests; please try again later");
  // The refused attempt left the account's counter alone: its first counted
  // attempt still waits nothing.
  EXPECT_EQ(svc_->AccountThrottle().Admit("admin")->delay(), std::chrono::milliseconds(0));
  // The limit belongs to the address, so the same sign-in passes from another one.
  EXPECT_TRUE(svc_->AuthenticatePassword(Ctx(), "admin", "admin-password-1", "198.51.100.8").ok());
  // One second beyond the 60-second window, so the thirty attempts no longer count.
  now_ += std::chrono::seconds(61);
  EXPECT_TRUE(svc_->AuthenticatePassword(Ctx(), "admin", "admin-password-1", "198.51.100.7").ok());
}

// Two failures under two spellings must add up on one counter, which makes the third attempt wait
// 200 ms. If the name were used as typed, "admin" would have no earlier attempts and wait nothing.
TEST_F(ServiceTest, NameDelayIgnoresLetterCase) {
  AddUser("admin", "admin", "admin-password-1");
  (void)svc_->AuthenticatePassword(Ctx(), "Admin", "wrong-password-1", "192.0.2.1");
  (void)svc_->AuthenticatePassword(Ctx(), "ADMIN", "wrong-password-1", "192.0.2.1");
  EXPECT_EQ(svc_->AccountThrottle().Admit("admin")->delay(), std::chrono::milliseconds(200));
}

TEST_F(ServiceTest, SessionsAuthenticateAndAreCappedAtTen) {
  int64_t id = AddUser("alice", "user", "alice-password-1");
  std::vector<SessionData> sessions;
  for (int i = 0; i < 11; ++i) {
    // The first session has no user agent, which covers the branch that leaves the column unset.
    auto s = svc_->CreateSession(Ctx(), id, kStageFull, i == 0 ? "" : "agent", "192.0.2.9");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->raw_token.size(), 43u);
    EXPECT_EQ(s->csrf_secret.size(), 32u);
    sessions.push_back(*s);
    // Distinct creation times so "oldest" is well defined.
    Sql("UPDATE sessions SET created_at = now() - interval '" + std::to_string(100 - i) + " seconds' WHERE id = '\\x" +
        HexLower(s->id_hash) + "'");
  }
  // Before the eleventh session is stored, ten exist; the eviction keeps the nine newest and drops
  // sessions[0], stamped 100 seconds back. The new one brings the count to ten.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM sessions WHERE user_id = " + std::to_string(id)), "10");
  EXPECT_FALSE(svc_->AuthenticateSession(Ctx(), sessions[0].raw_token).ok());

  auto p = svc_->AuthenticateSession(Ctx(), sessions[10].raw_token);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->user_id, id);
  EXPECT_EQ(p->username, "alice");
  EXPECT_EQ(p->display_name, "alice display");
  EXPECT_EQ(p->auth_method, "session");
  EXPECT_EQ(p->session_id, sessions[10].id_hash);
  EXPECT_EQ(p->csrf_secret, sessions[10].csrf_secret);
  EXPECT_EQ(SqlValue("SELECT host(ip) || ' ' || user_agent FROM sessions WHERE id = '\\x" +
                     HexLower(sessions[10].id_hash) + "'"),
            "192.0.2.9 agent");
  // The last session's creation was moved back 100 - 10 = 90 seconds, so the difference is about 1
  // day 00:01:30. Without that shift it could fall just short of a day and print as 23:59:59,
  // which would not start with "1 ".
  EXPECT_EQ(
      SqlValue("SELECT expires_at - created_at FROM sessions WHERE id = '\\x" + HexLower(sessions[10].id_hash) + "'")
          .substr(0, 2),
      "1 ");  // "1 day ..." give or take the test's own adjustment
}

// An unfinished second factor, a disabled owner and an unknown token are told apart by three
// different errors.
TEST_F(ServiceTest, SessionRefusals) {
  AddUser("keeper", "admin", "keeper-password1");
  int64_t id = AddUser("bob", "user", "bob-password-12");
  // The address does not parse, yet the session is still created; its column stays null, which the
  // query below turns into "none".
  auto pre = svc_->CreateSession(Ctx(), id, kStagePre2FA, "", "not-an-ip");
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(svc_->AuthenticateSession(Ctx(), pre->raw_token).error().Text(), "session requires 2FA completion");
  EXPECT_EQ(SqlValue("SELECT coalesce(host(ip), 'none') FROM sessions WHERE user_id = " + std::to_string(id)), "none");

  auto full = svc_->CreateSession(Ctx(), id, kStageFull, "", "192.0.2.1");
  ASSERT_TRUE(full.ok());
  // The session row itself is untouched, so this shows that the owner is read again on each use
  // and not only when the session is made.
  Disable(id);
  EXPECT_EQ(svc_->AuthenticateSession(Ctx(), full->raw_token).error().Text(), "user account is disabled");
  EXPECT_TRUE(svc_->AuthenticateSession(Ctx(), "no-such-session").error().Is(ErrUnauthorized()));
}

// Takes an access token and an API key through success, a set of near misses, and a revocation
// that must hit the token but spare the key.
TEST_F(ServiceTest, BearerTokensAndAPIKeys) {
  int64_t admin = AddUser("root", "admin", "root-password-12");
  std::string access = AddToken(admin, kPrefixAccess, "access");
  std::string refresh = AddToken(admin, kPrefixRefresh, "refresh");
  // The owner is an administrator, so when monitor:write is refused below, the key's single scope
  // is the cause and not the role.
  std::string key = AddAPIKey(admin, "ARRAY['monitor:read']");

  auto p = svc_->AuthenticateToken(Ctx(), "Bearer " + access, "192.0.2.1");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->auth_method, "token");
  EXPECT_EQ(p->user_id, admin);
  EXPECT_TRUE(svc_->AuthenticateToken(Ctx(), access, "192.0.2.1").ok());

  // The address comes as a bracketed, IPv4-mapped IPv6 address, and the use of the key must be
  // recorded all the same.
  auto k = svc_->AuthenticateToken(Ctx(), "Bearer " + key, "[::ffff:203.0.113.5]");
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ(k->auth_method, "api_key");
  EXPECT_EQ(k->scopes, std::vector<std::string>{"monitor:read"});
  EXPECT_TRUE(k->HasPermission("monitor:read"));
  EXPECT_FALSE(k->HasPermission("monitor:write"));
  // The service ignores the result of this update, so the row is the only evidence that it ran.
  EXPECT_EQ(SqlValue("SELECT last_used_at IS NOT NULL FROM api_keys"), "t");

  // Most entries start from a working credential and spoil one thing. The one-digit case turns a
  // final 0 into 1 and any other ending into 0, so the text is sure to differ. The empty-secret
  // case keeps the 16 characters after "osa_" and puts nothing behind the closing underscore.
  std::string refused[] = {
      "bearer " + access,   // the word is matched exactly
      "Bearer ",            //
      "Bearer " + refresh,  // refresh tokens never authenticate
      "Bearer " + access.substr(0, access.size() - 1) + (access.back() == '0' ? "1" : "0"),  // one digit off
      "Bearer osa_" + access.substr(4, 16) + "_",                                            // empty secret
      "Bearer " + key + "x",
  };
  for (const std::string& text : refused) {
    auto r = svc_->AuthenticateToken(Ctx(), text, "192.0.2.1");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().Is(ErrUnauthorized()));
  }

  // An Error is true when it holds a failure, so EXPECT_FALSE means that the revocation succeeded.
  EXPECT_FALSE(svc_->RevokeUserSessionsAndTokens(Ctx(), admin));
  EXPECT_FALSE(svc_->AuthenticateToken(Ctx(), "Bearer " + access, "192.0.2.1").ok());
  EXPECT_TRUE(svc_->AuthenticateToken(Ctx(), "Bearer " + key, "192.0.2.1").ok());  // keys stay
}

// Only the owner changes between the working and the refused calls; the token and key rows stay as
// they were.
TEST_F(ServiceTest, DisabledOwnersTokensStopWorking) {
  AddUser("keeper", "admin", "keeper-password1");  // the last active admin cannot be disabled
  int64_t id = AddUser("carol", "user", "carol-password-1");
  std::string access = AddToken(id, kPrefixAccess, "access");
  std::string key = AddAPIKey(id, "ARRAY[]::text[]");
  auto k = svc_->AuthenticateToken(Ctx(), key, "192.0.2.1");
  ASSERT_TRUE(k.ok());
  EXPECT_TRUE(k->HasPermission("incident:ack"));  // no scopes: the owner's role
  EXPECT_FALSE(k->HasPermission("monitor:write"));
  Disable(id);
  EXPECT_FALSE(svc_->AuthenticateToken(Ctx(), access, "192.0.2.1").ok());
  EXPECT_FALSE(svc_->AuthenticateToken(Ctx(), key, "192.0.2.1").ok());
}

// Token and owner are read together: every condition on either row must
// still refuse, each on its own.
TEST_F(ServiceTest, EachConditionOnTheCredentialOrItsOwnerRefuses) {
  AddUser("keeper", "admin", "keeper-password1");  // the last active admin cannot be disabled
  struct Case {
    const char* what;
    std::string_view prefix;
    std::string sql;  // $L the credential's lookup id, $U its owner
  };
  // Each statement changes one thing and has a single placeholder, so a refusal points at one
  // condition. Tokens and keys each get their own set, because they are read by different queries.
  const Case cases[] = {
      {"token expired", kPrefixAccess,
       "UPDATE auth_tokens SET expires_at = now() - interval '1 second' WHERE lookup_id = $L"},
      {"token revoked", kPrefixAccess, "UPDATE auth_tokens SET revoked_at = now() WHERE lookup_id = $L"},
      {"token owner deleted", kPrefixAccess, "UPDATE users SET deleted_at = now() WHERE id = $U"},
      {"token owner disabled", kPrefixAccess, "UPDATE users SET disabled_at = now() WHERE id = $U"},
      {"token row gone", kPrefixAccess, "DELETE FROM auth_tokens WHERE lookup_id = $L"},
      {"key expired", kPrefixAPIKey,
       "UPDATE api_keys SET expires_at = now() - interval '1 second' WHERE lookup_id = $L"},
      {"key revoked", kPrefixAPIKey, "UPDATE api_keys SET revoked_at = now() WHERE lookup_id = $L"},
      {"key owner deleted", kPrefixAPIKey, "UPDATE users SET deleted_at = now() WHERE id = $U"},
      {"key owner disabled", kPrefixAPIKey, "UPDATE users SET disabled_at = now() WHERE id = $U"},
  };
  // Numbers the owners so that each case gets a user name of its own and cannot be affected by an
  // earlier case's change.
  int n = 0;
  for (const auto& c : cases) {
    const int64_t owner = AddUser("owner" + std::to_string(++n), "user", "owner-password-1");
    const std::string text =
        c.prefix == kPrefixAccess ? AddToken(owner, kPrefixAccess, "access") : AddAPIKey(owner, "ARRAY[]::text[]");
    // Proves that the credential works before the change; without this, one that was never valid
    // would pass the test.
    auto before = svc_->AuthenticateToken(Ctx(), "Bearer " + text, "192.0.2.1");
    ASSERT_TRUE(before.ok()) << c.what;
    EXPECT_EQ(before->user_id, owner) << c.what;
    EXPECT_EQ(before->username, "owner" + std::to_string(n)) << c.what;

    auto parsed = ParseOpaqueToken(text);
    ASSERT_TRUE(parsed.ok());
    std::string sql = c.sql;
    // The lookup id is text and needs quotes in SQL, while the owner's id goes in as a plain
    // number.
    if (size_t at = sql.find("$L"); at != std::string::npos) sql.replace(at, 2, "'" + parsed->lookup_id + "'");
    if (size_t at = sql.find("$U"); at != std::string::npos) sql.replace(at, 2, std::to_string(owner));
    Sql(sql);
    auto after = svc_->AuthenticateToken(Ctx(), "Bearer " + text, "192.0.2.1");
    ASSERT_FALSE(after.ok()) << c.what;
    // A failed call is not enough: ErrLookupFailed would also fail, but it would mean that the
    // query broke and not that the credential was refused.
    EXPECT_TRUE(after.error().Is(ErrUnauthorized())) << c.what << ": " << after.error().Text();
  }
}

}  // namespace
}  // namespace ostrel::auth
