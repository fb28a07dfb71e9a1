// Real peers for the probe tests: scripted TCP servers on loopback, a
// redis-server and an unbound resolver started on free ports, and fresh
// network namespaces for the ICMP cases.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/runtime/testing/temp_dir.h"
#include "server/internal/checkers/checker.h"
#include "server/internal/netx/policy.h"

namespace ostrel::checkers::testing {

// The default policy plus 127.0.0.0/8, ::1 and 2001:db8::/32 allowed.
std::shared_ptr<netx::Policy> LoopbackPolicy();

Target MakeTarget(std::string config, std::chrono::nanoseconds timeout = std::chrono::seconds(10),
                  bool upside_down = false);

// A loopback port that was free a moment ago, for both TCP and UDP.
uint16_t FreePort();

// A loopback TCP port that refuses connections for as long as this lives: it
// is bound and never listens, so no other socket can take it meanwhile (a
// port that was merely free may become another test's connection).
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// Accepts connections on 127.0.0.1 (or ::1) and hands each to handle (one at a time,
// on the server's thread); the connection is closed when handle returns.
class TcpPeer {
 public:
  explicit TcpPeer(std::function<void(int fd)> handle, uint16_t port = 0, bool ipv6 = false);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Serve();
  std::function<void(int)> handle_;
  int fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Writes all of text; for handlers.
void SendText(int fd, const std::string& text);

// Reads an HTTP request up to the end of its head (with whatever followed it
// in the last read); empty when the peer closed first.
std::string ReadRequestHead(int fd);

// A program run in the background, stopped (TERM, then KILL) when destroyed.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Empty on success, else why it could not start.
  std::string Start(const std::vector<std::string>& argv);
  void Stop();
  bool Running() const { return pid_ > 0; }
  // True once the program has ended (it is then reaped).
  bool Exited();

 private:
  pid_t pid_ = -1;
};

// Starts the program argv_for(port) gives on a free loopback port and waits
// for it to listen there. A port found free can be taken by a test running
// beside this one before the program binds it, so a program that ends or
// does not listen is started again on another port, three times in all.
// Empty on success, else why not.
std::string StartListening(Process& proc, uint16_t& port, const std::string& name,
                           const std::function<std::vector<std::string>(uint16_t)>& argv_for);

// redis-server on a free loopback port, with no persistence.
class RedisPeer {
 public:
  // Empty password: no authentication.
  explicit RedisPeer(const std::string& password = "");
  std::string Failure() const { return error_; }  // empty once it serves
  uint16_t Port() const { return port_; }

 private:
  Process proc_;
  uint16_t port_ = 0;
  std::string error_;
};

// unbound answering from local data only, on 127.0.0.1 and a free port.
class UnboundPeer {
 public:
  // zone: a local zone name ("probe.test."); records: local-data lines in
  // zone-file form ("www.probe.test. A 10.1.2.3").
  UnboundPeer(const std::string& zone, const std::vector<std::string>& records);
  ~UnboundPeer();
  std::string Failure() const { return error_; }
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Process proc_;
  ostrel::testing::TempDir dir_{"unbound"};
  uint16_t port_ = 0;
  std::string error_;
};

struct NetnsOptions {
  bool drop_net_raw = false;     // this thread loses CAP_NET_RAW
  std::string ping_group_range;  // written to net.ipv4.ping_group_range when set
  bool ignore_echo = false;      // the namespace answers no ICMP echo (v4 and v6)
};

// Runs fn on a thread of its own in a fresh network namespace whose loopback
// interface is up. Returns why the namespace could not be made (empty when
// fn ran), e.g. when not running as root.
std::string RunInNetns(const NetnsOptions& opts, const std::function<void()>& fn);

}  // namespace ostrel::checkers::testing
