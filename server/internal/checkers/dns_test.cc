/*
 * Runs DNSChecker against a real unbound server on loopback that serves the small zone in kZone.
 * The server is started once for the suite and shared by its tests, each of which first makes sure
 * that it came up. The table tests build a JSON configuration per case and compare the verdict,
 * the diagnostic and the details. Timeouts are provoked with a bound UDP socket that nobody reads.
 */
#include "server/internal/checkers/dns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/internal/checkers/testing/test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;

// Each record serves a case below: two A records for order and multiplicity, a name with IPv6 only
// for an empty A answer, a TXT record in two strings for joining, and a two-step alias for
// following the chain.
const std::vector<std::string> kZone = {
    "www.probe.test. A 10.1.2.3",
    "www.probe.test. A 10.1.2.4",
    "www.probe.test. AAAA 2001:db8::5",
    "v6only.probe.test. AAAA 2001:db8::6",
    "probe.test. MX 10 mail1.probe.test.",
    "probe.test. MX 20 mail2.probe.test.",
    "probe.test. NS ns1.probe.test.",
    R"(probe.test. TXT "v=spf1" " -all")",
    R"(probe.test. TXT "second")",
    "alias.probe.test. CNAME mid.probe.test.",
    "mid.probe.test. CNAME www.probe.test.",
};

class DNSCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::UnboundPeer("probe.test.", kZone); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal assertion here skips the test body, so a server that failed to start shows its own
  // reason instead of a row of failed look-ups.
  void SetUp() override { ASSERT_EQ(server_->Failure(), "") << "unbound is needed (scripts/setup installs it)"; }

  static testing::UnboundPeer* server_;
};
testing::UnboundPeer* DNSCheckerTest::server_ = nullptr;

using Records = std::vector<std::string>;

TEST_F(DNSCheckerTest, RecordTypesThroughAGivenResolver) {
  struct Case {
    const char* hostname;
    const char* type;
    const char* expected;  // expected_value
    bool up;
    // An empty list stands for details that must be null, not for an empty "records" array.
    Records records;         // details when present
    const char* diagnostic;  // exact
  };
  const Case cases[] = {
      {"www.probe.test", "", "", true, {"10.1.2.3", "10.1.2.4"}, ""},
      {"www.probe.test", "aaaa", "", true, {"2001:db8::5"}, ""},
      {"probe.test", "mx", "mail2", true, {"10 mail1.probe.test", "20 mail2.probe.test"}, ""},
      {"probe.test", "NS", "", true, {"ns1.probe.test"}, ""},
      {"probe.test", "TXT", "spf1 -all", true, {"v=spf1 -all", "second"}, ""},
      {"alias.probe.test", "CNAME", "", true, {"www.probe.test"}, ""},
      {"www.probe.test", "CNAME", "", true, {"www.probe.test"}, ""},
      {"www.probe.test",
       "A",
       "10.9.9.9",
       false,
       {"10.1.2.3", "10.1.2.4"},
       "expected DNS answer \"10.9.9.9\" not matched in results"},
      {"v6only.probe.test", "A", "", false, {}, "no A records found for v6only.probe.test"},
      {"www.probe.test", "MX", "", false, {}, "no MX records found for www.probe.test"},
      {"missing.probe.test", "A", "", false, {}, "lookup missing.probe.test: no such host"},
      {"missing.probe.test", "CNAME", "", false, {}, "lookup missing.probe.test: no such host"},
  };
  DNSChecker checker(testing::LoopbackPolicy());
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.hostname, c.type));
    const std::string config =
        fmt::format(R"({{"hostname":"{}","record_type":"{}","resolver":"{}","expected_value":"{}"}})", c.hostname,
                    c.type, server_->Address(), c.expected);
    const Result r = checker.Check(Context(), MakeTarget(config));
    EXPECT_EQ(r.raw_success, c.up);
    EXPECT_EQ(r.diagnostic, c.diagnostic);
    if (c.records.empty()) {
      EXPECT_TRUE(r.details.is_null());
    } else {
      // Compares the whole details object, so extra keys or a different order of the records fail
      // too.
      EXPECT_EQ(r.details, (json::Value{{"records", c.records}}));
    }
  }
}

TEST_F(DNSCheckerTest, ServerResolverIsThePolicysResolver) {
  auto policy = testing::LoopbackPolicy();
  // The configuration below names no resolver, so the look-up takes the branch without guarded
  // sockets and finds the zone only through these options.
  policy->SetResolverOptions({server_->Address()});
  const Result r = DNSChecker(policy).Check(Context(), MakeTarget(R"({"hostname":"probe.test","record_type":"MX"})"));
  EXPECT_TRUE(r.success) << r.diagnostic;
  EXPECT_EQ(r.details, (json::Value{{"records", Records{"10 mail1.probe.test", "20 mail2.probe.test"}}}));
}

TEST_F(DNSCheckerTest, ResolverFailuresAndRefusals) {
  // A UDP socket that swallows every query.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero, which lets the kernel pick a free one; getsockname then reads it back
  // for the configuration.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string silent_addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));

  struct Case {
    std::shared_ptr<netx::Policy> policy;
    std::string resolver;
    const char* type;
    // Whether the checker reaches a verdict about the target (true) or reports the check as not
    // attempted (false).
    bool attempted;
    const char* diagnostic;  // a part of it
  };
  // An unknown type and a blocked resolver are settled before any query and stay "not attempted".
  // The unsplittable address passes the host check but fails inside LookupRecords, which counts as
  // an attempt, as does the silent server once the deadline passes.
  const Case cases[] = {
      {testing::LoopbackPolicy(), server_->Address(), "srv", false, "unsupported record type \"srv\""},
      {netx::DefaultPolicy(), server_->Address(), "A", false,
       "custom resolver blocked: destination address is blocked by security policy"},
      // No ":53" is added to a text with a colon, and a bare IPv6 address
      // cannot be split into host and port.
      {testing::LoopbackPolicy(), "2001:db8::1", "A", true, "too many colons in address"},
      {testing::LoopbackPolicy(), silent_addr, "A", true, "lookup www.probe.test: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolver);
    const std::string config =
        fmt::format(R"({{"hostname":"www.probe.test","record_type":"{}","resolver":"{}"}})", c.type, c.resolver);
    // The target is upside down, so a failed attempt turns into success while a check that was not
    // attempted does not. That makes success tell the two apart even though raw_success is false
    // in every case. The 500ms limit keeps the silent case short.
    const Result r = DNSChecker(c.policy).Check(Context(), MakeTarget(config, 500ms, /*upside_down=*/true));
    EXPECT_FALSE(r.raw_success);
    EXPECT_EQ(r.success, c.attempted);
    EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
  }
  ::close(silent);
}

}  // namespace
}  // namespace ostrel::checkers
