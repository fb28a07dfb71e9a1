// The admin and audit commands of the real binary against PostgreSQL: the
// accounts they make sign in over HTTP, and the chain they verify catches a
// row changed behind the server's back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/cmd/ostrel-server/testing/child_process.h"
#include "server/internal/auth/password.h"
#include "server/internal/auth/service.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/httpd/testing/test_client.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::servercmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Env;
using testing::FreePort;
using testing::Outcome;

// Runs the commands as child processes whose environment points at the fixture's database, so that
// a test can check a command by its status and output and then look at the rows it left with SQL.
// The tests count on starting without users or audit records: they expect the IDs 1 and 2 and
// exact record counts.
class AdminCommand : public store::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failure in the base class has
    // to be looked for here before Db() is used.
    if (HasFatalFailure()) return;  // no database: the failure says why
    auto env = testing::DatabaseEnv(Db().Name());
    ASSERT_TRUE(env.ok()) << env.error().Text();
    env_ = std::move(*env);
  }

  // Runs one command to its end with input on its standard input. A child that is still running
  // after 120 seconds fails the test and yields status -1, which matches neither the 0 nor the 1
  // that callers compare with.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    Child c(args, env_, input);
    auto st = c.Wait(120s);
    EXPECT_TRUE(st.has_value()) << "still running";
    return {st.value_or(-1), c.Out(), c.Err()};
  }

  // Handed to each child. GoogleTest builds a new fixture object for every test, so a test may
  // change it, as Refusals does with the port, without touching the others.
  Env env_;
};

// Follows one account through both programs that write the audit log: the command creates it, the
// server signs it in, and verify has to accept the chain the two made together. The last part
// damages a row and expects the same command to fail.
TEST_F(AdminCommand, CreatedAdministratorSignsInOverHttpAndTheChainVerifies) {
  Outcome made = Run({"admin", "create-admin", "root", "root-password-12"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Administrator \"root\" (ID 1) created successfully.\n");

  uint16_t port = FreePort();
  const Env serve_env = testing::ServeOnLoopback(env_, port);
  Child server({"serve"}, serve_env);
  // The login below must not be sent before the listener is up, so the test waits for the log line
  // that announces it.
  ASSERT_TRUE(server.WaitForLine("http server listening", 60s)) << server.Out() << server.Err();
  // The name is sent in capitals although the account is "root": sign-in ignores case, and the
  // audit label checked below is still the stored spelling.
  auto reply = httpd::testing::Do({.method = "POST",
                                   .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/auth/login",
                                   .headers = {"Content-Type: application/json"},
                                   .body = R"({"username":"ROOT","password":"root-password-12"})"});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("\"access_token\":\"osa_"), std::string::npos) << reply.body;
  server.Signal(SIGTERM);
  // A stop asked for with SIGTERM counts as success, hence status 0.
  EXPECT_EQ(server.Wait(30s), 0) << server.Err();

  Outcome verified = Run({"audit", "verify"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // The two records are the creation and the login. Verifying adds none of its own, as the query
  // after it shows.
  EXPECT_EQ(verified.out, "Audit log cryptographic integrity verified: 2 records intact.\n");
  EXPECT_EQ(SqlValue("SELECT string_agg(action || '/' || actor_label || '/' || outcome, ',' ORDER BY id) FROM "
                     "audit_log"),
            "admin.create_admin/cli/success,auth.api_login/root/success");

  // Changes a column by plain SQL and leaves the stored hash as it was, so the hash worked out
  // again for record 1 no longer agrees with it.
  Sql("UPDATE audit_log SET actor_label = 'someone' WHERE id = 1");
  Outcome broken = Run({"audit", "verify"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  const std::string want = "audit command failed: AUDIT INTEGRITY FAILED: Corrupted record ID 1 (row hash mismatch: ";
  // Only the fixed beginning is compared; the details after the last colon are left open.
  EXPECT_EQ(broken.err.substr(0, want.size()), want) << broken.err;
}

// A server without an administrator gives the operator a one-time setup
// token on standard error (never in the log); the first administrator is made
// with it over HTTP, and the next start offers no token.
TEST_F(AdminCommand, ServeOffersASetupTokenUntilAnAdministratorExists) {
  const uint16_t port = FreePort();
  Env serve_env = testing::ServeOnLoopback(env_, port);
  serve_env["OSTREL_SERVER_COMMAND"] = "scripts/run";  // as scripts/run starts it
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string token;
  {
    // This server is stopped inside the block because the second start below uses the same port.
    Child server({"serve"}, serve_env);
    ASSERT_TRUE(server.WaitForLine("http server listening", 60s)) << server.Out() << server.Err();
    const std::string& err = server.Err();
    size_t intro = err.find("one-time setup token");
    ASSERT_NE(intro, std::string::npos) << err;
    // The token has the line after the introduction to itself: from the introduction, skip to the
    // next newline and take the text up to the one after it. For "one-time setup token, valid
    // until T:\nabc\n" that gives "abc".
    size_t start = err.find('\n', intro) + 1;
    token = err.substr(start, err.find('\n', start) - start);
    ASSERT_EQ(token.size(), 64u) << err;
    EXPECT_EQ(server.Out().find(token), std::string::npos) << "the token reached the log";
    // Both ways are spelled out: the admin command as this server was run,
    // and the request's parts.
    for (const char* part : {": scripts/run admin create-admin NAME\n", "POST /setup", "__Host-os_csrf=",
                             "X-CSRF-Token", "\"bootstrap_token\"", "\"username\"", "\"password\""}) {
      EXPECT_NE(err.find(part), std::string::npos) << part << " missing from " << err;
    }
    // With OSTREL_SERVER_COMMAND set, the hint has to name that command and not the binary.
    EXPECT_EQ(err.find("ostrel-server admin"), std::string::npos) << err;

    // The cookie and the header carry the same value, as the printed instructions ask; "c" is an
    // arbitrary choice.
    auto made = httpd::testing::Do(
        {.method = "POST",
         .url = base + "/setup",
         .headers = {"Content-Type: application/json", "Cookie: __Host-os_csrf=c", "X-CSRF-Token: c"},
         .body = R"({"bootstrap_token":")" + token + R"(","username":"first","password":"first-password-1"})"});
    EXPECT_EQ(made.status, 201) << made.body;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(30s), 0) << server.Err();
  }
  EXPECT_EQ(SqlValue("SELECT count(*) FROM users WHERE role = 'admin'"), "1");

  Child again({"serve"}, serve_env);
  ASSERT_TRUE(again.WaitForLine("http server listening", 60s)) << again.Out() << again.Err();
  // Once an administrator exists, neither the first token nor a new one may remain stored.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM bootstrap_token"), "0");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(30s), 0) << again.Err();
  // The offer goes to standard error, so an empty one shows that it was not repeated.
  EXPECT_EQ(again.Err(), "");
}

TEST_F(AdminCommand, ResetPasswordRevokesEverythingTheUserHeld) {
  // Takes ID 1, so the account under test gets ID 2, which the calls and queries below use as a
  // literal.
  ASSERT_EQ(Run({"admin", "create-admin", "root", "root-password-12"}).status, 0);
  // The password may come from standard input instead of the process list.
  Outcome made = Run({"admin", "create-admin", "piped"}, "piped-password-1\n");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "Administrator \"piped\" (ID 2) created successfully.\n");

  auth::ServiceOptions o;
  // A service in the test's own process, over the same database as the child commands. It gives
  // the user a session and tokens without a server having to run.
  auth::Service svc(StoreRef().Pool(),
                    std::make_shared<const secret::Box>(*secret::NewBox("k1", {{"k1", std::string(32, 'k')}})), o);
  // Signing in without the newline shows that the command cut it off the piped line.
  ASSERT_TRUE(svc.AuthenticatePassword(Ctx(), "piped", "piped-password-1", "192.0.2.1").ok());
  ASSERT_TRUE(svc.CreateSession(Ctx(), 2, auth::kStageFull, "ua", "192.0.2.1").ok());
  ASSERT_TRUE(svc.IssueTokenPair(Ctx(), 2, std::nullopt, "ua").ok());

  // The name is matched without regard to case, and the confirmation repeats it as it was typed.
  Outcome reset = Run({"admin", "reset-password", "PIPED", "fresh-password-1"});
  ASSERT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "Password for user \"PIPED\" reset successfully and all active sessions revoked.\n");
  // Sessions have to be gone as rows, while tokens may stay in their table as long as revoked_at
  // is set.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM sessions WHERE user_id = 2"), "0");
  EXPECT_EQ(SqlValue("SELECT count(*) FROM auth_tokens WHERE user_id = 2 AND revoked_at IS NULL"), "0");
  EXPECT_TRUE(svc.AuthenticatePassword(Ctx(), "piped", "fresh-password-1", "192.0.2.2").ok());
  EXPECT_EQ(SqlValue("SELECT action || '/' || object_id FROM audit_log ORDER BY id DESC LIMIT 1"),
            "admin.reset_password/2");
  // The three records are two creations and the reset; the calls made through svc above add none.
  EXPECT_EQ(Run({"audit", "verify"}).out, "Audit log cryptographic integrity verified: 3 records intact.\n");
}

// Each case has to end with status 1, one exact message and nothing on standard output. The
// database holds an active and a deleted user, so that both kinds of name conflict can be told
// apart.
TEST_F(AdminCommand, Refusals) {
  ASSERT_EQ(Run({"admin", "create-admin", "root", "root-password-12"}).status, 0);
  ASSERT_EQ(Run({"admin", "create-admin", "gone", "gone-password-12"}).status, 0);
  // The row stays and only gets a deletion time, which is what keeps the name taken in the "Gone"
  // case.
  Sql("UPDATE users SET deleted_at = now() WHERE username = 'gone'");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // Compared with the whole of standard error, so a prompt printed ahead of the refusal would
    // fail the case too.
    std::string want_err;
  } cases[] = {
      // Refused before any prompt: nothing is read from the empty input.
      {{"admin", "create-admin", "ROOT"},
       "",
       "admin command failed: user \"ROOT\" already exists (admin reset-password sets a new password)\n"},
      {{"admin", "create-admin", "Gone", "gone-password-12"},
       "",
       "admin command failed: the name \"Gone\" is taken (deleted users keep theirs); choose another\n"},
      {{"admin", "create-admin", "shorty", "eleven-char"},
       "",
       "admin command failed: password must be at least 12 characters\n"},
      {{"admin", "create-admin", "shorty"},
       "eleven-char\n",
       "admin command failed: password must be at least 12 characters\n"},
      {{"admin", "reset-password", "root"},
       "eleven-char\n",
       "admin command failed: password must be at least 12 characters\n"},
      {{"admin", "create-admin"}, "", "admin command failed: usage: admin create-admin <username> [<password>]\n"},
      {{"admin", "create-admin", "nopass"},
       "",
       "admin command failed: reading password from standard input: no input\n"},
      {{"admin", "reset-password"},
       "",
       "admin command failed: usage: admin reset-password <username> [<new-password>]\n"},
      {{"admin", "reset-password", "nobody", "nobody-password"},
       "",
       "admin command failed: user \"nobody\" does not exist\n"},
      {{"admin", "frob"}, "", "admin command failed: unknown admin subcommand \"frob\"\n"},
      {{"audit"}, "", "audit command failed: usage: audit verify\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args, c.input);
    EXPECT_EQ(o.status, 1) << c.want_err;
    EXPECT_EQ(o.err, c.want_err);
    EXPECT_EQ(o.out, "");
  }
  // Still root and the deleted user, whose row counts here: no refused command left an account
  // behind.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM users"), "2");
  // A database that cannot be reached is reported before the subcommand is
  // read: a sentence, then the driver's words on one more line.
  env_["OSTREL_DB_PORT"] = std::to_string(FreePort());
  Outcome o = Run({"admin", "frob"});
  EXPECT_EQ(o.status, 1);
  const std::string want =
      "admin command failed: cannot connect to the database; the OSTREL_DB_ settings must be those the server runs "
      "with\n  ";
  // The driver's own words vary, so only the sentence before them and the indent are compared.
  EXPECT_EQ(o.err.substr(0, want.size()), want) << o.err;
  // One newline ends the sentence and one ends the driver's line; a third would mean that the
  // driver's text was not folded into a single line.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
}

// A pseudo-terminal for the command's standard input: the test types on the
// master side.
struct Terminal {
  // -1 means not open. The constructor opens slave last, so a valid slave implies a valid master
  // and callers need to test only slave.
  int master = -1, slave = -1;
  Terminal() {
    // O_NOCTTY keeps the pair from becoming the test's controlling terminal. The slave can be
    // opened only after grantpt and unlockpt have succeeded.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    for (int fd : {slave, master})
      if (fd >= 0) ::close(fd);
  }
  // Types line once the prompt has turned the echo off (which drops
  // anything typed before).
  bool TypeAtPrompt(std::string_view line) const {
    // Looks every 10 ms up to 3000 times, so it gives up after about 30 seconds if the echo stays
    // on.
    for (int i = 0; i < 3000; ++i) {
      termios t{};
      // The command reads from this same terminal, so the flag it clears there shows up here. A
      // write that takes only part of the line counts as failure.
      if (::tcgetattr(slave, &t) == 0 && !(t.c_lflag & ECHO))
        return ::write(master, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Typed at a terminal, a short password is refused at once, not after it
// has been typed a second time.
TEST_F(AdminCommand, ShortPasswordAtATerminalIsRefusedBeforeTheRepeat) {
  Terminal tty;
  if (tty.slave < 0) GTEST_SKIP() << "no pseudo-terminal available";
  // The input string stays empty because the slave side serves as the child's standard input.
  Child c({"admin", "create-admin", "typist"}, env_, "", tty.slave);
  ASSERT_TRUE(tty.TypeAtPrompt("eleven-char\n"));
  // Only one line was typed, so a command that asked for the repeat would still be waiting here
  // and have no status.
  auto status = c.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "still waiting: " << c.Err();
  EXPECT_EQ(*status, 1);
  // The newline after the prompt comes from the command itself, since the typed one is not echoed.
  EXPECT_EQ(c.Err(),
            "Password (at least 12 characters): \n"
            "admin command failed: password must be at least 12 characters\n");
  EXPECT_EQ(SqlValue("SELECT count(*) FROM users"), "0");
}

}  // namespace
}  // namespace ostrel::servercmd
