#include "server/internal/netx/dialer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/internal/netx/errors.h"
#include "server/internal/netx/resolver.h"
#include "server/internal/netx/testing/dns_stub.h"

namespace ostrel::netx {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass literals known to be valid.
IpAddr Ip(std::string_view s) { return *IpAddr::Parse(s); }

// A bound socket on one loopback address; port 0 picks a free one.
class Listener {
 public:
  // EXPECT rather than ASSERT on the bind, because ASSERT returns from the function and cannot be
  // used in a constructor. The socket is non-blocking, so a receive without a waiting datagram
  // fails at once instead of hanging the test.
  Listener(const char* ip, int type, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << ip << ":" << port;
    if (type == SOCK_STREAM) ::listen(fd_, 8);
    // With port 0 the kernel has picked the number during bind, so it is read back here; Port() is
    // then right for both ways of binding.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }
  // Whether a connection (or datagram) is waiting.
  bool Touched(int wait_ms = 100) const {
    // A listening socket turns readable once a connection is queued, so nothing has to be
    // accepted. Expecting false costs the whole wait, while expecting true returns as soon as
    // something arrives.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class DialerTest : public ::testing::Test {
 protected:
  // The policy looks names up through dns_, which is declared before policy_ and so is destroyed
  // after it.
  void SetUp() override { policy_ = testing::PolicyResolvingThrough(dns_, {"127.0.0.2/32"}); }

  // mixed.test lists the refused address first, so a dialer that simply took the first answer
  // would be caught. Both addresses of refused.test lie outside the permitted /32.
  testing::DnsStub dns_{
      {{"mixed.test", {Ip("127.0.0.3"), Ip("127.0.0.2")}}, {"refused.test", {Ip("127.0.0.3"), Ip("127.0.0.1")}}}};
  std::shared_ptr<Policy> policy_;
  // The ten seconds start when the fixture is built, which happens anew for each test, and cover
  // all of that test's calls together.
  Context ctx_ = Context().WithTimeout(10s);
};

TEST_F(DialerTest, RefusedAddressSeesNoConnection) {
  Listener allowed("127.0.0.2", SOCK_STREAM);
  // Takes the port the first Listener was given, so a dial to the wrong address would find an open
  // socket and be noticed.
  Listener refused("127.0.0.3", SOCK_STREAM, allowed.Port());
  const std::string port = std::to_string(allowed.Port());
  SafeDialer dialer(policy_, 2s);

  // A name with a refused and a permitted address reaches only the permitted one.
  auto conn = dialer.DialContext(ctx_, "tcp", "mixed.test:" + port);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.2:" + port);
  EXPECT_TRUE(allowed.Touched());

  // A numeric address gets no exemption, and its error has the same wording as that of a looked-up
  // name.
  auto literal = dialer.DialContext(ctx_, "tcp", "127.0.0.3:" + port);
  ASSERT_FALSE(literal.ok());
  EXPECT_TRUE(literal.error().Is(ErrBlockedDestination()));
  EXPECT_EQ(literal.error().Text(),
            "destination address is blocked by security policy: resolved addresses for \"127.0.0.3\" blocked");

  auto by_name = dialer.DialContext(ctx_, "tcp", "refused.test:" + port);
  ASSERT_FALSE(by_name.ok());
  EXPECT_TRUE(by_name.error().Is(ErrBlockedDestination()));

  // The per-address step refuses too, so no caller can bypass the check.
  auto direct = dialer.DialAddr(ctx_, "tcp", Ip("127.0.0.3"), allowed.Port());
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().Is(ErrBlockedDestination()));
  auto mapped = dialer.DialAddr(ctx_, "tcp", Ip("::ffff:127.0.0.3"), allowed.Port());
  EXPECT_TRUE(!mapped.ok() && mapped.error().Is(ErrBlockedDestination()));

  // Stands after all the dials, so one wait covers every attempt above.
  EXPECT_FALSE(refused.Touched(200));
  // ValidateHost is stricter than DialContext: one refused address condemns the whole name,
  // whereas the dialer above drops that address and uses the other.
  EXPECT_TRUE(policy_->ValidateHost(ctx_, "mixed.test").Is(ErrBlockedDestination()));
}

TEST_F(DialerTest, UdpRoundTrip) {
  Listener server("127.0.0.2", SOCK_DGRAM);
  Listener refused("127.0.0.3", SOCK_DGRAM, server.Port());
  SafeDialer dialer(policy_, 2s);
  auto conn = dialer.DialContext(ctx_, "udp", "mixed.test:" + std::to_string(server.Port()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // WriteAll returns an Error that tests true on failure, so false means the datagram was sent.
  ASSERT_FALSE(conn->WriteAll(ctx_, "ping"));
  // The server socket does not block, so recvfrom below needs the datagram to be there already.
  // The sender's address it fills in is the one place the test learns where to send the reply.
  ASSERT_TRUE(server.Touched(1000));
  char buf[16];
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(server.Fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 4);
  ::sendto(server.Fd(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  auto got = conn->Read(ctx_, buf);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(std::string(buf, got.n), "pong");
  EXPECT_FALSE(refused.Touched(100));
}

TEST_F(DialerTest, ErrorsAndRefusedPort) {
  SafeDialer dialer(policy_, 2s);
  struct Case {
    std::string network, address, text;
  };
  // In order: no port, a service name in place of a number, an unknown network, a name the stub
  // does not hold, and an IPv4 address under an IPv6-only network. The last one passes the policy
  // but leaves no address of the wanted family.
  const Case cases[] = {
      {"tcp", "mixed.test", "splitting address \"mixed.test\": address mixed.test: missing port in address"},
      {"tcp", "mixed.test:http", "splitting address \"mixed.test:http\": address mixed.test:http: invalid port"},
      {"sctp", "127.0.0.2:1", "dial sctp: unknown network sctp"},
      {"tcp", "nowhere.test:80", "resolving \"nowhere.test\": lookup nowhere.test: no such host"},
      {"tcp6", "127.0.0.2:80", "failed to connect to safe addresses for \"127.0.0.2\": no suitable address found"},
  };
  for (const Case& c : cases) {
    auto r = dialer.DialContext(ctx_, c.network, c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A closed port: the attempt's error is kept as the cause.
  uint16_t port;
  {
    // Bound just long enough to learn a free port number. The inner scope closes the socket before
    // the dial, so the kernel answers with a refusal.
    Listener gone("127.0.0.2", SOCK_STREAM);
    port = gone.Port();
  }
  auto r = dialer.DialContext(ctx_, "tcp", "127.0.0.2:" + std::to_string(port));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "failed to connect to safe addresses for \"127.0.0.2\": dial tcp 127.0.0.2:" +
                                  std::to_string(port) + ": connect: connection refused");
}

TEST_F(DialerTest, ReadEndsAtDeadlineAndOnCancel) {
  // Never accepts or writes. The kernel completes the handshake from the listen queue, so the dial
  // succeeds and a Read then has nothing to return.
  Listener server("127.0.0.2", SOCK_STREAM);
  SafeDialer dialer(policy_, 2s);
  auto conn = dialer.DialContext(ctx_, "tcp", "127.0.0.2:" + std::to_string(server.Port()));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  char buf[8];

  // The read's own 50 ms ends it, well before the 10 seconds of the parent context. The text says
  // "i/o timeout", yet the error still matches ErrDeadlineExceeded.
  auto r = conn->Read(ctx_.WithTimeout(50ms), buf);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(r.err.Text(), "read tcp " + conn->RemoteAddr() + ": i/o timeout");

  // Reads the same connection again, so a timed-out Read must leave it usable. The thread holds
  // cancel by reference and is joined before the check, while cancel is still alive.
  const Context cancel = ctx_.WithCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  r = conn->Read(cancel, buf);
  stopper.join();
  EXPECT_TRUE(r.err.Is(ErrCanceled())) << r.err.Text();
}

TEST(ResolverTest, SilentServerEndsAtDeadline) {
  Listener silent("127.0.0.1", SOCK_DGRAM);  // receives queries, never answers
  // Points the resolver at the silent socket, so the lookup can end only by its context or by
  // giving up on its own; the error identity tells which.
  const ResolverOptions opts{"127.0.0.1:" + std::to_string(silent.Port())};
  auto r = LookupHost(Context().WithTimeout(200ms), "slow.test", opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "lookup slow.test: context deadline exceeded");

  // This context has no deadline, so ErrCanceled can come from the Cancel call alone. The join
  // comes before the ASSERT, because an early return with a joinable thread would terminate the
  // program.
  const Context cancel = Context().WithCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
  });
  r = LookupHost(cancel, "slow.test", opts);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
}

TEST(ResolverTest, LiteralsResolveToThemselves) {
  // The zone after the percent sign has to survive the lookup, since a link-local address is
  // ambiguous without its interface.
  auto r = LookupHost(Context(), "fe80::1%lo");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ToString(), "fe80::1%lo");
}

}  // namespace
}  // namespace ostrel::netx
