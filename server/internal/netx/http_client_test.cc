#include "server/internal/netx/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/internal/netx/errors.h"
#include "server/internal/netx/testing/dns_stub.h"

namespace ostrel::netx {
namespace {

using namespace std::chrono_literals;

// HTTP/1.1 on one loopback address, one connection at a time:
// "/hop/N" redirects to "/hop/N-1" until "/hop/0" answers 200;
// "/to?URL" redirects to URL; "/head/N" answers 200 with a header line of N
// bytes; anything else answers 200 with a 100-byte body.
class MiniServer {
 public:
  // The thread starts last, because Loop uses both descriptors at once. The socket is listening by
  // then, so a request sent right after construction waits in the queue instead of being refused.
  MiniServer(const char* ip, uint16_t port = 0) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  // Writing to the eventfd wakes the poll in Loop. The join comes before the closes, so the thread
  // never works on a closed or reused descriptor; a connection in progress is finished first.
  ~MiniServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return fmt::format("http://{}:{}{}", ip_, port_, path); }
  int Connections() const { return connections_; }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // The stop signal is looked at before the listening socket, so connections still queued do
      // not delay the shutdown.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted on accept, before a byte is read, so even a connection that sends no request shows
      // up.
      ++connections_;
      // Keeps a client that goes silent from holding the loop, and with it the destructor's join,
      // in one recv for more than five seconds.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string in;
      char buf[4096];
      // The header may arrive in pieces. Searching the whole buffer each time also finds a blank
      // line split between two reads.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Takes what lies between the first two spaces: in "GET /hop/3 HTTP/1.1" they are at 3 and
      // 10, giving the six characters "/hop/3". Input without a space is treated as "/".
      const size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "/" : in.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string reply;
      if (path.starts_with("/hop/") && path != "/hop/0") {
        reply = fmt::format("HTTP/1.1 302 Found\r\nLocation: /hop/{}\r\nContent-Length: 0\r\n",
                            std::stoi(path.substr(5)) - 1);
      } else if (path.starts_with("/to?")) {
        reply = fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n", path.substr(4));
      } else if (path.starts_with("/head/")) {
        // The nine bytes taken off are "X-Pad: " (7) and the line end (2), so /head/60000 gives
        // 59,991 letters and a line of exactly 60,000 bytes. N must be at least 9, or the unsigned
        // subtraction wraps.
        const std::string line = "X-Pad: " + std::string(std::stoul(path.substr(6)) - 9, 'h') + "\r\n";
        reply = "HTTP/1.1 200 OK\r\n" + line + "Content-Length: 0\r\n\r\n";
      } else {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b');
      }
      // The two redirect replies were left without their closing blank line, which is added here
      // along with the close header.
      if (reply.starts_with("HTTP/1.1 302")) reply += "Connection: close\r\n\r\n";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes or the receive timeout strikes. Closing with unread input
      // could reset the connection and cost the client the end of the reply.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::string ip_;
  int fd_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test thread reads it while Loop may be counting.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { policy_ = testing::PolicyResolvingThrough(dns_, {"127.0.0.2/32"}); }
  // A max_redirects of 0 selects the client's default of 10. The client's 5 seconds run out before
  // the context's 10, so a stuck request ends by the client's own limit.
  HttpResult Get(const std::string& url, int max_redirects = 0, int64_t max_body = -1) {
    auto client = NewHTTPClient({policy_, 5s, max_redirects, false, false});
    HttpRequest req;
    req.url = url;
    req.max_body_bytes = max_body;
    return client->Do(Context().WithTimeout(10s), req);
  }

  // The permitted address comes first here, so a redirect check that looked at the first answer
  // alone would let the name through.
  testing::DnsStub dns_{{{"mixed.test", {*IpAddr::Parse("127.0.0.2"), *IpAddr::Parse("127.0.0.3")}}}};
  std::shared_ptr<Policy> policy_;
  MiniServer allowed_{"127.0.0.2"};
  // Must stay below allowed_, since members are initialised in order of declaration and this one
  // needs the other's port.
  MiniServer refused_{"127.0.0.3", allowed_.Port()};
};

// The limit counts requests, not redirects. /hop/9 takes 9 redirects and 10 requests, and the last
// check sees 9 >= 10, which is false. /hop/10 needs a tenth redirect, where 10 >= 10 stops the
// chain before an eleventh request.
TEST_F(HttpClientTest, RedirectLimitCountsRequests) {
  HttpResult nine = Get(allowed_.Url("/hop/9"));
  ASSERT_TRUE(nine.ok()) << nine.error.Text();
  EXPECT_EQ(nine.response.status, 200);

  HttpResult ten = Get(allowed_.Url("/hop/10"));
  ASSERT_FALSE(ten.ok());
  EXPECT_TRUE(ten.error.Is(ErrTooManyRedirects()));
  // The same error matches both identities: the policy's reason and the transport failure it is
  // wrapped in.
  EXPECT_TRUE(ten.error.Is(ErrHttpTransport()));
  EXPECT_NE(ten.error.Text().find("too many redirects"), std::string::npos) << ten.error.Text();

  // With a limit of 1 the first request uses it up, so the first redirect is already refused.
  HttpResult none = Get(allowed_.Url("/hop/1"), /*max_redirects=*/1);
  EXPECT_TRUE(none.error.Is(ErrTooManyRedirects())) << none.error.Text();
}

TEST_F(HttpClientTest, RefusedDestinationsAreNeverContacted) {
  const std::string port = std::to_string(allowed_.Port());
  struct Case {
    std::string url;
    const Error* want;
    std::string text;  // expected in the error text
  };
  // The first case is stopped at the connection, the others at the redirect check. mixed.test
  // fails there although one of its addresses is permitted, and a name that does not resolve is
  // refused too, under its own identity.
  const Case cases[] = {
      {refused_.Url("/"), &ErrBlockedDestination(), "destination address is blocked by security policy"},
      {allowed_.Url("/to?" + refused_.Url("/")), &ErrBlockedDestination(), "redirect destination blocked: "},
      {allowed_.Url("/to?http://mixed.test:" + port + "/"), &ErrBlockedDestination(), "redirect destination blocked: "},
      {allowed_.Url("/to?http://[::1]:" + port + "/"), &ErrBlockedDestination(), "redirect destination blocked: "},
      {allowed_.Url("/to?http://nowhere.test/"), &ErrHostnameResolution(),
       "redirect destination blocked: hostname failed resolution"},
  };
  for (const Case& c : cases) {
    HttpResult r = Get(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(r.error.Is(*c.want)) << c.url << ": " << r.error.Text();
    EXPECT_NE(r.error.Text().find(c.text), std::string::npos) << r.error.Text();
  }
  // One count over all the cases. The refused server listens on the very port the URLs name, so a
  // slip would have connected.
  EXPECT_EQ(refused_.Connections(), 0);
}

TEST_F(HttpClientTest, BodyCap) {
  // The body is 100 bytes: a cap of 100 still passes, a cap of 99 fails. The failed result keeps
  // the 99 bytes that fitted.
  HttpResult exact = Get(allowed_.Url("/"), 0, 100);
  ASSERT_TRUE(exact.ok()) << exact.error.Text();
  EXPECT_EQ(exact.response.body.size(), 100u);
  HttpResult over = Get(allowed_.Url("/"), 0, 99);
  EXPECT_TRUE(over.error.Is(ErrBodyTooLarge())) << over.error.Text();
  EXPECT_EQ(over.response.body.size(), 99u);
}

// Response headers are capped at 65,536 bytes in all, however they come,
// and the failure says so in our words.
TEST_F(HttpClientTest, HeaderCap) {
  // The first line leaves room for the other headers under the cap, and the second exceeds it. The
  // third is also far beyond libcurl's own limit for a header line, and must still be reported
  // with the same error and text.
  struct Case {
    size_t line;
    bool ok;
  } cases[] = {{60'000, true}, {70'000, false}, {10'000'000, false}};
  for (const Case& c : cases) {
    HttpResult r = Get(allowed_.Url(fmt::format("/head/{}", c.line)));
    EXPECT_EQ(r.ok(), c.ok) << c.line << ": " << r.error.Text();
    if (c.ok) continue;
    EXPECT_TRUE(r.error.Is(ErrHttpHeadersTooLarge())) << c.line << ": " << r.error.Text();
    EXPECT_TRUE(r.error.Text().ends_with(": response header too large")) << c.line << ": " << r.error.Text();
  }
}

}  // namespace
}  // namespace ostrel::netx
