#include "server/internal/snmp/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "server/internal/netx/policy.h"
#include "server/internal/snmp/testing/test_agent.h"

namespace ostrel::snmp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::MatchesRegex;

const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";
const std::string kSysUpTime = "1.3.6.1.2.1.1.3.0";
const std::string kSysName = "1.3.6.1.2.1.1.5.0";
const std::string kFixedInt = "1.3.6.1.4.1.14988.1.1.3.10.0";
const std::string kFixedText = "1.3.6.1.4.1.14988.1.1.4.4.0";
const std::string kUnknown = "1.3.6.1.4.1.99999.1.0";

std::shared_ptr<const netx::Policy> LoopbackPolicy() {
  auto p = netx::DefaultPolicy();
  // An empty error converts to false, so this expects the range to be accepted.
  EXPECT_FALSE(p->AddAllowedCIDR("127.0.0.0/8"));
  return p;
}

// Port 0 lets the kernel pick a free port, which getsockname then reads back, so tests running
// side by side do not collide. On failure port is left as it was.
int BindLoopbackUdp(int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback UDP socket";
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

// A UDP peer on 127.0.0.1 whose answer to the n-th datagram (from 1) is
// decided by the test; nullopt stays silent.
class FakeAgent {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& request, int n)>;

  // Both descriptors must be in place before the thread starts, because Serve reads them without a
  // lock.
  explicit FakeAgent(Reply reply) : reply_(std::move(reply)) {
    fd_ = BindLoopbackUdp(port_);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  // The eventfd stays readable after the write, so the wakeup is not lost even if Serve is busy
  // with a datagram. Joining before the closes keeps poll from using a descriptor that is already
  // closed.
  ~FakeAgent() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  int Port() const { return port_; }
  int Received() const { return received_; }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      char buf[65536];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      // Counted before the reply is sent, so a client that holds an answer finds it already
      // included.
      const int count = ++received_;
      // An empty string still sends a datagram, of zero bytes; nullopt sends none.
      if (auto out = reply_(std::string(buf, n), count)) {
        ::sendto(fd_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  Reply reply_;
  int fd_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::thread thread_;
};

// The request turned into a GetResponse (NULL values), with the request id
// moved by id_delta.
std::string AnswerTo(const std::string& request, int32_t id_delta = 0, uint8_t pdu = kPduGetResponse) {
  auto p = DecodePacket(request);
  if (!p.ok()) return "";
  p->pdu_type = pdu;
  p->request_id += id_delta;
  return EncodePacket(*p).value();
}

// Takes retries before timeout, the reverse of NewClient; the default version 1 means v2c.
Client LoopbackClient(int port, int retries, std::chrono::nanoseconds timeout, int version = 1) {
  return NewClient("127.0.0.1", port, "public", version, timeout, retries, LoopbackPolicy());
}

// The agent tests compare against these texts and numbers literally, so both sides must change
// together.
std::string AgentConfig() {
  return "rocommunity public 127.0.0.1\n"
         "sysDescr Ostrel test agent 1.0\n"
         "sysName agent-under-test\n"
         "sysLocation rack 7\n"
         "sysContact ops@example.invalid\n"
         "override ." +
         kFixedInt + " integer -455\n" + "override ." + kFixedText + " octet_str \"7.12 (stable)\"\n";
}

TEST(SnmpClient, NewClientDefaults) {
  const Client c = NewClient(" router ", 0, "", 0, std::chrono::nanoseconds(0), -1, netx::DefaultPolicy());
  EXPECT_EQ(c.cfg().port, 161);
  EXPECT_EQ(c.cfg().community, "public");
  EXPECT_EQ(c.cfg().version, 0);
  EXPECT_EQ(c.cfg().timeout, seconds(5));
  EXPECT_EQ(c.cfg().retries, 1);
  ASSERT_NE(c.cfg().policy, nullptr);
  EXPECT_TRUE(c.cfg().policy->ValidateAddr(*netx::IpAddr::Parse("127.0.0.1")));

  const Client kept = NewClient("h", 1161, "c", 1, milliseconds(300), 0, netx::DefaultPolicy());
  EXPECT_EQ(kept.cfg().port, 1161);
  EXPECT_EQ(kept.cfg().timeout, milliseconds(300));
  EXPECT_EQ(kept.cfg().retries, 0);
}

TEST(SnmpClient, RequestIdsWrapToOne) {
  // Starts one below the maximum, so the second call crosses the wrap.
  RequestIds ids(std::numeric_limits<int32_t>::max() - 1);
  EXPECT_EQ(ids.Next(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ids.Next(), 1);
  EXPECT_EQ(ids.Next(), 2);
}

// The agent would answer correctly if reached, so the zero count at the end shows that each case
// fails before anything is sent.
TEST(SnmpClient, RefusedBeforeSending) {
  FakeAgent agent([](const std::string& req, int) { return AnswerTo(req); });
  const std::string oid[] = {kSysName};
  struct Case {
    Client client;
    std::vector<std::string> oids;
    std::string want;
  };
  // Diagnostic redacts the literal address but keeps the name localhost. In the last case the
  // valid "1.3.6" does not help: one identifier that cannot be encoded fails the whole request,
  // without the single-identifier fallback, which needs an answer from the agent.
  const Case cases[] = {
      {LoopbackClient(agent.Port(), 0, seconds(1)), {}, "at least one oid is required"},
      {NewClient(" \t", agent.Port(), "public", 1, seconds(1), 0, LoopbackPolicy()),
       {kSysName},
       "snmp host is required"},
      {NewClient("127.0.0.1", 70000, "public", 1, seconds(1), 0, LoopbackPolicy()),
       {kSysName},
       "invalid snmp port 70000"},
      // The default policy refuses loopback, by literal and by name.
      {NewClient("127.0.0.1", agent.Port(), "public", 1, seconds(1), 0, netx::DefaultPolicy()),
       {kSysName},
       "connection to [ip-redacted] blocked by security policy"},
      {NewClient("localhost", agent.Port(), "public", 1, seconds(1), 0, netx::DefaultPolicy()),
       {kSysName},
       "connection to localhost blocked by security policy"},
      {LoopbackClient(agent.Port(), 0, seconds(1)),
       {"1.3.6", "1"},
       "encoding request: encoding pdu: encoding oid \"1\": oid too short: \"1\""},
  };
  for (const auto& c : cases) {
    auto got = c.client.Get(Context::Background(), c.oids);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(agent.Received(), 0);
}

TEST(SnmpClient, WrongRequestIdIsIgnored) {
  // First answer carries another id; the retry gets the right one.
  FakeAgent agent([](const std::string& req, int n) { return AnswerTo(req, n == 1 ? 1 : 0); });
  const std::string oid[] = {kSysName};
  auto got = LoopbackClient(agent.Port(), 1, seconds(2)).Get(Context::Background(), oid);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The reply carries NULL, which is not an exception marker, so the identifier is present with an
  // empty value.
  EXPECT_EQ(got->count(kSysName), 1u);
  EXPECT_EQ(agent.Received(), 2);
}

TEST(SnmpClient, BadAnswersUseUpAttempts) {
  struct Case {
    const char* name;
    FakeAgent::Reply reply;
    std::string want;
  };
  // Ids come from the process-wide counter, so the patterns leave their digits open. The full
  // reply for sysName is 40 bytes when the id fits in one byte; cut to 20, its outer length
  // promises 38 content bytes where 18 are there, and the text reads "need 40 bytes, got 20".
  const Case cases[] = {
      {"id mismatch", [](const std::string& req, int) { return AnswerTo(req, 7); },
       "snmp request failed after 2 attempts: request id mismatch: expected [0-9]+, got [0-9]+"},
      // The mend: only a GetResponse is taken, even with the right id.
      {"echoed request", [](const std::string& req, int) { return req; },
       "snmp request failed after 2 attempts: unexpected pdu type 0xa0, expected a response"},
      {"truncated", [](const std::string& req, int) { return AnswerTo(req).substr(0, 20); },
       "snmp request failed after 2 attempts: decoding response: parsing message sequence: truncated TLV: need "
       "[0-9]+ bytes, got 20"},
      {"empty datagram", [](const std::string&, int) { return std::string(); },
       "snmp request failed after 2 attempts: decoding response: parsing message sequence: data too short for TLV"},
  };
  for (const auto& c : cases) {
    FakeAgent agent(c.reply);
    const std::string oid[] = {kSysName};
    auto got = LoopbackClient(agent.Port(), 1, seconds(2)).Get(Context::Background(), oid);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().Text(), MatchesRegex(c.want)) << c.name;
    EXPECT_EQ(agent.Received(), 2) << c.name;
  }
}

TEST(SnmpClient, AttemptsShareTheCallersDeadline) {
  FakeAgent silent([](const std::string&, int) { return std::nullopt; });
  const std::string oid[] = {kSysName};
  // Each attempt alone could wait 5 s; the three must fit in the 900 ms left.
  const Context ctx = Context::Background().WithTimeout(milliseconds(900));
  // Three attempts get about 300 ms each: 900 / 3, then 600 / 2, then what is left. Without the
  // split, the first would use up the whole time and one datagram would arrive.
  auto got = LoopbackClient(silent.Port(), 2, seconds(5)).Get(ctx, oid);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Text(),
              MatchesRegex("snmp request failed after 3 attempts: read udp \\[ip-redacted\\]:[0-9]+: i/o timeout"));
  EXPECT_EQ(silent.Received(), 3);
}

TEST(SnmpClient, CancelStopsTheWait) {
  FakeAgent silent([](const std::string&, int) { return std::nullopt; });
  const std::string oid[] = {kSysName};
  const Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.Cancel();
  });
  // The cancelled read ends attempt one, and the check at the top of the loop stops the other
  // three, so one datagram arrives instead of four.
  auto got = LoopbackClient(silent.Port(), 3, seconds(30)).Get(ctx, oid);
  // Joined before the assertions, because ASSERT returns early and destroying a joinable thread
  // ends the process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "snmp request canceled: context canceled");
  EXPECT_EQ(silent.Received(), 1);
}

TEST(SnmpClient, RealAgentV2c) {
  testing::SnmpAgent agent;
  // A fatal failure inside Start would return from Start alone; the wrapper makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(agent.Start(AgentConfig()));
  const std::string oids[] = {kSysDescr, kSysUpTime, kSysName, kFixedInt, kFixedText, kUnknown};
  auto got = LoopbackClient(agent.Port(), 1, seconds(2), 1).Get(Context::Background(), oids);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The unknown identifier comes back as noSuchObject and is left out.
  EXPECT_EQ(got->size(), 5u);
  EXPECT_EQ(got->count(kUnknown), 0u);
  EXPECT_EQ(got->at(kSysDescr), Value(std::string("Ostrel test agent 1.0")));
  EXPECT_EQ(got->at(kSysName), Value(std::string("agent-under-test")));
  // The uptime differs from run to run, so the check covers just the type that TimeTicks decodes
  // to.
  EXPECT_TRUE(std::holds_alternative<uint32_t>(got->at(kSysUpTime)));
  // Comparing variants also compares the held type, so this requires a signed 64-bit integer.
  EXPECT_EQ(got->at(kFixedInt), Value(int64_t{-455}));
  EXPECT_EQ(got->at(kFixedText), Value(std::string("7.12 (stable)")));
}

TEST(SnmpClient, RealAgentV1FallsBackToSingleRequests) {
  testing::SnmpAgent agent;
  ASSERT_NO_FATAL_FAILURE(agent.Start(AgentConfig()));
  const Client v1 = LoopbackClient(agent.Port(), 1, seconds(2), 0);
  // A v1 agent fails the whole request (noSuchName) for one unknown identifier.
  const std::string mixed[] = {kSysName, kUnknown, kFixedInt};
  auto got = v1.Get(Context::Background(), mixed);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at(kSysName), Value(std::string("agent-under-test")));
  EXPECT_EQ(got->at(kFixedInt), Value(int64_t{-455}));

  const std::string unknown[] = {kUnknown, "1.3.6.1.4.1.99999.2.0"};
  auto none = v1.Get(Context::Background(), unknown);
  ASSERT_FALSE(none.ok());
  // Both single requests fail too, so the joint error is returned; its index may name either
  // identifier.
  EXPECT_THAT(none.error().Text(), MatchesRegex("snmp error status 2 at index [12]"));
}

}  // namespace
}  // namespace ostrel::snmp
