// The sign-in routes over loopback HTTP and PostgreSQL: setup, web and API
// sign-in, the second factor, token rotation, sign-out and the current user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "server/internal/api/testing/accounts_fixture.h"
#include "server/internal/auth/crypto.h"
#include "server/internal/auth/csrf.h"
#include "server/internal/auth/totp.h"

namespace ostrel::api {
namespace {

using testing::AccountsFront;
using testing::kJson;
using testing::kPlain;

// A request sent over a connection of its own from a loopback address of
// its own (the address the server throttles), left waiting for its answer.
class SentFrom {
 public:
  // Binds the chosen address with port 0, so the system picks a free port, and does so before
  // connecting; otherwise the system would choose the source address and all senders would look
  // alike to the server. A failure is reported but the object stays usable, and AnswerBy then
  // returns what little it has.
  SentFrom(const std::string& from, uint16_t port, const std::string& request) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    sockaddr_in server{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // The steps run left to right and stop at the first failure, so errno belongs to that step.
    // MSG_NOSIGNAL turns a connection closed by the server into an error where a signal would end
    // the test program. A partial send counts as a failure.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "sending from " << from << ": " << strerror(errno);
    }
  }
  ~SentFrom() { close(fd_); }
  // A copy would close the same descriptor twice. The flood test therefore keeps these objects
  // behind unique pointers.
  SentFrom(const SentFrom&) = delete;
  SentFrom& operator=(const SentFrom&) = delete;

  // The whole answer when it has come (the server closes after it) by
  // deadline; what came so far otherwise.
  std::string AnswerBy(std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    while (!closed_) {
      // Worked out anew in each round, so an answer that trickles in can't stretch the wait past
      // the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Past the deadline, what has come is still read.
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
      ssize_t n = read(fd_, buf, sizeof buf);
      // Zero means the server closed and a negative value an error; either way nothing more will
      // come, and later calls return the stored answer without touching the socket.
      if (n <= 0) closed_ = true;
      if (n > 0) answer_.append(buf, static_cast<size_t>(n));
    }
    // The text builds up in a member, so a call that ran out of time loses nothing and the next
    // one carries on from there.
    return answer_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string answer_;
};

class SignIn : public AccountsFront {
 protected:
  // Stores the hash of the token, as the server does, and not the token itself. The hex after \x
  // is PostgreSQL's notation for bytes.
  void SeedBootstrap(const std::string& token) {
    Sql("INSERT INTO bootstrap_token (token_hash, expires_at) VALUES ('\\x" + HexLower(auth::Sha256(token)) +
        "', now() + interval '1 hour')");
  }
  // Signs in through the API and returns the answer's body.
  json::Value ApiLogin(const std::string& name) {
    QuietPeriod();
    auto r =
        Send("POST", "/api/v1/auth/login", R"({"username":")" + name + R"(","password":")" + Password(name) + R"("})",
             {"User-Agent: ostrel-test/1.0"});
    // Only the status is checked here. An account that owes a second factor also answers 200, with
    // a temporary token in place of the pair, so callers must know which body to expect.
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyOf(r);
  }
  // Computes the code for the current time step, or for one nearby: an offset of +1 gives the code
  // of the step that follows. Tests use this to get a second valid code without waiting for the
  // clock.
  std::string CurrentCode(int64_t offset_steps = 0) {
    auto key = auth::Base32Decode(testing::kTotpSecret);
    return auth::TotpCode(*key, auth::TotpStep(Time::Now()) + offset_steps);
  }
};

// Walks through setup in order: no token row, wrong or broken requests, success, and finally a
// route that acts as if it did not exist. The steps share one database, so their order matters.
TEST_F(SignIn, SetupCreatesTheFirstAdministratorOnce) {
  auto probe = Send("GET", "/setup", "");
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.Header("Content-Type"), kJson);
  EXPECT_EQ(probe.body, "{\"setup_required\":true}\n");

  const std::string good = R"({"bootstrap_token":"boot-token","username":"first","password":"first-password-1",)"
                           R"("display_name":"First Admin"})";
  // Without a bootstrap row every token is wrong.
  auto none = BrowserPost("/setup", good);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(ErrorOf(none), "invalid bootstrap token");

  SeedBootstrap("boot-token");
  // The last case sends the right token with "eleven-char", which is 11 characters and so one
  // short of the minimum. That setup still succeeds afterwards shows that a refused password does
  // not use up the token.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"bootstrap_token":"other","username":"first","password":"first-password-1"})", 401,
       "invalid bootstrap token"},
      {R"({"bootstrap_token":)", 400, "malformed request body"},
      {R"({"bootstrap_token":5})", 400, "malformed request body"},
      {R"({"bootstrap_token":"boot-token","username":"first","password":"eleven-char"})", 400,
       "hashing admin password: password must be at least 12 characters"},
  };
  for (const Case& c : cases) {
    auto r = BrowserPost("/setup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), kPlain) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }

  // The very body that was refused before the token row existed is accepted now.
  auto made = BrowserPost("/setup", good);
  ASSERT_EQ(made.status, 201) << made.body;
  json::Value user = BodyOf(made);
  EXPECT_EQ(user["username"], "first");
  EXPECT_EQ(user["display_name"], "First Admin");
  EXPECT_EQ(user["role"], "admin");
  // An active account leaves the key out entirely; it is not sent as null.
  EXPECT_FALSE(user.contains("disabled_at"));
  // Success removes the row, so the token can't be used a second time.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM bootstrap_token"), "0");
  // LastAudit joins the newest entry's fields with bars: action, actor id, actor label, object
  // type, object id, outcome and detail. The detail is a JSON string, hence its quotes.
  EXPECT_EQ(LastAudit(), "auth.setup_admin|" + user["id"].dump() + "|first|user|" + user["id"].dump() +
                             "|success|\"First administrator account created via bootstrap token\"");

  // The POST repeats the good body, so its 404 comes from the existing administrator and not from
  // something wrong in the request.
  for (auto [method, body] : {std::pair{"GET", ""}, {"POST", good.c_str()}}) {
    auto gone = method == std::string("GET") ? Send("GET", "/setup", "") : BrowserPost("/setup", body);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.body, "404 page not found\n") << method;
  }
}

// The token the server hands the operator is the one setup accepts; a newer
// one replaces it, and only its hash is stored.
TEST_F(SignIn, SetupAcceptsTheLatestIssuedBootstrapToken) {
  auto first = service_->InitBootstrapToken(Ctx());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = service_->InitBootstrapToken(Ctx());
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(first->token, second->token);
  EXPECT_EQ(second->token.size(), 64u);
  // Looks the row up by the SHA-256 of the token text, so a count of 1 proves both that the hash
  // is what is stored and that it belongs to the second token.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM bootstrap_token WHERE token_hash = '\\x" +
                     HexLower(auth::Sha256(second->token)) + "' AND expires_at > now() + interval '23 hours'"),
            "1");

  auto body = [](const std::string& token) {
    return R"({"bootstrap_token":")" + token + R"(","username":"first","password":"first-password-1"})";
  };
  // The replaced token has to be tried first: once setup succeeds the route answers 404 to
  // everything, and a refusal would prove nothing.
  auto stale = BrowserPost("/setup", body(first->token));
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(ErrorOf(stale), "invalid bootstrap token");
  auto made = BrowserPost("/setup", body(second->token));
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(SqlValue("SELECT count(*) FROM bootstrap_token"), "0");
}

TEST_F(SignIn, WebSignInAndSignOut) {
  int64_t alice = AddUser("alice", "user");
  int64_t tess = AddUser("tess", "user", true);

  // A wrong password and an unknown name must give the same status and text, or the answer would
  // tell which names exist.
  struct Refusal {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {R"({"username":"alice","password":"wrong-password!"})", 401, "invalid username or password"},
      {R"({"username":"nobody","password":"alice-password-12"})", 401, "invalid username or password"},
      {R"(not json)", 400, "malformed request body"},
  };
  for (const Refusal& c : refusals) {
    QuietPeriod();
    auto r = BrowserPost("/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), kPlain) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // The newest entry is about nobody although a malformed request came later, so a body that can't
  // be decoded leaves no audit entry.
  EXPECT_EQ(LastAudit(), "auth.login|none|nobody|user|nobody|denied|\"Invalid credentials or account throttled\"");

  // Both the key and the name are in another case than usual: keys match ignoring case, and ALICE
  // signs in as alice.
  auto ok = BrowserPost("/login", R"({"Username":"ALICE","password":"alice-password-12"})", {"User-Agent: browser"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), kJson);
  json::Value body = BodyOf(ok);
  EXPECT_EQ(body["auth_stage"], "full");
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["user"]["id"], alice);
  // Searching backwards from offset 0 is a test for a prefix. It runs on the raw text because the
  // order of the keys is part of what is checked, and a parsed object would not show it.
  EXPECT_EQ(ok.body.rfind(R"({"auth_stage":"full","status":"ok","user":{"id":)", 0), 0u) << ok.body;
  std::string cookie = ok.Header("Set-Cookie");
  // Browsers accept a cookie with the __Host- prefix only when it is Secure, has the path / and
  // names no domain, so the attributes can't be loosened without losing the cookie.
  ASSERT_EQ(cookie.rfind("__Host-os_sid=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("Secure"), std::string::npos) << cookie;
  // Keeps the name=value part before the first semicolon, which is the form a Cookie header sends
  // back.
  std::string sid = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(LastAudit(), "auth.login|" + std::to_string(alice) + "|alice|user|" + std::to_string(alice) +
                             "|success|\"Session established\"");

  auto me = Send("GET", "/api/v1/auth/me", "", {"Cookie: " + sid});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(BodyOf(me)["username"], "alice");

  // A user who owes a second factor gets a cookie that proves nothing.
  QuietPeriod();
  auto pre = BrowserPost("/login", R"({"username":"tess","password":"tess-password-12"})");
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(BodyOf(pre)["auth_stage"], "pre2fa");
  std::string pre_cookie = pre.Header("Set-Cookie");
  auto pre_me = Send("GET", "/api/v1/auth/me", "", {"Cookie: " + pre_cookie.substr(0, pre_cookie.find(';'))});
  EXPECT_EQ(pre_me.status, 401);
  // The row exists but is marked as half signed in, so the 401 above comes from the stage and not
  // from a missing session.
  EXPECT_EQ(SqlValue("SELECT auth_stage FROM sessions WHERE user_id = " + std::to_string(tess)), "pre2fa");

  // Sign-out with a bearer token clears the cookie and deletes nothing.
  std::string sessions = SqlValue("SELECT count(*) FROM sessions");
  auto bearer_out = Send("POST", "/logout", "", {Bearer(alice)});
  EXPECT_EQ(bearer_out.status, 200) << bearer_out.body;
  EXPECT_EQ(bearer_out.body, "{\"status\":\"logged_out\"}\n");
  // A semicolon right after the equals sign means an empty value, which is how the cookie is
  // cleared.
  EXPECT_EQ(bearer_out.Header("Set-Cookie").rfind("__Host-os_sid=;", 0), 0u) << bearer_out.Header("Set-Cookie");
  EXPECT_EQ(SqlValue("SELECT count(*) FROM sessions"), sessions);

  // Sign-out with the session ends it (the session's own CSRF token is due).
  auto p = service_->AuthenticateSession(Ctx(), sid.substr(sid.find('=') + 1));
  // Signing in to the service directly gives access to the session's CSRF secret and id, which the
  // HTTP answers don't show. The argument is the cookie's value without its name.
  ASSERT_TRUE(p.ok());
  // The token is made from this session's own secret. The bearer sign-out above sent none.
  auto out = Send("POST", "/logout", "",
                  {"Cookie: " + sid, "X-CSRF-Token: " + auth::GenerateSessionCSRFToken(p->csrf_secret)});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(LastAudit(), "auth.logout|" + std::to_string(alice) + "|alice|session|" + HexLower(p->session_id) +
                             "|success|\"User logged out\"");
  // The same cookie worked at the start of the test, so the refusal shows that the session ended
  // on the server and not just in the browser.
  EXPECT_EQ(Send("GET", "/api/v1/auth/me", "", {"Cookie: " + sid}).status, 401);
  ExpectChainIntact();
}

TEST_F(SignIn, ApiSignInIssuesAStoredTokenPair) {
  int64_t bob = AddUser("bob", "user");
  AddUser("tess", "user", true);

  QuietPeriod();
  // A failed API sign-in is recorded under its own action, auth.api_login, which keeps it apart
  // from the web route's auth.login.
  auto bad = Send("POST", "/api/v1/auth/login", R"({"username":"bob","password":"not-his-password"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Header("Content-Type"), kPlain);
  EXPECT_EQ(ErrorOf(bad), "invalid username or password");
  EXPECT_EQ(LastAudit(), "auth.api_login|none|bob|user|bob|denied|\"API login failed\"");
  EXPECT_EQ(ErrorOf(Send("POST", "/api/v1/auth/login", "")), "malformed request body");

  json::Value ok = ApiLogin("bob");
  EXPECT_EQ(ok["user"]["id"], bob);
  EXPECT_FALSE(ok["user"].contains("disabled_at"));
  // The access token's life in seconds: 900 is 15 minutes.
  EXPECT_EQ(ok["expires_in"], 900);
  EXPECT_FALSE(ok.contains("requires_2fa"));
  std::string access = ok["access_token"], refresh = ok["refresh_token"];
  EXPECT_EQ(access.rfind("osa_", 0), 0u);
  EXPECT_EQ(refresh.rfind("osr_", 0), 0u);
  // Splitting the token gives its lookup id. The audit entry names that id, which identifies the
  // token without letting a reader of the log use it.
  auto parsed = auth::ParseOpaqueToken(refresh);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(LastAudit(), "auth.api_login|" + std::to_string(bob) + "|bob|token|" + parsed->lookup_id +
                             "|success|\"Access token issued\"");
  // Folds the table into one string, sorted by kind. The bound of 901 seconds sits just above the
  // access token's 900, so access gives true and the longer-lived refresh token false. Exactly two
  // entries also show that the failed attempts stored nothing. The device name is the User-Agent
  // that ApiLogin sends.
  EXPECT_EQ(SqlValue("SELECT string_agg(kind || ':' || device_name || ':' || "
                     "(expires_at - issued_at < interval '901 seconds')::text, ',' ORDER BY kind) FROM auth_tokens"),
            "access:ostrel-test/1.0:true,refresh:ostrel-test/1.0:false");
  // Both tokens share a family, which is what lets a later reuse of one revoke the other.
  EXPECT_EQ(SqlValue("SELECT count(DISTINCT family_id) FROM auth_tokens"), "1");
  auto me = Send("GET", "/api/v1/auth/me", "", {"Authorization: Bearer " + access});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(BodyOf(me)["id"], bob);

  json::Value two = ApiLogin("tess");
  // Just the flag and the temporary token: no user details and no usable tokens before the second
  // factor is given.
  EXPECT_EQ(two.size(), 2u) << two.dump();
  EXPECT_EQ(two["requires_2fa"], true);
  EXPECT_EQ(two["temp_token"].get<std::string>().rfind("os_temp_", 0), 0u);

  // Tokens that cannot be stored are never handed out.
  Sql("REVOKE INSERT ON auth_tokens FROM ostrel_app");
  QuietPeriod();
  // The password is right this time, so the failure can come only from storing the pair.
  auto unstored = Send("POST", "/api/v1/auth/login", R"({"username":"bob","password":"bob-password-12"})");
  EXPECT_EQ(unstored.status, 500);
  EXPECT_EQ(ErrorOf(unstored), "internal error");
}

TEST_F(SignIn, SecondFactor) {
  int64_t tess = AddUser("tess", "user", true);
  AddTotp(tess);
  int64_t nora = AddUser("nora", "user", true);  // no confirmed second factor

  // Builds the body with the JSON library, so the tab in the blank code is escaped properly.
  auto Submit = [&](const std::string& temp, const std::string& code) {
    return Send("POST", "/api/v1/auth/2fa", json::Value{{"temp_token", temp}, {"code", code}}.dump());
  };
  std::string temp = ApiLogin("tess")["temp_token"];
  // The order of the checks shows in the answers: a blank code is reported even with an unknown
  // token, and a missing token even with a good code. From there on every refusal reads the same,
  // so a caller can't tell a bad token from a bad code. The last two cases use up two of the
  // attempts of temp.
  struct Case {
    std::string temp, code;
    int status;
    std::string error;
  } refusals[] = {
      {"no-such-token", "  \t ", 400, "2fa code is required"},  // before the token is looked at
      {"", CurrentCode(), 400, "temp token is required"},
      {"os_temp_0000000000000000_00", CurrentCode(), 401, "unauthorized"},
      {temp, "000000", 401, "unauthorized"},
      {temp, "12345", 401, "unauthorized"},
  };
  for (const Case& c : refusals) {
    auto r = Submit(c.temp, c.code);
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.Header("Content-Type"), kPlain);
    EXPECT_EQ(ErrorOf(r), c.error) << c.code;
  }
  EXPECT_EQ(ErrorOf(Send("POST", "/api/v1/auth/2fa", "[")), "malformed request body");

  // The temporary token survived two wrong codes; blanks around the code are fine.
  auto ok = Submit(temp, " " + CurrentCode() + " ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::Value body = BodyOf(ok);
  EXPECT_EQ(body["user"]["id"], tess);
  EXPECT_EQ(body["expires_in"], 900);
  EXPECT_EQ(body["access_token"].get<std::string>().rfind("osa_", 0), 0u);
  auto parsed = auth::ParseOpaqueToken(body["refresh_token"].get<std::string>());
  ASSERT_TRUE(parsed.ok());
  // The entry names the refresh token by its lookup id, as the password-only sign-in does, but
  // under its own action and sentence.
  EXPECT_EQ(LastAudit(), "auth.api_2fa|" + std::to_string(tess) + "|tess|token|" + parsed->lookup_id +
                             "|success|\"2FA verified and access token issued\"");
  EXPECT_EQ(Submit(temp, CurrentCode()).status, 401);  // one sign-in per temporary token

  // A code is good once: the same step again is refused, the next one passes.
  std::string again = ApiLogin("tess")["temp_token"];
  // A fresh temporary token does not make the old code good again, because the last used step is
  // kept with the account and not with the sign-in.
  EXPECT_EQ(Submit(again, CurrentCode()).status, 401);
  EXPECT_EQ(Submit(again, CurrentCode(+1)).status, 200);

  // Temporary tokens expire.
  std::string stale = ApiLogin("tess")["temp_token"];
  // Moves the clock one second past the temporary token's life.
  now_ = now_.load() + auth::kPendingTwoFactorLife + std::chrono::seconds(1);
  EXPECT_EQ(Submit(stale, CurrentCode(+1)).status, 401);

  // Five wrong codes end a temporary token.
  std::string guessed = ApiLogin("tess")["temp_token"];
  for (int i = 0; i < auth::kPendingTwoFactorAttempts; ++i) EXPECT_EQ(Submit(guessed, "000000").status, 401);
  // Forgets the last used step, so the current code would be accepted again. The refusal that
  // follows is then due to the ended token and not to a reused code.
  Sql("UPDATE user_totp SET last_step = 0");
  EXPECT_EQ(Submit(guessed, CurrentCode()).status, 401);

  // Without a confirmed second factor the sign-in cannot finish.
  (void)nora;
  // The password step still hands out a temporary token, because the account is marked as needing
  // a second factor. It is the code step that refuses.
  std::string unconfirmed = ApiLogin("nora")["temp_token"];
  EXPECT_EQ(Submit(unconfirmed, CurrentCode()).status, 401);
  ExpectChainIntact();
}

TEST_F(SignIn, RefreshRotatesOnceAndReuseRevokesTheFamily) {
  int64_t bob = AddUser("bob", "user");
  json::Value first = ApiLogin("bob");
  std::string refresh = first["refresh_token"];
  auto Refresh = [&](const std::string& token) {
    return Send("POST", "/api/v1/auth/refresh", json::Value{{"refresh_token", token}}.dump());
  };
  auto parsed = auth::ParseOpaqueToken(refresh);
  ASSERT_TRUE(parsed.ok());
  // An access token sent as a refresh token is refused in the same words as garbage, while a
  // well-formed token with an unknown id gets another message. None of these may change a row.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"{", 400, "malformed request body"},
      {R"({"refresh_token":"garbage"})", 401, "invalid refresh token"},
      {json::Value{{"refresh_token", first["access_token"]}}.dump(), 401, "invalid refresh token"},
      {R"({"refresh_token":"osr_0000000000000000_00"})", 401, "invalid or expired refresh token"},
      // The right lookup id with another secret revokes nothing.
      {json::Value{{"refresh_token", "osr_" + parsed->lookup_id + "_" + std::string(64, '0')}}.dump(), 401,
       "token revoked"},
  };
  for (const Case& c : refusals) {
    auto r = Send("POST", "/api/v1/auth/refresh", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.Header("Content-Type"), kPlain);
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // No token may be marked used or revoked yet. Otherwise the rotation below would not be a first
  // use, and anyone knowing a lookup id could end a family.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM auth_tokens WHERE revoked_at IS NOT NULL OR used_at IS NOT NULL"), "0");

  auto rotated = Refresh(refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(rotated.Header("Content-Type"), kJson);
  json::Value second = BodyOf(rotated);
  // Three keys: the two tokens and their lifetime. The user is sent at sign-in only.
  EXPECT_EQ(second.size(), 3u) << second.dump();
  EXPECT_EQ(second["expires_in"], 900);
  // The new pair joins the family of the old one; a family of its own would escape the revocation
  // tested below.
  EXPECT_EQ(SqlValue("SELECT count(DISTINCT family_id) FROM auth_tokens"), "1");
  EXPECT_EQ(
      Send("GET", "/api/v1/auth/me", "", {"Authorization: Bearer " + second["access_token"].get<std::string>()}).status,
      200);

  // Sends the token that was just exchanged. Two parties holding one token can't be told apart, so
  // the whole family ends.
  auto replay = Refresh(refresh);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(ErrorOf(replay), "refresh token reuse detected; family revoked");
  std::string family = SqlValue("SELECT DISTINCT family_id::text FROM auth_tokens");
  // The actor id is the token's owner, but the label is system because the server took this step
  // by itself.
  EXPECT_EQ(LastAudit(), "auth.token_reuse_revocation|" + std::to_string(bob) + "|system|token_family|" +
                             HexLower(family) + "|denied|\"Refresh token reuse detected; entire family revoked\"");
  // The id is the hex of the UUID's text and not of its 16 bytes: 36 characters at two digits each
  // make 72.
  EXPECT_EQ(HexLower(family).size(), 72u);
  // This token came from the legitimate rotation and worked a moment ago. Revoking only the
  // replayed token would leave it alive.
  EXPECT_EQ(
      Send("GET", "/api/v1/auth/me", "", {"Authorization: Bearer " + second["access_token"].get<std::string>()}).status,
      401);
  // The newest refresh token was not itself replayed, so it is reported as revoked and not as
  // reused.
  EXPECT_EQ(ErrorOf(Refresh(second["refresh_token"])), "token revoked");
  ExpectChainIntact();
}

TEST_F(SignIn, ConcurrentReplayOfOneRefreshTokenIssuesAtMostOnePair) {
  AddUser("bob", "user");
  std::string refresh = ApiLogin("bob")["refresh_token"];
  constexpr int kRequests = 6;
  // Sized in advance, so each thread writes its own element and no lock is needed. The index is
  // captured by value because the loop goes on changing it.
  std::vector<long> statuses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = Send("POST", "/api/v1/auth/refresh", json::Value{{"refresh_token", refresh}}.dump()).status;
    });
  }
  for (auto& t : threads) t.join();
  // At most one, not exactly one, since which request wins and when the replay is noticed depend
  // on timing.
  EXPECT_LE(std::count(statuses.begin(), statuses.end(), 200), 1);
  // Every loser must get a 401. Requests racing for one row must not surface as a 500.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401),
            kRequests - std::count(statuses.begin(), statuses.end(), 200));
  // Replay was seen, so nothing of the family works any more.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM auth_tokens WHERE revoked_at IS NULL"), "0");
}

TEST_F(SignIn, DatabaseFailuresAnswer500) {
  AddUser("alice", "user");
  int64_t tess = AddUser("tess", "user", true);
  AddTotp(tess);
  SeedBootstrap("boot-token");
  // The temporary token is fetched while everything still works; the steps below then break one
  // write each.
  std::string temp = ApiLogin("tess")["temp_token"];
  // Without INSERT on sessions the web sign-in fails, and without it on users setup fails. The
  // second factor fails because its used step can't be saved, and a code that can't be marked as
  // used must not be accepted.
  Sql("REVOKE INSERT ON sessions, users FROM ostrel_app");
  Sql("REVOKE UPDATE ON user_totp FROM ostrel_app");
  struct Case {
    std::string name;
    std::string method, path, body;
    std::string error;
  } cases[] = {
      {"second factor", "POST", "/api/v1/auth/2fa", json::Value{{"temp_token", temp}, {"code", CurrentCode()}}.dump(),
       "internal error"},
      {"web sign-in", "POST", "/login", R"({"username":"alice","password":"alice-password-12"})",
       "failed to establish session"},
      {"setup", "POST", "/setup",
       R"({"bootstrap_token":"boot-token","username":"first","password":"first-password-1"})",
       "failed to create administrator"},
  };
  for (const Case& c : cases) {
    auto r = BrowserPost(c.path, c.body);
    QuietPeriod();  // after: the temporary token lives only minutes
    EXPECT_EQ(r.status, 500) << c.name << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), kPlain) << c.name;
    EXPECT_EQ(ErrorOf(r), c.error) << c.name;
  }
  // Now even the question whether an administrator exists fails. It comes before the body is read,
  // so an empty object is enough for the POST.
  Sql("REVOKE SELECT ON users FROM ostrel_app");
  for (const char* method : {"GET", "POST"}) {
    auto r = method == std::string("GET") ? Send("GET", "/setup", "") : BrowserPost("/setup", "{}");
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(ErrorOf(r), "internal error") << method;
  }
}

TEST_F(SignIn, SignInsPastTheHashingLineAreTurnedAwayAtOnce) {
  AddUser("alice", "user");
  // Every slot of the service is held and the line behind them is full; held
  // by the test rather than by running hashes, so that none frees up before
  // the sign-ins arrive on a slow machine.
  auth::PasswordManager& slots = service_->Passwords();
  // The test relies on the service running with the default limit. With a larger one a slot would
  // stay free and the sign-ins below would not be refused.
  const int limit = auth::ServiceOptions{}.hash_limit;
  std::vector<auth::PasswordManager::Slot> held;
  for (int i = 0; i < limit; ++i) {
    auto slot = slots.TakeSlot({}, auth::SlotWait::kUnbounded);
    ASSERT_TRUE(slot.ok());
    // Moving the slot into the vector keeps it taken until held is cleared.
    held.push_back(std::move(*slot));
  }
  // One context for all waiting threads, so a single cancel releases them together.
  Context holders = Context::Background().WithCancel();
  std::vector<std::thread> waiting;
  const int line = limit * auth::PasswordManager::kWaitingPerSlot;
  for (int i = 0; i < line; ++i) {
    waiting.emplace_back([&] { (void)slots.TakeSlot(holders, auth::SlotWait::kUnbounded); });
  }
  // Starting a thread does not mean it has joined the line yet, so the count is polled, for up to
  // 1000 times 10 ms or about ten seconds.
  for (int i = 0; i < 1000 && slots.Waiting() < line; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slots.Waiting(), line);

  QuietPeriod();
  // An unknown name and a real one must get the same 503, so a busy server does not give away
  // which accounts exist.
  for (std::string name : {"nobody", "alice"}) {
    auto r =
        Send("POST", "/api/v1/auth/login", R"({"username":")" + name + R"(","password":")" + Password(name) + R"("})");
    EXPECT_EQ(r.status, 503) << name << " " << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_EQ(ErrorOf(r), "server busy; please try again later");
  }
  // A refusal that checked nothing is not recorded as a failed sign-in.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM audit_log"), "0");

  holders.Cancel();  // the waiting ones leave the line at once
  for (auto& t : waiting) t.join();
  EXPECT_EQ(slots.Waiting(), 0);
  // Gives the slots back only after the waiting threads are gone. The sign-in that follows shows
  // that the full line left no lasting damage.
  held.clear();
  EXPECT_EQ(ApiLogin("alice")["user"]["username"], "alice");
}

// Many wrong-password sign-ins in flight for one name, from many addresses
// (each under its own limit), hold no thread each while they wait: the few
// beyond a handful are answered as a wrong password is, held back by a
// timer for the longest delay, and nobody else waits behind them.
TEST_F(SignIn, AFloodOnOneNameKeepsNobodyElseWaiting) {
  AddUser("alice", "admin");
  int64_t bob = AddUser("bob", "user");
  AddUser("carol", "admin");
  // Made before the flood, so the request timed below measures only its own handling and no
  // sign-in.
  const std::string bob_token = Bearer(bob);
  // Every attempt on alice from now on waits the longest delay first.
  for (int i = 0; i < 8; ++i) (void)service_->AccountThrottle().Admit("alice");

  const std::string body = R"({"username":"alice","password":"not-her-password"})";
  // Written out by hand because SentFrom sends raw bytes. "Connection: close" is needed: AnswerBy
  // takes the server's closing as the end of the answer.
  const std::string request =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const uint16_t port = static_cast<uint16_t>(std::stoi(front_->Addr().substr(front_->Addr().rfind(':') + 1)));
  constexpr int kFlood = 400;
  std::vector<std::unique_ptr<SentFrom>> flood;
  for (int i = 0; i < kFlood; ++i) {
    // 20 addresses, 20 attempts each: under the per-address limit of 30.
    flood.push_back(std::make_unique<SentFrom>("127.0.1." + std::to_string(i % 20 + 1), port, request));
  }
  // Taken after the last request is sent. Earlier requests have waited longer than this clock
  // says, so the check for early answers below leaves a second of margin.
  const auto flood_sent = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the flood has reached the handlers

  // Held behind the flood, each would take seconds (the pool adds a thread
  // for each sleeper in turn, and each sleeps 5 s).
  const auto bound = std::chrono::milliseconds(1500);
  auto started = std::chrono::steady_clock::now();
  // A request that has nothing to do with signing in, to show that the flood does not use up the
  // threads that serve everyone.
  auto list = Send("GET", "/api/v1/monitors", "", {bob_token});
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound);

  started = std::chrono::steady_clock::now();
  // Signs in under another name, so alice's delay must not apply, and the password check itself
  // must still find a place.
  auto other = Send("POST", "/api/v1/auth/login", R"({"username":"carol","password":"carol-password-12"})");
  EXPECT_EQ(other.status, 200) << other.body;
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
  // Refused unchecked, yet not answered before a checked attempt would be.
  ASSERT_LT(std::chrono::steady_clock::now() - flood_sent, auth::kLongestAccountDelay - std::chrono::seconds(1));
  // Samples every 40th connection, ten in all. With the present moment as deadline, AnswerBy reads
  // only what has already come, and that must be nothing.
  for (int i = 0; i < kFlood; i += 40) EXPECT_EQ(flood[i]->AnswerBy(std::chrono::steady_clock::now()), "") << i;

  // The flood's answers: all but the few waiting out their delay came after
  // the longest delay, each the answer a wrong password gets.
  const auto deadline = std::chrono::steady_clock::now() + auth::kLongestAccountDelay + std::chrono::seconds(2);
  int refused = 0;
  for (auto& sent : flood) {
    std::string answer = sent->AnswerBy(deadline);
    // No answer yet means an attempt that was let in and is still waiting out its delay before the
    // password check. The count below allows for these.
    if (answer.empty()) continue;
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
    // The blank line is part of the search, so the body must begin with the error object right
    // after the headers.
    EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"invalid username or password\"}\n"), std::string::npos) << answer;
    ++refused;
  }
  // At most kWaitingPerName attempts on one name may wait for a check, so at least all the others
  // must have been refused by now.
  EXPECT_GE(refused, kFlood - auth::AccountThrottler::kWaitingPerName);
}

// Pins what the route returns about an account, and that an anonymous API caller gets a 401. Other
// tests use this route to find out whether a cookie or token still works.
TEST_F(SignIn, CurrentUser) {
  int64_t carl = AddUser("carl", "user");
  auto anonymous = Send("GET", "/api/v1/auth/me", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(ErrorOf(anonymous), "unauthorized");
  auto me = Send("GET", "/api/v1/auth/me", "", {Bearer(carl)});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.Header("Content-Type"), kJson);
  json::Value u = BodyOf(me);
  EXPECT_EQ(u["id"], carl);
  EXPECT_EQ(u["display_name"], "carl D");
  EXPECT_EQ(u["role"], "user");
}

}  // namespace
}  // namespace ostrel::api
