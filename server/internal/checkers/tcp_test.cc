/*
 * Runs the TCP checker against real loopback sockets. Each peer case starts a small server whose
 * callback plays the remote side, then builds the JSON configuration around its port and compares
 * the result. The other tests cover a closed port, which is a true outage that upside_down
 * inverts, and unusable settings, which must never come out as up.
 */
#include "server/internal/checkers/tcp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "server/internal/checkers/probe.h"
#include "server/internal/checkers/testing/test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;
using testing::SendText;
using testing::TcpPeer;

void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Reads what the client sent, then answers with its first bytes.
void Echo(int fd) {
  // One recv is enough here: the greeting "HELO probe\r\n" is 12 bytes, well within the 64.
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) SendText(fd, std::string(buf, static_cast<size_t>(n)));
}

TEST(TCPCheckerTest, ProbesRealPeers) {
  struct Case {
    const char* name;
    std::function<void(int)> peer;
    const char* extra;  // JSON members after hostname and port
    std::chrono::milliseconds timeout;
    bool up;
    // Failures are matched in part because their text can hold details that change from run to
    // run, such as a port.
    const char* diagnostic;  // exact when up, else a part of it
  };
  const Case cases[] = {
      {"connect only", nullptr, "", 10s, true, ""},
      {"banner found", [](int fd) { SendText(fd, "SSH-2.0-test\r\n"); }, R"(,"expected_banner":"SSH-2.0")", 10s, true,
       ""},
      {"greeting echoed", Echo, R"(,"send_data":"HELO probe\r\n","expected_banner":"HELO probe")", 10s, true, ""},
      {"wrong banner", [](int fd) { SendText(fd, "220 smtp ready\r\n"); }, R"(,"expected_banner":"SSH")", 10s, false,
       "expected banner \"SSH\" not found"},
      {"banner in two pieces is judged on the first",
       [](int fd) {
         SendText(fd, "SS");
         // The pause keeps the two pieces from arriving together. The checker reads once, sees
         // "SS" and fails, though "SSH-2.0" would have been complete a second later.
         Sleep(1s);
         SendText(fd, "H-2.0");
       },
       R"(,"expected_banner":"SSH")", 10s, false, "expected banner \"SSH\" not found"},
      {"banner after the time-out",
       [](int fd) {
         // The peer waits 800 ms against a time-out of 300 ms, so the read gives up before any
         // byte arrives.
         Sleep(800ms);
         SendText(fd, "SSH-2.0");
       },
       R"(,"expected_banner":"SSH")", 300ms, false, "failed reading banner: read tcp [ip-redacted]:"},
      {"peer hangs up silently", [](int) {}, R"(,"expected_banner":"SSH")", 10s, false, "failed reading banner: EOF"},
  };
  // The default policy refuses loopback addresses, so these tests need one that lets them through.
  auto policy = testing::LoopbackPolicy();
  TCPChecker checker(policy, NewProbeLimiter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPeer peer(c.peer);
    const std::string config = fmt::format(R"({{"hostname":"127.0.0.1","port":{}{}}})", peer.Port(), c.extra);
    const Result r = checker.Check(Context(), MakeTarget(config, c.timeout));
    EXPECT_EQ(r.raw_success, c.up);
    EXPECT_EQ(r.success, c.up);
    if (c.up) {
      EXPECT_EQ(r.diagnostic, "");
      // Compared as a whole, so a further member in the details would fail the test.
      EXPECT_EQ(r.details, (json::Value{{"port", peer.Port()}}));
    } else {
      EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
    }
  }
}

TEST(TCPCheckerTest, ClosedPortIsDownAndUpsideDownTurnsItUp) {
  const testing::ClosedPort closed;
  // The port is closed while the object exists, so closed has to outlive the checks below.
  const uint16_t port = closed.Port();
  TCPChecker checker(testing::LoopbackPolicy(), NewProbeLimiter());
  const std::string config = fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", port);
  for (const bool upside_down : {false, true}) {
    const Result r = checker.Check(Context(), MakeTarget(config, 10s, upside_down));
    EXPECT_FALSE(r.raw_success);
    // A refused connection is the target's own state, so upside_down turns it into success while
    // raw_success stays false.
    EXPECT_EQ(r.success, upside_down);
    EXPECT_NE(r.diagnostic.find("connection refused"), std::string::npos) << r.diagnostic;
    EXPECT_EQ(r.diagnostic.find("127.0.0.1"), std::string::npos) << "addresses are redacted: " << r.diagnostic;
  }
}

TEST(TCPCheckerTest, UnusableConfigurationIsNeverUp) {
  const struct {
    const char* config;
    const char* diagnostic;
  } cases[] = {
      {R"({"hostname":"127.0.0.1"})", "hostname and valid port are required"},
      {R"({"port":80})", "hostname and valid port are required"},
      {R"({"hostname":"127.0.0.1","port":70000})", "hostname and valid port are required"},
      {R"({"hostname":"127.0.0.1","port":"80"})",
       "invalid TCP config: json: cannot unmarshal string into field TCPConfig.port of type int64"},
      // The default policy refuses loopback before any packet is sent.
      {R"({"hostname":"127.0.0.1","port":80})", "destination address is blocked by security policy"},
  };
  TCPChecker checker(netx::DefaultPolicy(), NewProbeLimiter());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Running upside down makes the test strict: had one of these faults been returned as a failed
    // Verdict, success would be true. False for both flags shows that the check counts as not
    // attempted.
    const Result r = checker.Check(Context(), MakeTarget(c.config, 1s, /*upside_down=*/true));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.raw_success);
    EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
  }
}

}  // namespace
}  // namespace ostrel::checkers
