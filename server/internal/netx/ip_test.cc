/*
 * Runs address parsing, prefix matching and host extraction over tables of input and expected
 * output. Accepted addresses are printed again with ToString, so a row pins both the parse and the
 * text form. The prefix test parses both sides before it compares them, which keeps a parse
 * failure apart from a wrong match.
 */
#include "server/internal/netx/ip.h"

#include <gtest/gtest.h>

namespace ostrel::netx {
namespace {

TEST(IpAddrTest, ParseRefusesLaxForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      // Forms that inet_aton or getaddrinfo would accept as loopback.
      {"127.1", ""},
      {"0x7f.0.0.1", ""},
      {"0177.0.0.1", ""},
      {"127.000.0.1", ""},
      {"2130706433", ""},
      {"1.2.3.4 ", ""},
      {"fe80::1%", ""},
      {"", ""},
      {"example.com", ""},
  };
  for (const auto& [in, want] : cases) {
    auto ip = IpAddr::Parse(in);
    // A nullopt is mapped to "", so an empty want means that the text must be refused.
    EXPECT_EQ(ip ? ip->ToString() : "", want) << in;
  }
}

TEST(PrefixTest, ParseAndContains) {
  struct Case {
    std::string prefix, addr;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are kept but ignored
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 prefix never matches IPv6
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses match no prefix
      {"192.168.1.7/32", "192.168.1.7", true},
      {"192.168.1.7/32", "192.168.1.8", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
  };
  for (const Case& c : cases) {
    auto p = Prefix::Parse(c.prefix);
    ASSERT_TRUE(p.ok()) << c.prefix << ": " << p.error().Text();
    auto ip = IpAddr::Parse(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(p->Contains(*ip), c.contains) << c.prefix << " " << c.addr;
  }
}

TEST(PrefixTest, ParseErrors) {
  for (std::string bad : {"10.0.0.0/33", "::/129", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8 ", "10.0.0.0/08",
                          "fe80::%eth0/10", "10.0.0/8", "x/8"}) {
    auto p = Prefix::Parse(bad);
    ASSERT_FALSE(p.ok()) << bad;
    // The message repeats the input untouched, trailing space included.
    EXPECT_EQ(p.error().Text(), "invalid CIDR address: " + bad);
  }
}

TEST(IpAddrTest, HostPart) {
  // A bare "::1" ends in a colon and a digit just as a port would, yet it must come back whole.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com:443", "example.com"},
      {"example.com", "example.com"},
      {"[::1]:53", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"10.0.0.5:8080", "10.0.0.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostPart(in), want) << in;
}

}  // namespace
}  // namespace ostrel::netx
