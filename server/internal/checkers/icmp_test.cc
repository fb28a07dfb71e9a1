/*
 * Exercises the echo messages, the socket probe, the TCP fallback and the refusal of targets. The
 * message and refusal tests run in the ordinary process, while those that send echoes run inside a
 * network namespace whose options decide which sockets may be opened and whether echoes are
 * answered. Targets are loopback addresses, so a round trip or a refused connect is quick and the
 * duration limits can tell a real answer from an expired wait.
 */
#include "server/internal/checkers/icmp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/internal/checkers/probe.h"
#include "server/internal/checkers/testing/test_peers.h"
#include "server/internal/netx/testing/dns_stub.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;
using testing::NetnsOptions;

// The text must be a valid address literal, as the parse result is dereferenced unchecked.
netx::IpAddr Ip(std::string_view s) { return *netx::IpAddr::Parse(s); }

// Tests that need a network namespace of their own (root; CI runs as root).
class ICMPNetnsTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: ICMP tests need root for network namespaces and raw sockets";
  }
  // An empty string from RunInNetns means success. The assertion returns only from this helper, so
  // the calling test goes on after a failure.
  static void InNetns(const NetnsOptions& opts, const std::function<void()>& fn) {
    ASSERT_EQ(testing::RunInNetns(opts, fn), "");
  }
};

TEST(ICMPEchoTest, ChecksumOfEchoRequests) {
  // The payload "odd" makes an 11-byte message and so covers the padding of an odd last byte; the
  // empty one leaves just the 8-byte header.
  for (const std::string_view payload : {kPingPayload, std::string_view("odd"), std::string_view()}) {
    for (const std::string& m :
         {BuildICMPv4EchoRequest(0xbeef, 3, payload), BuildICMPv6EchoRequest(0x0102, 0xfffe, payload)}) {
      ASSERT_EQ(m.size(), 8 + payload.size());
      EXPECT_EQ(m.substr(8), payload);
      // A message carrying its own checksum sums to zero.
      EXPECT_EQ(InternetChecksum(m), 0);
    }
  }
  const std::string v4 = BuildICMPv4EchoRequest(0xbeef, 3, kPingPayload);
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(v4.substr(0, 2), std::string("\x08\x00", 2));
  EXPECT_EQ(v4.substr(4, 4), std::string("\xbe\xef\x00\x03", 4));
  EXPECT_EQ(BuildICMPv6EchoRequest(1, 1, "")[0], '\x80');
}

// The second setup takes away raw sockets but opens the ping range to all groups, so Open has to
// move on to its datagram attempt.
TEST_F(ICMPNetnsTest, EchoOverRawAndDatagramSockets) {
  const struct {
    const char* name;
    NetnsOptions opts;
  } paths[] = {
      {"raw sockets", {}},
      {"datagram sockets", {.drop_net_raw = true, .ping_group_range = "0 2147483647"}},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    InNetns(path.opts, [&] {
      ICMPChecker checker(testing::LoopbackPolicy(), NewProbeLimiter());
      // Covers both config forms and both address families on each kind of socket.
      for (const char* config : {R"("127.0.0.1")", R"({"hostname":"::1","packets":3})"}) {
        SCOPED_TRACE(config);
        const Result r = checker.Check(Context(), MakeTarget(config, 10s));
        // No TCP peer is started here, so the fallback has nothing to connect to and success has
        // to come from an echo.
        EXPECT_TRUE(r.success) << r.diagnostic;
        EXPECT_GT(r.duration.count(), 0);
        EXPECT_LT(r.duration, 1s);
        EXPECT_TRUE(r.details.is_null());
      }
    });
  }
}

TEST_F(ICMPNetnsTest, PacketCountIsClampedToFive) {
  InNetns(NetnsOptions{}, [&] {
    // A raw socket of the test's own sees every request that leaves.
    const int watch = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(watch, 0);
    ICMPChecker checker(testing::LoopbackPolicy(), NewProbeLimiter());
    EXPECT_TRUE(checker.Check(Context(), MakeTarget(R"({"hostname":"127.0.0.1","packets":9})")).success);
    int requests = 0;
    char buf[1500];
    // The socket is non-blocking, so recv returns -1 once the queue is empty and the loop ends.
    for (ssize_t n; (n = ::recv(watch, buf, sizeof buf, 0)) > 0;) {
      const std::string_view icmp(buf + 20, static_cast<size_t>(n) - 20);  // after the IP header
      // Replies pass through loopback too and carry the same payload; type 8 keeps only the
      // requests.
      if (icmp[0] == 8 && icmp.substr(8) == kPingPayload) ++requests;
    }
    ::close(watch);
    EXPECT_EQ(requests, 5);
  });
}

TEST_F(ICMPNetnsTest, UnansweredEchoFallsBackToTcp) {
  struct Case {
    const char* name;
    NetnsOptions opts;
    const char* host;
    uint16_t listen_port;  // 0: nothing listens
    bool up;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"echo ignored, port 80 open", {.ignore_echo = true}, "127.0.0.1", 80, true, ""},
      {"echo ignored, port 443 open over IPv6", {.ignore_echo = true}, "::1", 443, true, ""},
      {"no ICMP socket allowed, port 80 open", {.drop_net_raw = true}, "127.0.0.1", 80, true, ""},
      {"echo ignored, nothing listens",
       {.ignore_echo = true},
       "127.0.0.1",
       0,
       false,
       "ping failed: probe fallback failed: dial tcp [ip-redacted]:80: connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetns(c.opts, [&] {
      // Declared outside the if so that the listener stays open until the check is done.
      std::unique_ptr<testing::TcpPeer> peer;
      if (c.listen_port != 0) {
        peer = std::make_unique<testing::TcpPeer>(nullptr, c.listen_port, std::string_view(c.host) == "::1");
        // The fallback tries only 443 and 80, so a peer on another port would make the case
        // meaningless.
        ASSERT_EQ(peer->Port(), c.listen_port);
      }
      // The deadline a scheduled check runs under: the echo must leave time
      // for the fallback.
      const auto timeout = 3s;
      // Half of the 3 s goes to the echo, which leaves about 1.5 s for the connects.
      const Context ctx = Context().WithTimeout(timeout);
      // The failing case runs upside down: an attempted probe, so it turns up.
      const bool upside_down = !c.up;
      const Result r = ICMPChecker(testing::LoopbackPolicy(), NewProbeLimiter())
                           .Check(ctx, MakeTarget(fmt::format(R"("{}")", c.host), timeout, upside_down));
      // raw_success is the outcome before inversion. The failing case is inverted, so success is
      // true in all the rows.
      EXPECT_EQ(r.raw_success, c.up);
      EXPECT_TRUE(r.success);
      EXPECT_EQ(r.diagnostic, c.diagnostic);
      if (c.up) {
        // The unanswered echo alone waits about 1.5 s, so a duration below 1 s cannot include it.
        EXPECT_LT(r.duration, 1s) << "the connect time, not the echo wait";
      }
    });
  }
}

// Calls ExecuteICMPEcho directly, because ProbePing would go on to the fallback and drop these
// errors.
TEST_F(ICMPNetnsTest, NoSocketAndNoReplyErrors) {
  // A range whose low end is above its high end admits no group, so both socket attempts fail and
  // the message names the later, datagram one.
  InNetns({.drop_net_raw = true, .ping_group_range = "1 0"}, [&] {
    auto r = ExecuteICMPEcho(Context(), Ip("127.0.0.1"), 1s, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "opening ICMP socket: listen udp4 0.0.0.0: socket: permission denied");
  });
  InNetns({.ignore_echo = true}, [&] {
    // The context has no deadline, so each packet waits its full 200 ms and the result is the
    // general error, not the context's.
    auto r = ExecuteICMPEcho(Context(), Ip("::1"), 200ms, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "no ICMP echo reply received");
  });
}

// The targets are upside down, so a failure wrongly treated as an attempted probe would show as
// success.
TEST(ICMPCheckerTest, RefusedTargetsAreNeverUp) {
  // Both addresses are loopback, so the strict policy has no permitted one to choose.
  netx::testing::DnsStub dns({{"loop.test", {Ip("127.0.0.1"), Ip("::1")}}});
  auto strict = netx::DefaultPolicy();
  strict->SetResolverOptions(dns.Options());
  // Permits loopback, so the rows using it must fail for some reason other than a blocked address.
  auto open = testing::LoopbackPolicy();
  open->SetResolverOptions(dns.Options());
  const struct {
    std::shared_ptr<netx::Policy> policy;
    const char* config;
    const char* diagnostic;
  } cases[] = {
      {strict, R"("127.0.0.1")", "target blocked: destination address is blocked by security policy"},
      {strict, R"({"hostname":"loop.test"})", "all resolved target addresses are blocked by policy"},
      {open, R"({"hostname":"missing.test"})", "resolving \"missing.test\" failed: lookup missing.test: no such host"},
      {open, R"({"packets":2})", "hostname is required"},
      {open, R"({"hostname":"127.0.0.1","packets":"2"})", "invalid ICMP config: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const Result r =
        ICMPChecker(c.policy, NewProbeLimiter()).Check(Context(), MakeTarget(c.config, 1s, /*upside_down=*/true));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.raw_success);
    EXPECT_EQ(r.duration.count(), 0);
    // Looks for a part of the text, since a diagnostic may say more than the row lists.
    EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
  }
}

}  // namespace
}  // namespace ostrel::checkers
