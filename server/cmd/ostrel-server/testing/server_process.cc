#include "server/cmd/ostrel-server/testing/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

Result<uint16_t> FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) return Error::New("no free loopback port");
  return ntohs(a.sin_port);
}

}  // namespace ostrel::servercmd::testing
