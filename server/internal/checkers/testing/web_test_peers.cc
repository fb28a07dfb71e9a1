/*
 * Runs the TLS and HTTP servers that the probe tests talk to, as child processes on this machine.
 * ChildProcess forks and later reaps one program; both server classes start theirs through it,
 * then poll until the server is ready, so a test may connect as soon as Start returns an empty
 * string. OpenSslServer learns its port from the program's log, while NginxServer is told its
 * ports and tries to connect to them. Destroying a server object stops its process.
 */
#include "server/internal/checkers/testing/web_test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ostrel::checkers::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Port 0 is meaningful here: bind then lets the kernel choose a free port.
sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A file that cannot be opened reads as empty text, so callers can poll a log or append it to an
// error message without checking first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string ChildProcess::Start(const std::vector<std::string>& argv, const std::string& output_file) {
  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls may run between fork and exec in a threaded test binary.
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the fork; the null entry added below ends the
  // list, as execvp requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Close-on-exec keeps these descriptors out of the program. The copies dup2 makes on 0, 1 and 2
  // don't inherit the flag, so they alone survive the exec.
  const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) return "cannot open the child's files";
  const pid_t pid = ::fork();
  // The child is killed if its parent dies first, so a crashed test leaves no server behind. A
  // failed exec ends it with 127; Start has already succeeded by then, and callers notice through
  // Exited.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  if (pid < 0) return "fork failed";
  pid_ = pid;
  return "";
}

bool ChildProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG gives 0 while the child runs. Once it is reaped, pid_ is cleared, because the system
  // may give that number to another process that Stop must not signal.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 3 s for a clean end, polled every 10 ms; after that KILL, and a blocking wait so no
  // zombie remains.
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    if (Exited()) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

uint16_t FreePort(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr(ip, 0);
  socklen_t len = sizeof sa;
  // Stays 0 when bind or getsockname fails, which callers can take as no port.
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

bool PortFree(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr(ip, port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

bool WaitForListener(const std::string& ip, uint16_t port) {
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    // Each attempt gets a new socket, since one whose connect failed can't portably be reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Addr(ip, port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string OpenSslServer::Start(const ostrel::testing::TempDir& dir, const std::string& ip, const std::string& cert,
                                 const std::string& key, const std::vector<std::string>& extra) {
  // Numbers the logs so that each server gets its own, and the search below can't find the ACCEPT
  // line of an earlier one.
  static int counter = 0;
  const std::string log = fmt::format("{}/s_server-{}.log", dir.Path(), ++counter);
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", ip + ":0", "-cert", cert, "-key", key, "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (std::string err = proc_.Start(argv, log); !err.empty()) return err;
  // s_server picks the port and announces it as "ACCEPT ip:port".
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    const std::string out = ReadFile(log);
    if (const size_t at = out.find("ACCEPT " + ip + ":"); at != std::string::npos) {
      const size_t eol = out.find('\n', at);
      if (eol != std::string::npos) {
        port_ = static_cast<uint16_t>(std::atoi(out.c_str() + at + 8 + ip.size()));
        return port_ != 0 ? "" : "s_server announced no port: " + out;
      }
    }
    // A bad option or certificate ends s_server at once; this reports its output instead of
    // waiting out the 10 s.
    if (proc_.Exited()) return "s_server ended: " + out;
    std::this_thread::sleep_for(10ms);
  }
  return "s_server did not start: " + ReadFile(log);
}

std::string NginxServer::Start(const ostrel::testing::TempDir& dir, const std::string& http_block,
                               const std::vector<std::pair<std::string, uint16_t>>& listeners) {
  const std::string& d = dir.Path();
  // With daemon and master_process off, the forked process is nginx itself, so the signals from
  // Stop reach it. Doubled braces are literal ones for fmt; {0} is the directory and {1} the
  // caller's block.
  const std::string conf = dir.Write("nginx.conf", fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
error_log {0}/error.log warn;
pid {0}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp-body;
  proxy_temp_path {0}/tmp-proxy;
  fastcgi_temp_path {0}/tmp-fastcgi;
  uwsgi_temp_path {0}/tmp-uwsgi;
  scgi_temp_path {0}/tmp-scgi;
  default_type text/plain;
{1}
}}
)",
                                                               d, http_block));
  // Debian keeps nginx in /usr/sbin, which is not on every user's PATH.
  const std::string nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
  if (std::string err = proc_.Start({nginx, "-p", d, "-e", d + "/error.log", "-c", conf}, d + "/nginx.out");
      !err.empty())
    return err;
  // Listeners are tried in turn, each with its own 10 s limit; the first that stays silent fails
  // the start and brings nginx's own output along.
  for (const auto& [ip, port] : listeners) {
    if (!WaitForListener(ip, port))
      return fmt::format("nginx is not listening on {}:{}: {}{}", ip, port, ReadFile(d + "/nginx.out"),
                         ReadFile(d + "/error.log"));
  }
  return "";
}

}  // namespace ostrel::checkers::testing
