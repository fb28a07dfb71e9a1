// Runs the real ostrel-server binary as a child process: command dispatch,
// exit statuses, error prefixes, and serve's start-up and shut-down.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/cmd/ostrel-server/testing/child_process.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::servercmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Env;
using testing::FreePort;
using testing::kTestMasterKey;
using testing::Outcome;

// Runs the binary to its end and collects status and output. A child still running after 60 s is
// recorded as a failure without aborting the test, and its status becomes -1, which matches
// neither the 0 nor the 1 that callers expect.
Outcome RunServer(const std::vector<std::string>& args, const Env& env) {
  Child c(args, env);
  auto st = c.Wait(60s);
  EXPECT_TRUE(st.has_value()) << "still running";
  return {st.value_or(-1), c.Out(), c.Err()};
}

// A database address where nothing listens.
Env NoDatabaseEnv(uint16_t http_port) {
  // The password is a distinctive string so that a test can search the server's output for it.
  return {{"OSTREL_PORT", std::to_string(http_port)},
          {"OSTREL_DB_HOST", "127.0.0.1"},
          {"OSTREL_DB_PORT", std::to_string(FreePort())},
          {"OSTREL_DB_PASSWORD", "Sup3r-Secret-Pw"},
          {"OSTREL_MASTER_KEY", kTestMasterKey}};
}

// Returns a copy of the first line whose "msg" equals msg, so the result stays valid when lines is
// a temporary, as in a call on LogLines(). A line without "msg" counts as having an empty one.
std::optional<nlohmann::json> FindMsg(const std::vector<nlohmann::json>& lines, std::string_view msg) {
  for (const auto& l : lines) {
    if (l.value("msg", "") == msg) return l;
  }
  return std::nullopt;
}

// Port 70000 is outside the valid range and stops other commands, so status 0 here shows that
// version answers without a valid configuration.
TEST(ServerProcessTest, VersionInEverySpellingEvenWithBadConfig) {
  std::string first;
  for (const char* spelling : {"version", "-v", "-version", "--version"}) {
    Outcome o = RunServer({spelling}, {{"OSTREL_PORT", "70000"}});
    EXPECT_EQ(o.status, 0) << spelling;
    EXPECT_EQ(o.err, "") << spelling;
    EXPECT_EQ(o.out.rfind("Ostrel v", 0), 0u) << o.out;
    // The first newline being the last character proves there is exactly one line and that it is
    // terminated.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: " << o.out;
    if (first.empty()) first = o.out;
    EXPECT_EQ(o.out, first) << spelling;
  }
}

// Command names are matched by exact case, and "-help" is refused although "-h", "--help" and the
// single-dash "-version" are accepted.
TEST(ServerProcessTest, UnknownCommandsListTheCommands) {
  for (const char* cmd : {"Serve", "VERSION", "start", "HELP", "-help"}) {
    Outcome o = RunServer({cmd}, {});
    EXPECT_EQ(o.status, 1) << cmd;
    EXPECT_EQ(o.err, std::string("unknown command: ") + cmd +
                         " (available: serve, migrate, healthcheck, admin, audit, version)\n");
    EXPECT_EQ(o.out, "");
  }
}

// Help needs no configuration either, and names every command.
TEST(ServerProcessTest, HelpListsEveryCommand) {
  std::string first;
  for (const char* spelling : {"help", "-h", "--help"}) {
    Outcome o = RunServer({spelling}, {{"OSTREL_PORT", "70000"}});
    EXPECT_EQ(o.status, 0) << spelling;
    EXPECT_EQ(o.err, "") << spelling;
    EXPECT_EQ(o.out.rfind("Usage: ostrel-server [command]\n", 0), 0u) << o.out;
    // The leading newline and two spaces tie each name to the start of its own help entry, so a
    // mention elsewhere in the text does not satisfy the check.
    for (const char* line : {"\n  serve ", "\n  migrate ", "\n  healthcheck ", "\n  admin create-admin <username>",
                             "\n  admin reset-password <username>", "\n  audit verify ", "\n  version ", "\n  help "}) {
      EXPECT_NE(o.out.find(line), std::string::npos) << line << " missing from " << o.out;
    }
    if (first.empty()) first = o.out;
    EXPECT_EQ(o.out, first) << spelling;
  }
}

TEST(ServerProcessTest, FailuresCarryTheCommandPrefix) {
  const std::string bad_port =
      "loading configuration: validating config: invalid port 70000: must be between 1 and 65535";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want_err;
  };
  // No arguments at all must behave like serve, down to the "server error: " prefix. The keyring
  // and egress rows also point at a port where nothing listens: the error they expect shows that
  // serve ends because of the bad setting and not because the database is unreachable.
  const Case cases[] = {
      {{}, {{"OSTREL_PORT", "70000"}}, "server error: " + bad_port + "\n"},
      {{"serve"}, {{"OSTREL_PORT", "70000"}}, "server error: " + bad_port + "\n"},
      {{"migrate"}, {{"OSTREL_PORT", "70000"}}, "migration failed: " + bad_port + "\n"},
      {{"healthcheck"}, {{"OSTREL_PORT", "70000"}}, "healthcheck failed: " + bad_port + "\n"},
      {{"serve"},
       {{"OSTREL_MASTER_KEY_FILE", "/nonexistent/key"}},
       "server error: loading configuration: resolving master keys: reading secret file \"/nonexistent/key\": "
       "open /nonexistent/key: no such file or directory\n"},
      {{"serve"},
       {{"OSTREL_DB_PORT", std::to_string(FreePort())}, {"OSTREL_DB_HOST", "127.0.0.1"}},
       "server error: initializing secret box: keyring must contain at least one key\n"},
      {{"serve"},
       {{"OSTREL_MASTER_KEY", kTestMasterKey},
        {"OSTREL_DB_PORT", std::to_string(FreePort())},
        {"OSTREL_DB_HOST", "127.0.0.1"},
        {"OSTREL_NETX_DENIED_CIDRS", "10.0.0.0/33"}},
       "server error: initializing network egress policy: "},
      {{"admin"}, {}, "admin command failed: subcommand required: create-admin, reset-password\n"},
      {{"audit", "check"}, {}, "audit command failed: usage: audit verify\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunServer(c.args, c.env);
    EXPECT_EQ(o.status, 1) << c.want_err;
    // Only the start of stderr is compared, because the egress policy row gives just the prefix of
    // its message.
    EXPECT_EQ(o.err.substr(0, c.want_err.size()), c.want_err);
  }
}

// serve without a reachable database: warns, listens, is not ready, and
// stops cleanly on SIGTERM. Run for a wildcard and for an IPv6 loopback host,
// which healthcheck must probe where the server listens.
TEST(ServerProcessTest, ServesWithoutDatabaseAndStopsOnSigterm) {
  struct Case {
    std::string host, want_addr_prefix, allowed_cidrs;
  };
  // The two rows differ in more than the host: the second also sets an allowed prefix, so between
  // them they cover the start-up hint both present and absent.
  const Case cases[] = {{"", "0.0.0.0:", ""}, {"::1", "[::1]:", "127.0.0.0/8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint16_t port = FreePort();
    Env env = NoDatabaseEnv(port);
    if (!c.host.empty()) env["OSTREL_HOST"] = c.host;
    if (!c.allowed_cidrs.empty()) env["OSTREL_NETX_ALLOWED_CIDRS"] = c.allowed_cidrs;
    Child server({"serve"}, env);
    // Waiting for this line orders the test: the probe below needs an open listener, and the
    // signal must reach a server that is already serving.
    ASSERT_TRUE(server.WaitForLine("http server listening", 30s)) << server.Out() << server.Err();

    // The probe gets the server's own environment, so it derives host and port from the same
    // settings. The server is up but has no database, hence a 503 and exit status 1 instead of a
    // connection error.
    Outcome probe = RunServer({"healthcheck"}, env);
    EXPECT_EQ(probe.status, 1);
    EXPECT_EQ(probe.err, "healthcheck failed: healthcheck non-200 status: 503\n");

    server.Signal(SIGTERM);
    auto st = server.Wait(20s);
    ASSERT_TRUE(st.has_value()) << "did not stop within the graceful limit";
    EXPECT_EQ(*st, 0) << server.Err();
    // The database warning must therefore appear in the log on stdout; stderr stays empty when the
    // server stops cleanly.
    EXPECT_EQ(server.Err(), "");

    // Read only after the child has exited, so that the shutdown messages are included.
    auto lines = server.LogLines();
    std::vector<std::string> msgs;
    for (const auto& l : lines) msgs.push_back(l.value("msg", ""));
    // The first warning has to carry the cause in an "error" field.
    auto warn = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.value("level", "") == "WARN"; });
    ASSERT_NE(warn, lines.end()) << server.Out();
    EXPECT_TRUE(warn->contains("error"));
    auto start = FindMsg(lines, "starting ostrel-server");
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["port"], port);
    EXPECT_TRUE((*start)["version"].is_string());
    auto listening = FindMsg(lines, "http server listening");
    ASSERT_TRUE(listening);
    EXPECT_EQ((*listening)["addr"], c.want_addr_prefix + std::to_string(port));
    auto policy = FindMsg(lines, "initialized network egress policy");
    ASSERT_TRUE(policy);
    EXPECT_EQ((*policy)["denied_cidrs"], 0);
    // Without an allowed prefix, the operator learns that probes of this
    // host will be refused, and what allows them.
    const bool hint = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
      return l.value("level", "") == "INFO" &&
             l.value("msg", "").find("OSTREL_NETX_ALLOWED_CIDRS") != std::string::npos;
    });
    EXPECT_EQ(hint, c.allowed_cidrs.empty()) << server.Out();
    // Guards the index below, since size() - 2 would wrap round with fewer than two messages.
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], "graceful shutdown initiated");
    EXPECT_EQ(msgs.back(), "server stopped gracefully");
    EXPECT_EQ(server.Out().find("Sup3r-Secret-Pw"), std::string::npos) << "a password reached the log";
  }
}

TEST(ServerProcessTest, PortInUseEndsWithListenerFailure) {
  // With IPV6_V6ONLY off, this one socket holds the port for IPv4 as well as IPv6, so the server's
  // wildcard listen collides with it whichever family it tries.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // The port is left at zero, so the system picks a free one at bind; getsockname reads it back
  // below.
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket stays open until the server has exited, otherwise the port would be free again.
  // sin6_port is in network byte order, hence ntohs.
  Outcome o = RunServer({"serve"}, NoDatabaseEnv(ntohs(a.sin6_port)));
  ::close(fd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "server error: http server failure: 0.0.0.0:" + std::to_string(ntohs(a.sin6_port)) +
                       " is in use: another server may be running there (OSTREL_PORT changes the port)\n");
}

// With a real database: migrate twice, then a ready server.
TEST(ServerProcessTest, MigratesAndServesWithDatabase) {
  Context ctx = Context::Background().WithTimeout(120s);
  auto db = store::testing::TestDatabase::CreateEmpty(ctx, "ostrel_owner");
  ASSERT_TRUE(db.ok()) << db.error().Text();
  uint16_t port = FreePort();
  auto database_env = testing::DatabaseEnv((*db)->Name());
  ASSERT_TRUE(database_env.ok()) << database_env.error().Text();
  const Env env = testing::ServeOnLoopback(*database_env, port);
  // The second run finds the schema already in place and must still succeed with the same message.
  for (int i = 0; i < 2; ++i) {
    Outcome m = RunServer({"migrate"}, env);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.out, "migrations applied successfully\n");
  }
  Child server({"serve"}, env);
  ASSERT_TRUE(server.WaitForLine("http server listening", 30s)) << server.Out() << server.Err();
  Outcome probe = RunServer({"healthcheck"}, env);
  EXPECT_EQ(probe.status, 0) << probe.err;
  // A successful healthcheck prints nothing on either stream.
  EXPECT_EQ(probe.out + probe.err, "");
  // The test without a database stops the server with SIGTERM; SIGINT has to give the same clean
  // exit.
  server.Signal(SIGINT);
  auto st = server.Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << server.Err();
  // Absence of this message shows that the server connected at start-up.
  EXPECT_FALSE(
      FindMsg(server.LogLines(), "database unavailable; serving without database-backed features until restart"));
}

TEST(ServerProcessTest, MigrateReportsAnUnreachableDatabaseWithoutItsPassword) {
  Env env = NoDatabaseEnv(FreePort());
  // Migrations connect as the owner, so this is the password that could end up in the connection
  // error.
  env["OSTREL_DB_OWNER_PASSWORD"] = "0wner-Secret-Pw";
  Outcome o = RunServer({"migrate"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("migration failed: connecting to postgres as owner: ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.find("0wner-Secret-Pw"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace ostrel::servercmd
