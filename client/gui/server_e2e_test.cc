// The real client against the real server: an administrator made with the
// server's admin command signs in through the window, and the server holds
// the tokens it issued. Needs PostgreSQL (DATABASE_URL), xvfb-run and xdotool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/internal/prefs/store.h"
#include "server/internal/store/testing/test_database.h"

extern char** environ;

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// A child process whose standard output is read while it runs.
class Process {
 public:
  Process(const std::vector<std::string>& args, const Env& extra) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : extra) env_s.push_back(k + "=" + v);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (!extra.count(v.substr(0, v.find('=')))) env_s.push_back(v);
    }
    std::vector<std::string> args_s = args;
    std::vector<char*> argv, envp;
    for (auto& a : args_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Process() {
    if (!done_) {
      ::kill(pid_, SIGTERM);
      Wait(30s);
    }
    ::close(fd_);
  }
  // Reads output until text appears, the output ends or the limit passes.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<size_t>(n));
    }
    return out_.find(text) != std::string::npos;
  }
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      WaitFor("\x01", 50ms);  // drain output meanwhile
    }
    return -1;
  }
  const std::string& Out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool done_ = false;
  std::string out_;
};

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ServerSignIn : public store::testing::DatabaseTest {};

TEST_F(ServerSignIn, TheWindowSignsInToTheRealServer) {
  auto admin = store::testing::AdminConfig();
  ASSERT_TRUE(admin.ok()) << admin.error().Text();
  Env env = {{"OSTREL_DB_HOST", admin->Get("host")},
             {"OSTREL_DB_PORT", admin->Get("port")},
             {"OSTREL_DB_NAME", Db().Name()},
             {"OSTREL_MASTER_KEY", "0123456789abcdef0123456789abcdef"}};
  {
    Process made({OSTREL_SERVER_BINARY, "admin", "create-admin", "root", "root-password-12"}, env);
    ASSERT_EQ(made.Wait(120s), 0) << made.Out();
  }
  const uint16_t port = FreePort();
  env["OSTREL_HOST"] = "127.0.0.1";
  env["OSTREL_PORT"] = std::to_string(port);
  Process server({OSTREL_SERVER_BINARY, "serve"}, env);
  ASSERT_TRUE(server.WaitFor("http server listening", 120s)) << server.Out();

  char tmpl[] = "/tmp/ostrel-e2e-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  {
    // Mesa's driver keeps allocations that leak checking cannot attribute.
    Process client({"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, url, "root",
                    "root-password-12", dir + "/shot.png", "expect-sign-in"},
                   {{"XDG_CONFIG_HOME", dir}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(client.Wait(280s), 0) << client.Out();
  }
  // The server issued the window's tokens to the administrator.
  EXPECT_EQ(SqlValue("SELECT count(*) > 0 FROM auth_tokens t JOIN users u ON u.id = t.user_id "
                     "WHERE u.username = 'root' AND t.revoked_at IS NULL"),
            "t");
  auto prefs = prefs::Store::Open(dir + "/" + prefs::kAppId + "/preferences.json");
  EXPECT_EQ(prefs->GetString("ostrel.settings.server_url", ""), url);
  EXPECT_EQ(prefs->GetString("ostrel.settings.username", ""), "root");
  std::ifstream in(dir + "/" + prefs::kAppId + "/preferences.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("root-password-12"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::gui
