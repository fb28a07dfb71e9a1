// The transport against hostile or vanishing clients: exact header limit,
// malformed chunked bodies, clients that leave while their request waits or
// runs or close as soon as they have their answer, and probes that must not
// queue behind busy handlers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/pkg/runtime/text.h"
#include "server/internal/httpd/running_server.h"
#include "server/internal/httpd/server.h"
#include "server/internal/httpd/testing/test_client.h"

namespace ostrel::httpd {
namespace {

using testing::Get;
using testing::RawExchange;

using Running = testing::RunningServer;

// A loopback socket connected to addr that has sent bytes.
int ConnectAndSend(const std::string& addr, std::string_view bytes) {
  auto hp = SplitHostPort(addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->second)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// What fd reads until the peer closes (closed) or, failing that, until
// the time is up or until is seen.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received ReadUntilClosed(int fd, std::chrono::milliseconds timeout, std::string_view until = {}) {
  Received got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (until.empty() || got.bytes.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      got.closed = true;
      break;
    }
    got.bytes.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The server's connections on port that the peer has closed and the
// server has not (CLOSE-WAIT), from the kernel's table.
int HalfClosedOnPort(const std::string& addr) {
  const int port = std::stoi(SplitHostPort(addr)->second);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    n += std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "08";
  }
  return n;
}

// A connection that sends bytes and then goes away without reading.
class Leaver {
 public:
  Leaver(const std::string& addr, std::string_view bytes) : fd_(ConnectAndSend(addr, bytes)) {}
  ~Leaver() { Leave(); }
  void Leave() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Lets handlers through one at a time, when the test says so.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

// A request whose header section (request line to blank line) has n bytes.
std::string RequestWithHeaderBytes(size_t n) {
  const std::string head = "GET /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return head + std::string(n - head.size() - end.size(), 'p') + end;
}

TEST(ServerLimits, HeaderLimitIsExact) {
  Running srv([](Request&) { return Response::Text(200, "ok"); });
  for (size_t n : {size_t{65536}, size_t{65537}, size_t{65568}}) {
    std::string out = RawExchange(srv.Addr(), RequestWithHeaderBytes(n));
    EXPECT_EQ(out.substr(0, 12), n <= 65536 ? "HTTP/1.1 200" : "HTTP/1.1 431") << n;
  }
}

TEST(ServerLimits, MalformedChunkedBodyIsAnsweredBeforeTheClose) {
  Running srv([](Request& r) {
    auto body = r.Body();
    return Response::Text(200, body.ok() ? std::string(*body) : body.error().Text());
  });
  const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(RawExchange(srv.Addr(), head + "zz\r\nhello\r\n0\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(RawExchange(srv.Addr(), head + "5\r\nhelloXX0\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  std::string good = RawExchange(srv.Addr(), head + "5\r\nhello\r\n0\r\n\r\n", std::chrono::milliseconds(500));
  EXPECT_EQ(good.substr(0, 12), "HTTP/1.1 200") << good;
  EXPECT_NE(good.find("hello"), std::string::npos);
}

TEST(ServerLimits, ClientThatLeavesCancelsItsRunningRequest) {
  std::atomic<bool> started{false};
  std::atomic<bool> canceled{false};
  Running srv([&](Request& r) {
    if (r.path != "/slow") return Response::Text(200, "ok");
    started = true;
    canceled = r.ctx.SleepFor(std::chrono::seconds(20)).Is(ErrCanceled());
    return Response::Text(200, "late");
  });
  Leaver client(srv.Addr(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  client.Leave();
  EXPECT_TRUE(Eventually([&] { return canceled.load(); }));
  // The connection still serves a client that stays.
  EXPECT_EQ(Get(srv.Url("/next")).status, 200);
}

// Clients that shut their sending side while their request runs (a sign-in
// hashing, which does not stop for the context) and then read: each gets its
// answer, and the server closes right after it instead of waiting for a next
// request that cannot come until the idle time-out.
TEST(ServerLimits, ClientThatHalfClosesIsAnsweredAndReleased) {
  std::atomic<int> started{0};
  Running srv([&](Request&) {
    ++started;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Response::Text(200, "ok");
  });
  constexpr int kClients = 4;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(ConnectAndSend(srv.Addr(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Eventually([&] { return started.load() == kClients; }));
  for (int fd : fds) shutdown(fd, SHUT_WR);
  for (int fd : fds) {
    const Received got = ReadUntilClosed(fd, std::chrono::seconds(3));
    EXPECT_EQ(got.bytes.substr(0, 12), "HTTP/1.1 200") << got.bytes;
    EXPECT_TRUE(got.closed) << "still open 3 s after the answer";
    close(fd);
  }
}

// Clients that close as soon as they have read their answer's head leave
// nothing open on the server's side, however their close meets the end of
// the server's write.
TEST(ServerLimits, ConnectionsClosedAfterTheirAnswerAreReleased) {
  Running srv([](Request&) { return Response::Text(200, "ok"); });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const int fd = ConnectAndSend(srv.Addr(), "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
        const Received got = ReadUntilClosed(fd, std::chrono::seconds(5), "\r\n\r\n");
        EXPECT_EQ(got.bytes.substr(0, 12), "HTTP/1.1 200");
        close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_TRUE(Eventually([&] { return HalfClosedOnPort(srv.Addr()) == 0; })) << HalfClosedOnPort(srv.Addr());
}

// An answer held back waits on the connection, not on a worker: the one
// worker answers others meanwhile. A held answer leaves after its time, a
// stop sends the rest at once, and a client that leaves is let go at once.
TEST(ServerLimits, HeldAnswersHoldNoThread) {
  Running srv(
      [](Request& r) {
        Response resp = Response::Text(200, r.path);
        if (r.path == "/short") resp.hold_for = std::chrono::milliseconds(600);
        if (r.path == "/long") resp.hold_for = std::chrono::seconds(60);
        return resp;
      },
      [](ServerOptions& o) {
        o.max_workers = 1;
        o.core_workers = 1;
      });
  const auto sent = std::chrono::steady_clock::now();
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) held.push_back(ConnectAndSend(srv.Addr(), "GET /short HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all handled, none answered
  auto now = Get(srv.Url("/now"));
  EXPECT_EQ(now.status, 200);
  // Held by a thread, it would wait behind 20 holds of 0.6 s each.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  for (int fd : held) {
    const Received got = ReadUntilClosed(fd, std::chrono::seconds(5), "\r\n\r\n");
    EXPECT_EQ(got.bytes.substr(0, 12), "HTTP/1.1 200") << got.bytes;
    close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(600));

  {
    Leaver gone(srv.Addr(), "GET /long HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(Eventually([&] { return HalfClosedOnPort(srv.Addr()) == 0; })) << HalfClosedOnPort(srv.Addr());

  const int waiting = ConnectAndSend(srv.Addr(), "GET /long HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stop = std::chrono::steady_clock::now();
  std::thread stopper([&] { (void)srv.server().Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5))); });
  const Received got = ReadUntilClosed(waiting, std::chrono::seconds(5));
  stopper.join();
  EXPECT_EQ(got.bytes.substr(0, 12), "HTTP/1.1 200") << got.bytes;
  EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos) << got.bytes;
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(2));
  close(waiting);
}

TEST(ServerLimits, QueuedRequestOfAClientThatLeftIsNeverRun) {
  Gate gate;
  std::atomic<int> ran{0};
  Running srv(
      [&](Request& r) {
        if (r.path == "/block") gate.Wait();
        if (r.path == "/queued") ++ran;
        return Response::Text(200, "ok");
      },
      [](ServerOptions& o) { o.max_workers = 1; });
  std::thread blocker([&] { (void)Get(srv.Url("/block")); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  {
    Leaver queued(srv.Addr(), "GET /queued HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // read and queued behind /block
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close is seen
  gate.Open();
  blocker.join();
  EXPECT_EQ(Get(srv.Url("/after")).status, 200);
  EXPECT_EQ(ran.load(), 0);
}

TEST(ServerLimits, OwnLaneAnswersWhileEveryWorkerIsBusy) {
  Gate gate;
  Running srv(
      [&](Request& r) {
        if (r.path == "/block") gate.Wait();
        return Response::Text(200, r.path);
      },
      [](ServerOptions& o) {
        o.max_workers = 2;
        o.own_lane = [](const Request& r) { return r.path == "/probe"; };
      });
  std::vector<std::thread> blockers;
  for (int i = 0; i < 4; ++i) blockers.emplace_back([&] { (void)Get(srv.Url("/block")); });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 2; }));
  auto probe = Get(srv.Url("/probe"));
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "/probe\n");
  gate.Open();
  for (auto& t : blockers) t.join();
}

TEST(ServerLimits, ShutdownEndsOnTimeWithAHandlerThatNeverReturns) {
  Gate gate;
  auto srv = std::make_unique<Running>([&](Request& r) {
    if (r.path == "/stuck") gate.Wait();  // ignores its context
    return Response::Text(200, "ok");
  });
  Leaver stuck(srv->Addr(), "GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  auto start = std::chrono::steady_clock::now();
  Error err = srv->server().Shutdown(Context::Background().WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  gate.Open();  // only now can the server be destroyed
  srv.reset();
}

}  // namespace
}  // namespace ostrel::httpd
