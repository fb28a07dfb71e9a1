// Test support: the real ostrel-server on loopback, for end-to-end tests of
// the client against it.
//
// StartServer gives the server a fresh migrated database of its own (from
// DATABASE_URL, see server/internal/store/testing), a fixed master key and a
// free loopback port, starts `ostrel-server serve` as a child process and
// returns once it listens. The account helpers prepare what a test signs in
// with: an administrator made by the server's own admin command, an enrolled
// authenticator, expired access tokens. Destroying the server stops the child
// and drops its database.
//
//   auto server = servercmd::testing::StartServer();
//   ASSERT_TRUE(server.ok()) << server.error().Text();
//   ASSERT_FALSE((*server)->CreateAdmin("root", "root-password-12"));
//   auto secret = (*server)->EnrolTotp("root");          // base32
//   ... sign in at (*server)->BaseUrl() with TotpCodeNow(*secret) ...
//
// Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "server/cmd/ostrel-server/testing/server_process.h"  // kTestMasterKey

namespace ostrel::store::testing {
class TestDatabase;
}

namespace ostrel::servercmd::testing {

class RealServer {
 public:
  ~RealServer();  // stops the server and drops its database
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  const std::string& BaseUrl() const { return base_url_; }  // "http://127.0.0.1:<port>"
  uint16_t Port() const { return port_; }

  // Runs `ostrel-server admin create-admin username password`.
  Error CreateAdmin(std::string_view username, std::string_view password);

  // Gives the user a fresh, confirmed authenticator and makes sign-in ask for
  // it; returns its secret in base32 (what an authenticator app is given).
  Result<std::string> EnrolTotp(std::string_view username);

  // Ends every access token issued to the user (refresh tokens stay good),
  // as if their lifetime had passed.
  Error ExpireAccessTokens(std::string_view username);

  // The first column of the first row of sql, run as the database superuser
  // ("" for NULL or no row).
  Result<std::string> SqlValue(std::string_view sql);

  // Runs another ostrel-server command against the same database; its output.
  Result<std::string> RunCommand(const std::vector<std::string>& args);

  // What the server wrote to stdout and stderr so far (for failure messages).
  std::string Log() const;

  // Stops the server (SIGTERM, then SIGKILL after 30 s); idempotent.
  void Stop();

 private:
  friend Result<std::unique_ptr<RealServer>> StartServer();
  RealServer() = default;

  std::unique_ptr<store::testing::TestDatabase> db_;
  std::map<std::string, std::string> env_;
  ostrel::testing::TempDir dir_{"server"};
  std::string base_url_;
  uint16_t port_ = 0;
  int pid_ = -1;
};

// Starts the server with its own database; fails (never skips) without
// DATABASE_URL.
Result<std::unique_ptr<RealServer>> StartServer();

// The six-digit code of a base32 secret for the current time step, or for a
// later one (the server takes the next step's code too; each step's code
// signs in once only, so a second sign-in within 30 s uses steps_ahead 1).
Result<std::string> TotpCodeNow(std::string_view base32_secret, int steps_ahead = 0);

}  // namespace ostrel::servercmd::testing
