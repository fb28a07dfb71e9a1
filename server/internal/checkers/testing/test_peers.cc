/*
 * Gives probe tests something real to talk to: loopback sockets, child server programs and
 * separate network namespaces. TcpPeer runs a test's handler on its own thread until an eventfd
 * stops it. The redis and unbound peers go through StartListening, which picks a port with
 * FreePort, spawns the program through Process and connects until it listens, trying another port
 * if it does not. Their constructors report trouble as text in Failure(), so a test has to look
 * there before using the port. RunInNetns does its work on a short-lived thread and also reports
 * by text.
 */
#include "server/internal/checkers/testing/test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace ostrel::checkers::testing {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Returns a bound socket that does not listen yet, or -1. Port 0 lets the kernel choose, and
// PortOf then tells which one it was.
int BindLoopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // Closing before the check matters: the text is buffered, so a full disk or a /proc setting that
  // refuses the value may show only when it is flushed.
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

std::shared_ptr<netx::Policy> LoopbackPolicy() {
  auto p = netx::NewPolicyFromConfig({}, std::vector<std::string>{"127.0.0.0/8", "::1/128", "2001:db8::/32"});
  return p.ok() ? *p : nullptr;
}

Target MakeTarget(std::string config, std::chrono::nanoseconds timeout, bool upside_down) {
  Target t;
  t.config = std::move(config);
  t.timeout = timeout;
  t.upside_down = upside_down;
  return t;
}

// The kernel picks a TCP port, and the same number is then tried for UDP while the TCP socket
// still holds it. If TCP gets 40001 and UDP 40001 is taken, both are given up and the next of 50
// attempts begins. Returns 0 when none succeeds.
uint16_t FreePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = BindLoopback(SOCK_STREAM, 0);
    if (tcp < 0) continue;
    const uint16_t port = PortOf(tcp);
    const int udp = BindLoopback(SOCK_DGRAM, port);
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
      return port;
    }
  }
  return 0;
}

// Relies on fd_ being declared before port_, since members are initialized in that order. Port 0
// means the bind failed.
ClosedPort::ClosedPort() : fd_(BindLoopback(SOCK_STREAM, 0)), port_(fd_ >= 0 ? PortOf(fd_) : 0) {}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReadRequestHead(int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    req.append(buf, static_cast<size_t>(n));
  }
  return req;
}

void SendText(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int BindLoopback6(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// If the bind fails, Port() is 0 and Serve returns at once; the eventfd and thread are still made,
// so the destructor works the same way. The thread starts last because it reads both descriptors.
TcpPeer::TcpPeer(std::function<void(int)> handle, uint16_t port, bool ipv6) : handle_(std::move(handle)) {
  fd_ = ipv6 ? BindLoopback6(port) : BindLoopback(SOCK_STREAM, port);
  if (fd_ >= 0) ::listen(fd_, 16);
  port_ = fd_ >= 0 ? PortOf(fd_) : 0;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

TcpPeer::~TcpPeer() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void TcpPeer::Serve() {
  while (fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counted before the handler runs, so a client that has received an answer is already included
    // in Accepted().
    ++accepted_;
    // The handler must not close the descriptor, as it is closed right after. An empty handler
    // makes a peer that accepts and hangs up.
    if (handle_) handle_(c);
    ::close(c);
  }
}

// Needs at least the program name in argv, which is looked up in PATH. Call it only when no
// earlier program is running, because pid_ is overwritten and the old one could no longer be
// stopped.
std::string Process::Start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) return argv[0] + ": " + std::strerror(rc);
  pid_ = pid;
  return "";
}

// Asks with TERM, checks every 10 ms for up to 5 s, then kills and waits. Either way the child is
// reaped, so no zombie stays. Clearing pid_ makes a second call harmless and keeps a signal from
// reaching an unrelated process that later gets the same number.
void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

bool Process::Exited() {
  // A program that was never started, or was already reaped, counts as exited.
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

namespace {

// Waits up to 10 s for proc to listen on 127.0.0.1:port; false at once when
// it ends.
bool WaitForListener(uint16_t port, Process& proc) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    // Checked before connecting: if another process took the port and proc ended because of it,
    // the connect would succeed against that stranger.
    if (proc.Exited()) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// Only a program that fails to listen is retried; a failed argv_for or spawn returns at once,
// since another port would not help. With 10 s of waiting and 5 s of stopping per attempt, a
// program that hangs can take about 45 s. port holds the last one tried, even on failure.
std::string StartListening(Process& proc, uint16_t& port, const std::string& name,
                           const std::function<std::vector<std::string>(uint16_t)>& argv_for) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreePort();
    if (port == 0) return "no free port for " + name;
    const std::vector<std::string> argv = argv_for(port);
    if (argv.empty()) return "preparing " + name + " failed";
    if (std::string error = proc.Start(argv); !error.empty()) return error;
    if (WaitForListener(port, proc)) return "";
    proc.Stop();
  }
  return name + " did not start listening";
}

RedisPeer::RedisPeer(const std::string& password) {
  error_ = StartListening(proc_, port_, "redis-server", [&](uint16_t port) {
    std::vector<std::string> argv = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--protected-mode",   "no",     "--dir",     "/tmp"};
    if (!password.empty()) {
      argv.push_back("--requirepass");
      argv.push_back(password);
    }
    return argv;
  });
}

UnboundPeer::UnboundPeer(const std::string& zone, const std::vector<std::string>& records) {
  // The server clause without its port, which each start names first.
  std::string conf =
      "  interface: 127.0.0.1\n"
      "  do-ip6: no\n"
      "  username: \"\"\n"
      "  chroot: \"\"\n"
      "  directory: \"" +
      dir_.Path() +
      "\"\n"
      "  pidfile: \"\"\n"
      "  use-syslog: no\n"
      "  do-daemonize: no\n"
      "  rrset-roundrobin: no\n"
      "  access-control: 127.0.0.0/8 allow\n"
      "  module-config: \"iterator\"\n"
      "  local-zone: \"" +
      zone + "\" static\n";
  // Single quotes let a record contain double quotes, as TXT data does.
  for (const std::string& r : records) conf += "  local-data: '" + r + "'\n";
  conf += "remote-control:\n  control-enable: no\n";
  const std::string path = dir_.File("unbound.conf");
  error_ = StartListening(proc_, port_, "unbound", [&](uint16_t port) {
    const std::string with_port = "server:\n  port: " + std::to_string(port) + "\n" + conf;
    // An empty argument list tells StartListening that preparation failed. The file is rewritten
    // on each attempt because the port is in it.
    if (!WriteFile(path, with_port)) return std::vector<std::string>{};
    // -d keeps unbound in the foreground, so the spawned pid is the server itself and Stop and
    // Exited act on the right process.
    return std::vector<std::string>{"unbound", "-d", "-c", path};
  });
}

// Members are destroyed in reverse order, so dir_ would go before proc_; stopping here ends
// unbound while its directory still exists.
UnboundPeer::~UnboundPeer() { proc_.Stop(); }

std::string RunInNetns(const NetnsOptions& opts, const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    // Namespaces and capabilities belong to the thread: the rest of the
    // test process keeps its own network and rights.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first and adds IFF_UP to them, so the others are written back
    // unchanged.
    const bool up =
        ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    ::close(s);
    if (!up) {
      why = std::string("bringing lo up: ") + std::strerror(errno);
      return;
    }
    // Files under /proc/sys/net show the namespace of the thread that opens them, so these writes
    // leave the host's settings alone.
    if (!opts.ping_group_range.empty() && !WriteFile("/proc/sys/net/ipv4/ping_group_range", opts.ping_group_range)) {
      why = "writing net.ipv4.ping_group_range failed";
      return;
    }
    if (opts.ignore_echo && (!WriteFile("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1") ||
                             !WriteFile("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"))) {
      why = "writing icmp echo_ignore_all failed";
      return;
    }
    if (opts.drop_net_raw) {
      // Version 3 spreads capabilities over two 32-bit words, hence two data entries; pid 0 means
      // the calling thread. The raw call changes this thread alone, and the right is gone for good
      // once it leaves the permitted set.
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &hdr, data) != 0) {
        why = std::string("capget: ") + std::strerror(errno);
        return;
      }
      const uint32_t bit = 1u << CAP_NET_RAW;  // CAP_NET_RAW < 32: first word
      data[0].effective &= ~bit;
      data[0].permitted &= ~bit;
      data[0].inheritable &= ~bit;
      if (::syscall(SYS_capset, &hdr, data) != 0) {
        why = std::string("capset: ") + std::strerror(errno);
        return;
      }
    }
    // An exception leaving fn would end the whole process, as it runs on a plain std::thread.
    fn();
  });
  t.join();
  return why;
}

}  // namespace ostrel::checkers::testing
