/*
 * Runs a real snmpd as a child process and waits until it answers. Start writes the configuration
 * and calls Spawn until an attempt sets ready_; Spawn picks a port, starts the process and polls
 * it with an SNMP Get. The steps share pid_, which is above zero while there is a child to stop
 * and reap; Stop, which the destructor also runs, relies on that.
 */
#include "server/internal/snmp/testing/test_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/internal/netx/policy.h"
#include "server/internal/snmp/client.h"

extern char** environ;

namespace ostrel::snmp::testing {

namespace {

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort() {
  // The port is left at 0 in the bind, so the kernel chooses one and getsockname tells which. The
  // result is 0 if a step fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace

SnmpAgent::~SnmpAgent() { Stop(); }

void SnmpAgent::Start(const std::string& config) {
  dir_.Write("snmpd.conf", config);
  const char* binary = "/usr/sbin/snmpd";
  ASSERT_EQ(::access(binary, X_OK), 0) << "snmpd is missing: run scripts/setup";
  // Another test may take the port between our probe and the agent's bind;
  // then the agent exits and we try the next one.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) Spawn(binary);
  ASSERT_TRUE(ready_) << "snmpd did not come up:\n" << Log();
}

void SnmpAgent::Spawn(const char* binary) {
  port_ = FreeUdpPort();
  const std::string conf = dir_.File("snmpd.conf");
  const std::string log = dir_.File("snmpd.log");
  const std::string endpoint = "udp:127.0.0.1:" + std::to_string(port_);
  // -f keeps snmpd in the foreground, so pid_ stays the agent's own process, and -C leaves out the
  // default configuration files.
  std::vector<std::string> args = {binary, "-f", "-Lo", "-C", "-c", conf, endpoint};
  // These come before the inherited entries because glibc's getenv takes the first match.
  std::vector<std::string> env = {"SNMP_PERSISTENT_DIR=" + dir_.File("persist"), "MIBS="};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier attempts for the failure message in Start.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The pointers lead into args and env, which must not change before posix_spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }

  auto policy = netx::DefaultPolicy();
  (void)policy->AddAllowedCIDR("127.0.0.0/8");
  const Client probe = NewClient("127.0.0.1", port_, "public", 1, std::chrono::milliseconds(200), 0, policy);
  const std::string oid[] = {"1.3.6.1.2.1.1.5.0"};
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    // The child has exited and is now reaped, so its number may be reused and must not be
    // signalled later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (probe.Get(Context::Background(), oid).ok()) {
      ready_ = true;
      return;
    }
    // Until the agent binds, the kernel refuses at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Still no answer after 50 tries, at least five seconds: end this child before the next attempt
  // overwrites pid_.
  Stop();
}

void SnmpAgent::Stop() {
  // This guard matters: kill with -1 signals every process it may, and with 0 the caller's process
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string SnmpAgent::Log() const {
  std::ifstream in(dir_.File("snmpd.log"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ostrel::snmp::testing
