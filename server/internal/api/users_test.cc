// The user administration routes over loopback HTTP and PostgreSQL.
#include <gtest/gtest.h>

#include "server/internal/api/testing/accounts_fixture.h"

namespace ostrel::api {
namespace {

using testing::AccountsFront;
using testing::kJson;
using testing::Reply;

// Each test starts with root as an administrator and one bearer token for it, which Admin attaches
// to every request it sends.
class Users : public AccountsFront {
 protected:
  void SetUp() override {
    AccountsFront::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    root_ = AddUser("root", "admin");
    as_root_ = Bearer(root_);
  }
  Reply Admin(std::string method, const std::string& path, std::string body = "") {
    return Send(std::move(method), path, std::move(body), {as_root_});
  }
  // Gives the count as text, to be compared with "0" or "1". The extra condition is appended as it
  // stands and so must begin with " AND".
  std::string Count(const std::string& table, int64_t user_id, const std::string& extra = "") {
    return SqlValue("SELECT count(*) FROM " + table + " WHERE user_id = " + std::to_string(user_id) + extra);
  }
  // The agent and address here are the ones DeleteResetAndSessions expects to read back.
  void AddSession(int64_t user_id) {
    ASSERT_TRUE(service_->CreateSession(Ctx(), user_id, auth::kStageFull, "agent/1", "192.0.2.7").ok());
  }

  int64_t root_ = 0;
  std::string as_root_;
};

// One request and the answer it should get. The error is a prefix, so a case can leave out the
// database's own wording at the end.
struct Expect {
  std::string name;
  std::string method, path, body;
  int status;
  std::string error;  // for failures
};

// Compares status and, from 400 up, content type and error text. The case name goes into each
// message, since many cases share these lines.
void Check(const Expect& e, const Reply& r) {
  EXPECT_EQ(r.status, e.status) << e.name << ": " << r.body;
  if (e.status >= 400) {
    EXPECT_EQ(r.Header("Content-Type"), kJson) << e.name;
    std::string error = AccountsFront::ErrorOf(r);
    // Cutting the answer to the expected length makes this a prefix match; an answer shorter than
    // the prefix still fails.
    EXPECT_EQ(error.substr(0, e.error.size()), e.error) << e.name;
    // An empty expected prefix would match anything, so some text is demanded as well.
    EXPECT_FALSE(error.empty()) << e.name;
  }
}

// Sends one bad request after another as root. Each is refused, so no case changes what the next
// one finds, and root stays the only active administrator throughout.
TEST_F(Users, RefusalsOfEveryRoute) {
  int64_t alice = AddUser("alice", "user");
  AddUser("gone", "user");
  // Set directly in the table: the row stays and holds on to its name, which the "name of a
  // deleted user" case relies on.
  Sql("UPDATE users SET deleted_at = now() WHERE username = 'gone'");
  const std::string a = "/api/v1/users/" + std::to_string(alice);
  // Several cases sit right at a limit. "eleven-char" has 11 characters, one below the minimum.
  // The id 99999999999999999999 is all digits but exceeds the signed 64-bit maximum of
  // 9223372036854775807, so it fails to parse just as "abc" does. Id 999 stands for a user that
  // does not exist.
  const Expect cases[] = {
      {"get: bad id", "GET", "/api/v1/users/abc", "", 400, "invalid user ID"},
      {"get: id too large", "GET", "/api/v1/users/99999999999999999999", "", 400, "invalid user ID"},
      {"get: unknown", "GET", "/api/v1/users/999", "", 404, "user not found"},
      {"create: unknown key", "POST", "/api/v1/users", R"({"username":"x","password":"xxxxxxxxxxxx","x":1})", 400,
       "json: unknown field"},
      {"create: wrong type", "POST", "/api/v1/users",
       R"({"username":"xavier","password":"xavier-pass-1","must_change_password":1})", 400,
       "invalid value for field \"must_change_password\""},
      {"create: empty body", "POST", "/api/v1/users", "", 400, "request body cannot be empty"},
      {"create: no name", "POST", "/api/v1/users", R"({"username":"  ","password":"xxxxxxxxxxxx"})", 400,
       "username is required"},
      {"create: short password", "POST", "/api/v1/users", R"({"username":"xavier","password":"eleven-char"})", 400,
       "password must be at least 12 characters"},
      {"create: name taken in another case", "POST", "/api/v1/users",
       R"({"username":"ALICE","password":"xxxxxxxxxxxx"})", 409, "username already exists"},
      {"create: name of a deleted user", "POST", "/api/v1/users", R"({"username":"gone","password":"xxxxxxxxxxxx"})",
       500, "failed to create user: ERROR: "},
      {"create: name too short for the table", "POST", "/api/v1/users",
       R"({"username":"xy","password":"xxxxxxxxxxxx"})", 500, "failed to create user: "},
      {"update: bad id", "PATCH", "/api/v1/users/x", "{}", 400, "invalid user ID"},
      {"update: unknown key", "PATCH", a, R"({"email":"a@b"})", 400, "json: unknown field"},
      {"update: unknown", "PATCH", "/api/v1/users/999", "{}", 404, "user not found"},
      {"update: demote the only admin", "PATCH", "/api/v1/users/" + std::to_string(root_), R"({"role":"user"})", 409,
       "cannot demote or disable the last active administrator"},
      {"update: disable the only admin", "PATCH", "/api/v1/users/" + std::to_string(root_), R"({"disabled":true})", 409,
       "cannot demote or disable the last active administrator"},
      {"delete: bad id", "DELETE", "/api/v1/users/1x", "", 400, "invalid user ID"},
      {"delete: unknown", "DELETE", "/api/v1/users/999", "", 404, "user not found"},
      {"delete: oneself", "DELETE", "/api/v1/users/" + std::to_string(root_), "", 400,
       "cannot delete currently authenticated user"},
      {"reset password: short, before the look-up", "POST", "/api/v1/users/999/reset-password",
       R"({"new_password":"eleven-char"})", 400, "new password must be at least 12 characters"},
      {"reset password: unknown key", "POST", a + "/reset-password", R"({"password":"xxxxxxxxxxxx"})", 400,
       "json: unknown field"},
      {"reset password: unknown", "POST", "/api/v1/users/999/reset-password", R"({"new_password":"xxxxxxxxxxxx"})", 404,
       "user not found"},
      {"reset 2fa: unknown", "POST", "/api/v1/users/999/reset-2fa", "", 404, "user not found"},
      {"sessions: bad id", "GET", "/api/v1/users/-/sessions", "", 400, "invalid user ID"},
      {"revoke sessions: unknown", "DELETE", "/api/v1/users/999/sessions", "", 404, "user not found"},
  };
  for (const Expect& e : cases) Check(e, Admin(e.method, e.path, e.body));

  // Only holders of "user:manage" reach these routes.
  auto plain = Send("GET", "/api/v1/users", "", {Bearer(alice)});
  // A valid token without the permission gives 403, no token at all 401.
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(Send("GET", "/api/v1/users", "").status, 401);
}

// Follows three new users from the create answer through the audit log and a real sign-in, then
// checks that list and single look-up agree on them.
TEST_F(Users, CreateListAndGet) {
  // A body and the user it should yield. The cases cover trimming (" maria " becomes "maria"), an
  // unknown role falling back to "user", a missing display name taken from the username, and a key
  // matched despite its case ("UserName").
  struct Case {
    std::string body;
    std::string username, password, display_name, role;
    bool must_change;
  } cases[] = {
      {R"({"username":" maria ","password":"maria-password","role":"admin","display_name":" Maria M "})", "maria",
       "maria-password", "Maria M", "admin", false},
      {R"({"username":"otto","password":"otto-password1","role":"superuser"})", "otto", "otto-password1", "otto",
       "user", false},
      {R"({"UserName":"ines","password":"ines-password1","must_change_password":true})", "ines", "ines-password1",
       "ines", "user", true},
  };
  for (const Case& c : cases) {
    auto r = Admin("POST", "/api/v1/users", c.body);
    ASSERT_EQ(r.status, 201) << c.body << r.body;
    EXPECT_EQ(r.Header("Content-Type"), kJson);
    json::Value u = BodyOf(r);
    EXPECT_EQ(u["username"], c.username);
    EXPECT_EQ(u["display_name"], c.display_name);
    EXPECT_EQ(u["role"], c.role);
    EXPECT_EQ(u["must_change_password"], c.must_change);
    // The field is left out for an active account, not sent as null.
    EXPECT_FALSE(u.contains("disabled_at"));
    // The parts are action, actor id, actor name, object type, object id, outcome and detail. The
    // handler writes username before role, yet role is expected first: PostgreSQL's jsonb orders
    // keys by length, and "role" is the shorter.
    EXPECT_EQ(LastAudit(), "user.create|" + std::to_string(root_) + "|root|user|" + u["id"].dump() +
                               "|success|{\"role\": \"" + c.role + "\", \"username\": \"" + c.username + "\"}");
    QuietPeriod();
    // Signing in shows that the stored hash belongs to the password sent, which the answer alone
    // cannot show.
    EXPECT_TRUE(service_->AuthenticatePassword(Ctx(), c.username, c.password, "192.0.2.1").ok()) << c.username;
  }

  // A fixed time lets the list be compared with an exact text below.
  Sql("UPDATE users SET disabled_at = '2026-01-02T03:04:05Z' WHERE username = 'otto'");
  auto list = Admin("GET", "/api/v1/users");
  ASSERT_EQ(list.status, 200);
  json::Value users = BodyOf(list);
  // Root from SetUp and the three created above. They are expected in order of creation, so index
  // 1 is maria and index 2 is otto.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0]["username"], "root");
  EXPECT_EQ(users[2]["username"], "otto");
  EXPECT_EQ(users[2]["disabled_at"], "2026-01-02T03:04:05Z");
  EXPECT_FALSE(users[1].contains("disabled_at"));

  auto one = Admin("GET", "/api/v1/users/" + users[2]["id"].dump());
  ASSERT_EQ(one.status, 200);
  // Both routes build the user the same way, so the whole objects must be equal, disabled_at
  // included.
  EXPECT_EQ(BodyOf(one), users[2]);
  ExpectChainIntact();
}

// Walks the update route through demotion, renaming, disabling and enabling. Later steps build on
// earlier ones: ursula has to be disabled before the requests that keep and then clear that state.
TEST_F(Users, UpdateGuardsTheLastAdministratorAndRevokesDisabledAccounts) {
  // Makes two active administrators together with root, so the demotion below is allowed.
  int64_t second = AddUser("second", "admin");
  int64_t ursula = AddUser("ursula", "user");
  const std::string s = "/api/v1/users/" + std::to_string(second);
  const std::string u = "/api/v1/users/" + std::to_string(ursula);

  // With two active administrators one may be demoted; it keeps its sessions.
  AddSession(second);
  // The display name is blank on purpose: it must leave the old one in place, not empty it.
  auto demoted = Admin("PATCH", s, R"({"role":"user","display_name":"  "})");
  ASSERT_EQ(demoted.status, 200) << demoted.body;
  EXPECT_EQ(BodyOf(demoted)["role"], "user");
  EXPECT_EQ(BodyOf(demoted)["display_name"], "second D");
  // Demotion alone does not revoke, unlike disabling further down.
  EXPECT_EQ(Count("sessions", second), "1");
  // The detail holds the resulting role and disabled state; the display name sent along is not
  // part of it.
  EXPECT_EQ(LastAudit(), "user.update|" + std::to_string(root_) + "|root|user|" + std::to_string(second) +
                             "|success|{\"role\": \"user\", \"disabled\": false}");

  // An unknown role text changes nothing; other fields still apply.
  auto renamed = Admin("PATCH", u, R"({"role":"owner","display_name":" Ursula ","totp_required":true})");
  // "owner" is passed over without an error, so the request still gives 200 and the role stays
  // "user".
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(BodyOf(renamed)["role"], "user");
  EXPECT_EQ(BodyOf(renamed)["display_name"], "Ursula");
  EXPECT_EQ(BodyOf(renamed)["totp_required"], true);

  // Disabling signs the user out everywhere.
  AddSession(ursula);
  // Taken while the account is still active, so that the 401 below can only come from the
  // disabling.
  std::string token = Bearer(ursula);
  auto disabled = Admin("PATCH", u, R"({"disabled":true})");
  ASSERT_EQ(disabled.status, 200);
  EXPECT_TRUE(BodyOf(disabled).contains("disabled_at"));
  // Sessions are counted as rows, but tokens only while unrevoked, since a revoked token may keep
  // its row with revoked_at set.
  EXPECT_EQ(Count("sessions", ursula), "0");
  EXPECT_EQ(Count("auth_tokens", ursula, " AND revoked_at IS NULL"), "0");
  EXPECT_EQ(Send("GET", "/api/v1/auth/me", "", {token}).status, 401);

  // Leaving "disabled" out keeps it; false clears it.
  auto kept = Admin("PATCH", u, R"({"display_name":"U"})");
  // The request names only the display name, which must not enable the account.
  EXPECT_TRUE(BodyOf(kept).contains("disabled_at"));
  auto enabled = Admin("PATCH", u, R"({"disabled":false})");
  EXPECT_FALSE(BodyOf(enabled).contains("disabled_at"));
  // Reads the column itself, as the answer only shows that the field was left out; "t" is
  // PostgreSQL's text for true.
  EXPECT_EQ(SqlValue("SELECT disabled_at IS NULL FROM users WHERE id = " + std::to_string(ursula)), "t");
  ExpectChainIntact();
}

// Takes vera through session listing, revocation, password reset, second-factor reset and
// deletion. The order matters: revocation and password reset each end her sessions and tokens, so
// later steps make fresh ones, and the deletion must come last.
TEST_F(Users, DeleteResetAndSessions) {
  // Not needed until the end, where it is the administrator that may be deleted because root
  // remains.
  int64_t second = AddUser("second", "admin");
  int64_t vera = AddUser("vera", "user");
  const std::string v = "/api/v1/users/" + std::to_string(vera);

  // Sessions, newest first, as the administration view shows them.
  AddSession(vera);
  auto listed = Admin("GET", v + "/sessions");
  ASSERT_EQ(listed.status, 200);
  json::Value sessions = BodyOf(listed);
  // Only the session just added counts; root's bearer token adds nothing to vera's list.
  ASSERT_EQ(sessions.size(), 1u);
  // 64 hex digits stand for an id of 32 bytes.
  EXPECT_EQ(sessions[0]["id"].get<std::string>().size(), 64u);
  EXPECT_EQ(sessions[0]["user_id"], vera);
  EXPECT_EQ(sessions[0]["ip"], "192.0.2.7");
  EXPECT_EQ(sessions[0]["user_agent"], "agent/1");
  // An unknown user gives an empty array here, not 404, and the encoder ends the body with a
  // newline.
  EXPECT_EQ(Admin("GET", "/api/v1/users/999/sessions").body, "[]\n");

  // Revoking sessions revokes the bearer tokens too.
  std::string token = Bearer(vera);
  auto revoked = Admin("DELETE", v + "/sessions");
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_EQ(Count("sessions", vera), "0");
  // The token worked on its own, without a session row, so it needs this separate check.
  EXPECT_EQ(Send("GET", "/api/v1/auth/me", "", {token}).status, 401);
  EXPECT_EQ(LastAudit(), "user.revoke_sessions|" + std::to_string(root_) + "|root|user|" + std::to_string(vera) +
                             "|success|{\"username\": \"vera\"}");

  // Password reset: the new password works, the old sessions are gone.
  AddSession(vera);
  // "brand-new-pass" has 14 characters and so passes the minimum of 12.
  auto reset = Admin("POST", v + "/reset-password", R"({"new_password":"brand-new-pass","must_change_password":true})");
  EXPECT_EQ(reset.status, 204) << reset.body;
  EXPECT_EQ(Count("sessions", vera), "0");
  QuietPeriod();
  EXPECT_TRUE(service_->AuthenticatePassword(Ctx(), "vera", "brand-new-pass", "192.0.2.1").ok());
  EXPECT_EQ(SqlValue("SELECT must_change_password FROM users WHERE id = " + std::to_string(vera)), "t");
  // Here username comes first, being shorter than must_change_password.
  EXPECT_EQ(LastAudit(), "user.reset_password|" + std::to_string(root_) + "|root|user|" + std::to_string(vera) +
                             "|success|{\"username\": \"vera\", \"must_change_password\": true}");

  // Second-factor reset removes the factor and the requirement.
  Sql("UPDATE users SET totp_required = true WHERE id = " + std::to_string(vera));
  // With the requirement set above and a recovery code added below, each of the three things the
  // reset clears is present beforehand. Otherwise the checks would pass without the reset doing
  // anything.
  AddTotp(vera);
  Sql("INSERT INTO recovery_codes (user_id, code_hash) VALUES (" + std::to_string(vera) + ", '\\x00')");
  EXPECT_EQ(Admin("POST", v + "/reset-2fa").status, 204);
  EXPECT_EQ(Count("user_totp", vera), "0");
  EXPECT_EQ(Count("recovery_codes", vera), "0");
  EXPECT_EQ(SqlValue("SELECT totp_required FROM users WHERE id = " + std::to_string(vera)), "f");

  // Deletion hides the user and signs it out; an administrator may go while another remains.
  token = Bearer(vera);
  // Vera is no administrator, so the count of active administrators is not consulted.
  EXPECT_EQ(Admin("DELETE", v).status, 204);
  // The row still exists, but the look-up no longer finds it.
  EXPECT_EQ(Admin("GET", v).status, 404);
  EXPECT_EQ(Send("GET", "/api/v1/auth/me", "", {token}).status, 401);
  EXPECT_EQ(LastAudit(), "user.delete|" + std::to_string(root_) + "|root|user|" + std::to_string(vera) +
                             "|success|{\"username\": \"vera\"}");
  // Root and second make two active administrators, and 2 is enough for one to go.
  EXPECT_EQ(Admin("DELETE", "/api/v1/users/" + std::to_string(second)).status, 204);
  ExpectChainIntact();
}

// Makes the database refuse the deletions that revocation and second-factor reset depend on, then
// checks that each route answers 500 and leaves an audit entry with the error outcome.
TEST_F(Users, FailedRevocationsAnswer500AndAreAuditedAsErrors) {
  int64_t wendy = AddUser("wendy", "user");
  const std::string w = "/api/v1/users/" + std::to_string(wendy);
  // Without this privilege the sessions cannot be deleted, while updates to the users table still
  // work. The routes therefore get as far as the revocation before they fail.
  Sql("REVOKE DELETE ON sessions FROM ostrel_app");
  // Needed for the second-factor case, which deletes from this table and not from sessions.
  Sql("REVOKE DELETE ON user_totp FROM ostrel_app");
  // Deletion has to stay last. It marks the user as deleted before the revocation fails, so a case
  // placed after it would find no user and get 404 instead of 500.
  const Expect cases[] = {
      {"revoke sessions", "DELETE", w + "/sessions", "", 500, "failed to revoke sessions: "},
      {"reset password", "POST", w + "/reset-password", R"({"new_password":"wendy-new-pass"})", 500,
       "failed to revoke sessions: "},
      {"reset 2fa", "POST", w + "/reset-2fa", "", 500, "failed to reset 2FA: "},
      {"disable", "PATCH", w, R"({"disabled":true})", 500, "failed to revoke sessions: "},
      {"delete", "DELETE", w, "", 500, "failed to revoke sessions: "},
  };
  for (const Expect& e : cases) {
    Check(e, Admin(e.method, e.path, e.body));
    // Read after each request, so that the newest entry is the one for this case; only the outcome
    // is compared, as the actions differ.
    EXPECT_NE(LastAudit().find("|error|"), std::string::npos) << e.name << ": " << LastAudit();
  }
  ExpectChainIntact();
}

}  // namespace
}  // namespace ostrel::api
