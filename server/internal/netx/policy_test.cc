/*
 * Exercises the policy from single addresses up to host names. The address tables state only
 * permitted or refused, where an Error that tests true means refused. Configured entries are then
 * added to show which rule wins, and host names are looked up through a DnsStub whose answers are
 * set in the test itself.
 */
#include "server/internal/netx/policy.h"

#include <gtest/gtest.h>

#include "server/internal/netx/errors.h"
#include "server/internal/netx/testing/dns_stub.h"

namespace ostrel::netx {
namespace {

// Dereferences without a check, so it may be given only text that parses.
IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

TEST(PolicyTest, DefaultDecisions) {
  const std::pair<std::string, bool> cases[] = {
      {"10.1.2.3", true},
      {"192.168.1.1", true},
      {"172.16.5.4", true},
      {"fc00::1", true},
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"169.254.169.254", false},
      {"169.254.1.1", false},
      {"100.100.100.200", false},
      {"100.100.100.201", true},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"ff02::1", false},
      {"fd00:ec2::254", false},
      {"fd00:ec2::253", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", true},
  };
  auto p = DefaultPolicy();
  for (const auto& [addr, permitted] : cases) {
    Error err = p->ValidateAddr(Ip(addr));
    EXPECT_EQ(!err, permitted) << addr;
    if (err) {
      EXPECT_EQ(err, ErrBlockedDestination()) << addr;
    }
  }
}

TEST(PolicyTest, AllowedWinsAndDeniedAdds) {
  auto p = NewPolicyFromConfig(std::vector<std::string>{" 10.0.0.0/8 ", "", "  "},
                               std::vector<std::string>{"127.0.0.0/8", "10.9.0.0/16", "fe80::/10"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},                                  // allowed beats the built-in loopback refusal
      {"::ffff:127.0.0.1", true}, {"10.1.1.1", false},      // configured denied
      {"10.9.1.1", true},                                   // allowed beats denied
      {"fe80::1", true},          {"fe80::1%eth0", false},  // a zone never matches the allowed prefix
      {"192.168.0.1", true},
  };
  for (const auto& [addr, permitted] : cases) EXPECT_EQ(!(*p)->ValidateAddr(Ip(addr)), permitted) << addr;
  EXPECT_EQ((*p)->ConfiguredDeniedCount(), 1u);
  EXPECT_EQ((*p)->ConfiguredAllowedCount(), 3u);
  EXPECT_EQ(DefaultPolicy()->ConfiguredDeniedCount(), 0u);
}

TEST(PolicyTest, ConfigErrors) {
  auto bad_denied = NewPolicyFromConfig(std::vector<std::string>{"10.0.0.0/33"}, {});
  ASSERT_FALSE(bad_denied.ok());
  // The CIDR appears three times because each layer adds its own text: NewPolicyFromConfig, then
  // AddDeniedCIDR, then Prefix::Parse.
  EXPECT_EQ(bad_denied.error().Text(),
            R"(adding configured denied CIDR "10.0.0.0/33": parsing denied CIDR "10.0.0.0/33": )"
            "invalid CIDR address: 10.0.0.0/33");
  auto bad_allowed = NewPolicyFromConfig({}, std::vector<std::string>{"nonsense"});
  ASSERT_FALSE(bad_allowed.ok());
  EXPECT_EQ(bad_allowed.error().Text(),
            R"(adding configured allowed CIDR "nonsense": parsing allowed CIDR "nonsense": )"
            "invalid CIDR address: nonsense");
}

TEST(PolicyTest, ValidateIpLengths) {
  auto p = DefaultPolicy();
  const uint8_t v4[] = {10, 0, 0, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  const uint8_t five[] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(p->ValidateIP(v4));
  EXPECT_EQ(p->ValidateIP(mapped), ErrBlockedDestination());
  EXPECT_EQ(p->ValidateIP(five), ErrBlockedDestination());
  // An empty span has length 0, which is neither 4 nor 16, so it is refused like the five-byte
  // one.
  EXPECT_EQ(p->ValidateIP({}), ErrBlockedDestination());
}

TEST(PolicyTest, ValidateHost) {
  testing::DnsStub dns({{"mixed.test", {Ip("127.0.0.3"), Ip("127.0.0.2")}},
                        {"good.test", {Ip("127.0.0.2"), Ip("10.0.0.7")}},
                        {"empty.test", {}}});
  const auto policy = testing::PolicyResolvingThrough(dns, {"127.0.0.2/32"});
  const Context ctx = Context().WithTimeout(std::chrono::seconds(10));

  struct Case {
    std::string host;
    const Error* want;  // null: permitted
  };
  const Case cases[] = {
      {"good.test", nullptr},
      {"GOOD.test:8443", nullptr},
      {"mixed.test", &ErrBlockedDestination()},  // every address must pass
      {"127.0.0.2:80", nullptr},
      {"127.0.0.3", &ErrBlockedDestination()},
      {"[::1]:53", &ErrBlockedDestination()},
      {"[::1]", &ErrBlockedDestination()},
      {"missing.test", &ErrHostnameResolution()},
      {"empty.test", &ErrHostnameResolution()},
  };
  for (const Case& c : cases) {
    Error err = policy->ValidateHost(ctx, c.host);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.host << ": " << err.Text();
    } else {
      // Is matches through the causes; plain equality would not suit resolution failures, which
      // ValidateHost can return with a longer text and ErrHostnameResolution as one cause.
      EXPECT_TRUE(err.Is(*c.want)) << c.host << ": " << err.Text();
    }
  }
  Error missing = policy->ValidateHost(ctx, "missing.test");
  // The three parts of the text come from ValidateHost, LookupHost and StatusText, in that order.
  EXPECT_EQ(missing.Text(), "hostname failed resolution: lookup missing.test: no such host");
}

}  // namespace
}  // namespace ostrel::netx
