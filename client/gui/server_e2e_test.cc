// The real client against the real server: an administrator made with the
// server's admin command signs in through the window, with and without a
// second factor, and the server holds the tokens it issued. Needs PostgreSQL
// (DATABASE_URL), Xvfb and xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/sdk/testing/test_server.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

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

constexpr char kPassword[] = "root-password-12";

// A loopback relay in front of the real server that passes every request on
// and, when the server asks for a second factor, writes the code that is
// current at that moment into the marker file the window script waits for.
class ChallengeRelay {
 public:
  ChallengeRelay(std::string upstream, std::string secret, std::string marker)
      : upstream_(std::move(upstream)), secret_(std::move(secret)), marker_(std::move(marker)) {
    relay_ = std::make_unique<sdk::testing::TestServer>(
        sdk::testing::TestServerOptions{.http = [this](const sdk::testing::TestRequest& r) { return Forward(r); }});
  }
  std::string Url() const { return relay_->Url(); }

 private:
  sdk::testing::TestResponse Forward(const sdk::testing::TestRequest& r) {
    HttpRequest req;
    req.method = r.method;
    req.url = upstream_ + r.target;
    req.body = r.body;
    for (const auto& [name, value] : r.headers) {
      if (EqualFold(name, "Authorization") || EqualFold(name, "Content-Type") || EqualFold(name, "Accept"))
        req.headers.Add(name, value);
    }
    HttpResult res = http_.Do(Context::Background().WithTimeout(60s), req);
    if (!res.ok()) return sdk::testing::TestResponse::Text(502, res.error.Text());
    if (res.response.body.find("\"requires_2fa\":true") != std::string::npos) {
      auto code = servercmd::testing::TotpCodeNow(secret_);
      std::ofstream(marker_ + ".tmp") << (code.ok() ? *code : "");
      std::filesystem::rename(marker_ + ".tmp", marker_);
    }
    sdk::testing::TestResponse out;
    out.status = res.response.status;
    out.body = res.response.body;
    if (auto type = res.response.headers.Get("Content-Type")) out.headers.emplace_back("Content-Type", *type);
    return out;
  }

  const std::string upstream_, secret_, marker_;
  HttpClient http_;
  std::unique_ptr<sdk::testing::TestServer> relay_;
};

class ServerSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = servercmd::testing::StartServer();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->CreateAdmin("root", kPassword));
  }

  // Runs the window in a throwaway X server through the sign-in (and, with a
  // marker, the second factor) against url; the script's exit status.
  int SignInThroughTheWindow(const std::string& url, const std::string& marker = "") {
    std::vector<std::string> args = ui::testing::XServerCommand(
        {OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, url, "root", kPassword, dir_ + "/shot.png", "expect-sign-in"});
    if (!marker.empty()) args.insert(args.end(), {"-", marker});
    // Mesa's driver keeps allocations that leak checking cannot attribute.
    Process client(args, {{"XDG_CONFIG_HOME", dir_}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    const int status = client.Wait(280s);
    EXPECT_EQ(status, 0) << client.Out();
    return status;
  }

  std::string Sql(std::string_view sql) {
    auto v = server_->SqlValue(sql);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : "";
  }

  // The window saved the address and user name, and never the password.
  void ExpectSavedSignIn(const std::string& url) {
    auto prefs = prefs::Store::Open(dir_ + "/" + prefs::kAppId + "/preferences.json");
    EXPECT_EQ(prefs->GetString("ostrel.settings.server_url", ""), url);
    EXPECT_EQ(prefs->GetString("ostrel.settings.username", ""), "root");
    std::ifstream in(dir_ + "/" + prefs::kAppId + "/preferences.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find(kPassword), std::string::npos);
  }

  std::unique_ptr<servercmd::testing::RealServer> server_;
  const testing::TempDir tmp_{"e2e"};
  const std::string& dir_ = tmp_.Path();
};

TEST_F(ServerSignIn, TheWindowSignsInToTheRealServer) {
  ASSERT_EQ(SignInThroughTheWindow(server_->BaseUrl()), 0);
  // The server issued the window's tokens to the administrator.
  EXPECT_EQ(Sql("SELECT count(*) > 0 FROM auth_tokens t JOIN users u ON u.id = t.user_id "
                "WHERE u.username = 'root' AND t.revoked_at IS NULL"),
            "t");
  ExpectSavedSignIn(server_->BaseUrl());
}

TEST_F(ServerSignIn, TheWindowCompletesTheSecondFactor) {
  auto secret = server_->EnrolTotp("root");
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  const std::string marker = dir_ + "/code";
  ChallengeRelay relay(server_->BaseUrl(), *secret, marker);
  ASSERT_EQ(SignInThroughTheWindow(relay.Url(), marker), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The server took the code (it never takes a step twice) and then issued tokens.
  EXPECT_EQ(Sql("SELECT last_step > 0 FROM user_totp t JOIN users u ON u.id = t.user_id WHERE u.username = 'root'"),
            "t");
  EXPECT_EQ(Sql("SELECT count(*) > 0 FROM auth_tokens t JOIN users u ON u.id = t.user_id "
                "WHERE u.username = 'root' AND t.revoked_at IS NULL"),
            "t");
  ExpectSavedSignIn(relay.Url());
}

}  // namespace
}  // namespace ostrel::gui
