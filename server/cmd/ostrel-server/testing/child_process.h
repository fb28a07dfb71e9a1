// Test helper: runs the built ostrel-server as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cmd/ostrel-server/testing/server_process.h"

namespace ostrel::servercmd::testing {

using namespace std::chrono_literals;

// A free loopback port (0 after a failed expectation).
inline uint16_t FreePort() {
  auto port = FreeLoopbackPort();
  EXPECT_TRUE(port.ok()) << port.error().Text();
  return port.ok() ? *port : 0;
}

// The real server binary as a child with its own environment (nothing
// inherited), input fed to its stdin and its output piped back. A given
// stdin_fd (a terminal, say) is its standard input instead.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env, const std::string& input = "", int stdin_fd = -1) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, stdin_fd >= 0 ? stdin_fd : in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    Env child_env = env;
    // The sanitizer settings, so the child's leak report honours the same
    // suppressions as the test process's; the list of suppressions used
    // would land on the standard error the tests compare.
    if (const char* asan = ::getenv("ASAN_OPTIONS")) child_env["ASAN_OPTIONS"] = asan;
    if (const char* lsan = ::getenv("LSAN_OPTIONS"))
      child_env["LSAN_OPTIONS"] = std::string(lsan) + ":print_suppressions=0";
    auto pid = SpawnServer(args, child_env, fa);
    EXPECT_TRUE(pid.ok()) << pid.error().Text();
    if (pid.ok()) {
      pid_ = *pid;
    } else {
      status_ = -1;  // nothing to wait for or stop
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Reads output until stdout holds a line containing text, or the time is up.
  bool WaitForLine(std::string_view text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Pump(left)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Exit status once the child ends (nullopt when it outlives the limit).
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      Pump(20ms);
    }
    while (Pump(0ms)) {
    }
    return status_;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  // Every stdout line parsed as JSON (fails the test on a line that is not).
  std::vector<nlohmann::json> LogLines() const {
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out_.substr(start, nl - start);
      auto j = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
      lines.push_back(j);
    }
    return lines;
  }

 private:
  // Reads what is available within limit; false once both pipes are closed.
  bool Pump(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_closed_ && err_closed_) return false;
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return !(out_closed_ && err_closed_);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      bool& closed = i == 0 ? out_closed_ : err_closed_;
      if (n <= 0) {
        closed = true;
        fds[i].fd = -1;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_closed_ = false, err_closed_ = false;
  std::string out_, err_;
  std::optional<int> status_;
};

struct Outcome {
  int status;
  std::string out, err;
};

}  // namespace ostrel::servercmd::testing
