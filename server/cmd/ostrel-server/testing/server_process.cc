#include "server/cmd/ostrel-server/testing/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "server/internal/store/testing/test_database.h"

namespace ostrel::servercmd::testing {

Result<int> SpawnServer(const std::vector<std::string>& args, const Env& env,
                        const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> argv_s{OSTREL_SERVER_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, OSTREL_SERVER_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) {
    return Error::New(std::string("cannot start ") + OSTREL_SERVER_BIN);
  }
  return static_cast<int>(pid);
}

Result<Env> DatabaseEnv(std::string_view db_name) {
  auto admin = store::testing::AdminConfig();
  if (!admin.ok()) return admin.error();
  return Env{{"OSTREL_DB_HOST", admin->Get("host")},
             {"OSTREL_DB_PORT", admin->Get("port").empty() ? "5432" : admin->Get("port")},
             {"OSTREL_DB_NAME", std::string(db_name)},
             {"OSTREL_MASTER_KEY", kTestMasterKey}};
}

Env ServeOnLoopback(Env env, uint16_t port) {
  env["OSTREL_HOST"] = "127.0.0.1";
  env["OSTREL_PORT"] = std::to_string(port);
  return env;
}

namespace {

// Whether a dual-stack wildcard bind of port succeeds now: nothing is bound
// to it on any local address, IPv4 or IPv6.
bool PortIsFree(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<uint16_t> FreeLoopbackPort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port
  // handed out there can be taken as the local port of some outgoing
  // connection before the server binds it.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<uint16_t>(pick(rng));
    if (PortIsFree(port)) return port;
  }
  return Error::New("no free loopback port");
}

}  // namespace ostrel::servercmd::testing
