// Test helper: runs the built ostrel program as a child process with pipes,
// feeding its standard input and collecting what it prints. The including
// test target defines OSTREL_CLIENT_BINARY as the program's path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::client::testing {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class Child {
 public:
  explicit Child(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), OSTREL_CLIENT_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  void Write(std::string_view text) { (void)!::write(in_, text.data(), text.size()); }
  // Ends the child's standard input.
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads output until stdout holds text; false after the time limit.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (result_.out.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !Pump(100)) return result_.out.find(text) != std::string::npos;
    }
    return true;
  }

  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Pump(100) && std::chrono::steady_clock::now() < end) {
    }
    int st = 0;
    if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);  // still talking after the limit
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result_;
  }

 private:
  // Moves available output into result_; false once both pipes are closed.
  bool Pump(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(fds, 2, timeout_ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::string& into = i == 0 ? result_.out : result_.err;
      int& fd = i == 0 ? out_ : err_;
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  Outcome result_;
};

inline Outcome RunClient(std::vector<std::string> args, const std::string& cwd = "") {
  Child c(std::move(args), cwd);
  return c.Wait();
}

}  // namespace ostrel::client::testing
