// Real TLS and HTTP peers for the web probe tests: `openssl s_server` and
// nginx, started as child processes on free loopback ports and stopped by
// their own process ids.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::checkers::testing {

// A program run in the background with its output in a file; stopped (TERM,
// then KILL) when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Empty on success, else why it could not start.
  std::string Start(const std::vector<std::string>& argv, const std::string& output_file);
  void Stop();
  bool Exited();  // reaps it when it has

 private:
  pid_t pid_ = -1;
};

// A TCP port on ip that was free a moment ago.
uint16_t FreePort(const std::string& ip);
// Whether ip:port could be bound just now.
bool PortFree(const std::string& ip, uint16_t port);
// Waits up to 10 s until ip:port accepts a connection.
bool WaitForListener(const std::string& ip, uint16_t port);

// openssl s_server answering with a status page (-www) on ip and a port of
// its choosing.
class OpenSslServer {
 public:
  // cert and key are PEM files; extra goes on the command line as it is.
  // Empty on success, else why it could not start.
  std::string Start(const ostrel::testing::TempDir& dir, const std::string& ip, const std::string& cert,
                    const std::string& key, const std::vector<std::string>& extra = {});
  uint16_t Port() const { return port_; }

 private:
  ChildProcess proc_;
  uint16_t port_ = 0;
};

// nginx in the foreground, single process, all files under dir.
class NginxServer {
 public:
  // http_block is the body of the http {} block; the server waits until
  // every (ip, port) of listeners accepts. Empty on success.
  std::string Start(const ostrel::testing::TempDir& dir, const std::string& http_block,
                    const std::vector<std::pair<std::string, uint16_t>>& listeners);

 private:
  ChildProcess proc_;
};

}  // namespace ostrel::checkers::testing
