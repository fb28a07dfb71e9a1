/*
 * Runs HttpClient against real sockets on loopback, so each test can compare the client's result
 * with what the peer saw. A test gives TestServer a handler that maps a parsed request to raw
 * reply bytes, calls Do, then checks the HttpResult and often the recorded requests or connection
 * count. The accept thread hands each connection to its own thread, which parses, records, answers
 * and closes; a mutex guards the shared lists. An eventfd written once at teardown releases the
 * threads that are waiting on purpose. The proxy and TLS tests also change environment variables,
 * restoring them at scope end.
 */
#include "core/pkg/runtime/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A small HTTP/1.1 server on 127.0.0.1, one thread per connection and one
// request per connection, optionally over TLS.
class TestServer {
 public:
  // One request as parsed from the wire. Header values keep trailing spaces, and body may be
  // shorter than Content-Length when the peer stopped sending early.
  struct Request {
    std::string method, target, body;
    HttpHeaders headers;
  };
  // Where the server falls silent: before the first reply byte, so the client still waits for
  // headers, or after the reply bytes with the connection held open, so it waits for the rest of a
  // body.
  enum class Hang { kNo, kBeforeReply, kAfterReply };
  struct Reply {
    std::string bytes;
    Hang hang = Hang::kNo;
    size_t stream = 0;  // filler body bytes sent after `bytes`, until the peer stops reading
  };
  using Handler = std::function<Reply(const Request&)>;

  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back. Listening starts before the accept thread does, so a client may connect as soon as the
  // constructor returns; early connections wait in the backlog.
  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    // send gets MSG_NOSIGNAL below, but SSL_write has no such flag. Without this, writing to a TLS
    // client that has gone would kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    // Nothing reads this eventfd, so one write leaves it readable for good and wakes the accept
    // loop and every WaitForStop, including calls made after the write.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: the accept thread is joined first, so no connection or thread can be added
  // while the lists are being emptied.
  ~TestServer() {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Wakes threads blocked in a read or write. The descriptors are shut down and not closed
      // here, because each Serve thread still owns its own and closes it in Close.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins run without mu_. Serve threads take mu_ on their way out, and
      // joining them while holding it would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  // Counts accepted connections, including those whose TLS handshake fails or that send no
  // complete request, so it can exceed requests().size().
  int connections() const { return connections_.load(); }
  // Returns a copy under the lock, so a test can walk it while connection threads are still adding
  // entries.
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // The stop event is looked at before the listening socket, so once it is set no further
      // connection is accepted, even if one is pending.
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      // The descriptor is listed before its thread starts. Both steps happen under mu_, so the
      // destructor finds the two lists in step.
      open_fds_.insert(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    // A read that gets nothing for five seconds fails, which ends the connection. SSL_read uses
    // the same socket and is bounded the same way.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A failed handshake, such as a client rejecting the certificate, ends here without a
      // recorded request.
      if (SSL_accept(ssl) != 1) return Close(fd, ssl);
    }
    auto recv_some = [&](char* b, size_t n) -> long {
      return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0);
    };
    // One write may take just part of the data, so it repeats from where the last one stopped.
    // False means the peer is gone; an empty string succeeds without sending anything.
    auto send_all = [&](std::string_view s) {
      while (!s.empty()) {
        long n =
            ssl ? SSL_write(ssl, s.data(), static_cast<int>(s.size())) : ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    std::string in;
    char buf[4096];
    size_t head_end;
    // Reads until the blank line that ends the headers. The last read may already hold the start
    // of the body, which stays in the buffer for later.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      long n = recv_some(buf, sizeof buf);
      if (n <= 0) return Close(fd, ssl);
      in.append(buf, static_cast<size_t>(n));
    }
    Request req;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at 3
    // and 6, so two characters are taken from position 4, giving "/x".
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // pos is at the CRLF before each header line, hence the +2. The last line has no CRLF after
    // it, because head was cut before the blank line; next is then npos and ends the loop.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Skips spaces before the value; a value of nothing but spaces is stored as empty.
        size_t v = line.find_first_not_of(' ', colon + 1);
        req.headers.Add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next;
    }
    // A request without Content-Length counts as having no body. Chunked request bodies are not
    // decoded.
    size_t want = std::stoul(req.headers.Get("Content-Length").value_or("0"));
    // The four bytes skipped are the CRLF CRLF; what follows is the part of the body that arrived
    // together with the headers.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < want) {
      long n = recv_some(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the handler runs and before any reply byte, so once a client has its
      // answer, the request is sure to be in requests().
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.hang == Hang::kBeforeReply) WaitForStop();
    bool sent = send_all(reply.bytes);
    if (sent && reply.stream > 0) {
      std::string filler(16384, 'x');
      // Sends whole 16384-byte blocks, so the amount is rounded up to a multiple of that. A client
      // that aborts makes send_all fail, which ends the loop early.
      for (size_t n = 0; n < reply.stream && send_all(filler); n += filler.size()) {
      }
    }
    if (reply.hang == Hang::kAfterReply) WaitForStop();
    Close(fd, ssl);
  }

  // Blocks until teardown, or one minute at the longest, so a hung request cannot hold its thread
  // for ever.
  void WaitForStop() {
    pollfd p{stop_fd_, POLLIN, 0};
    ::poll(&p, 1, 60000);
  }

  void Close(int fd, SSL* ssl) {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    {
      std::lock_guard lock(mu_);
      // Must come before close. Once closed, the number may be given to a newly accepted
      // connection, and erasing it then would remove that connection from the set the destructor
      // relies on.
      open_fds_.erase(fd);
    }
    ::close(fd);
  }

  // Called from connection threads, possibly several at once, so whatever a handler captures must
  // allow concurrent use and outlive the server.
  Handler handler_;
  // Borrowed: null means plain HTTP, and the test that made the context frees it.
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::thread> threads_;
  // Connections not yet closed by their Serve thread; the destructor shuts these down.
  std::set<int> open_fds_;
  std::vector<Request> requests_;
};

// Builds a complete reply with a matching Content-Length. Each line in extra_headers must bring
// its own CRLF, since it is placed directly before the next header. "Connection: close" tells the
// client not to reuse a connection that serves one request.
std::string Response(int code, std::string_view reason, std::string_view body, std::string extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TestServer::Reply Ok(std::string_view body) { return {Response(200, "OK", body)}; }

TEST(HttpClientTest, StatusHeadersBodyAndRequestShape) {
  TestServer server([](const TestServer::Request& r) -> TestServer::Reply {
    // The same header twice, in different case and with stray spaces, to show that lookup ignores
    // case, that both values are kept in order and that surrounding spaces are trimmed.
    if (r.target == "/missing") return {Response(404, "Whatever", "nope", "X-Thing: a\r\nx-thing:  b \r\n")};
    if (r.target == "/odd") return {Response(599, "Custom Reason", "")};
    return Ok("fine");
  });
  HttpClient client;

  HttpRequest req;
  req.method = "POST";
  req.url = server.Url("/missing");
  req.body = std::string((1 << 20) + 1, 'p');  // big enough for curl to ask for "100 Continue"
  req.headers.Add("Accept", "application/json");
  HttpResult r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.status_text, "404 Not Found");  // the standard name, not the wire's
  EXPECT_EQ(r.response.headers.Get("X-THING"), "a");
  EXPECT_EQ(r.response.headers.Values("x-thing"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.response.body, "nope");
  EXPECT_EQ(r.response.content_length, 4);

  req = {};
  req.url = server.Url("/odd");
  r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  // 599 has no standard name, so here the reason from the wire is used.
  EXPECT_EQ(r.response.status_text, "599 Custom Reason");

  // The requests ran one after the other, so index 0 is the POST and index 1 the GET.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), (1u << 20) + 1);
  EXPECT_EQ(seen[0].headers.Values("Accept"), (std::vector<std::string>{"application/json"}));
  EXPECT_FALSE(seen[0].headers.Has("User-Agent"));
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
  EXPECT_FALSE(seen[0].headers.Has("Content-Type"));  // curl would call it a form
  EXPECT_EQ(seen[1].method, "GET");

  // A header that would split the request is refused before any connection.
  req = {};
  req.url = server.Url("/");
  req.headers.Add("X-Evil", "a\r\nInjected: yes");
  r = client.Do(Context::Background(), req);
  EXPECT_TRUE(r.error.Is(ErrHttpTransport())) << r.error.Text();
  // Still the two connections of the earlier requests: the refused one did not open a third.
  EXPECT_EQ(server.connections(), 2);
}

// An empty want means the request is valid. The first two cases show that an empty method, a tab
// inside a value and an empty value are accepted. Messages quote names with control characters
// escaped, and a bad value is reported by its header's name without showing the value. The NUL
// case gives an explicit length of 3, as the string would otherwise end after "v".
TEST(HttpClientTest, ValidateHttpRequestRefusesWhatWouldSplitTheRequest) {
  struct Case {
    std::string method, name, value, want;
  } cases[] = {
      {"", "X-Ok", "a b\tc", ""},
      {"PROPFIND", "X-Ok", "", ""},
      {"GET\r\nX: y", "X-Ok", "", "invalid method \"GET\\r\\nX: y\""},
      {"G ET", "X-Ok", "", "invalid method \"G ET\""},
      {"GET", "X\nY", "v", "invalid header field name \"X\\nY\""},
      {"GET", "X-A", "v\r\nInjected: 1", "invalid header field value for \"X-A\""},
      {"GET", "X-A", std::string("v\0w", 3), "invalid header field value for \"X-A\""},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.headers.Add(c.name, c.value);
    EXPECT_EQ(ValidateHttpRequest(req).Text(), c.want) << c.method << " " << c.name;
  }
}

TEST(HttpClientTest, SizeCaps) {
  TestServer server([](const TestServer::Request& r) -> TestServer::Reply {
    if (r.target == "/fat-headers") return {Response(200, "OK", "", "X-Pad: " + std::string(2000, 'h') + "\r\n")};
    // One line past libcurl's own limit for a line, which it checks first.
    if (r.target == "/fat-line") return {Response(200, "OK", "", "X-Pad: " + std::string(200000, 'h') + "\r\n")};
    return Ok(std::string(100, 'b'));
  });
  HttpClientOptions opts;
  // Small enough for the padded replies to exceed, yet roomy enough for the short headers of the
  // plain one.
  opts.max_header_bytes = 1024;
  HttpClient client(opts);
  struct Case {
    int64_t cap;
    bool too_large;
    size_t kept;
  } cases[] = {{-1, false, 100}, {100, false, 100}, {99, true, 99}, {0, true, 0}};
  for (const Case& c : cases) {
    HttpRequest req;
    req.url = server.Url("/");
    req.max_body_bytes = c.cap;
    HttpResult r = client.Do(Context::Background(), req);
    EXPECT_EQ(r.error.Is(ErrHttpBodyTooLarge()), c.too_large) << c.cap << ": " << r.error.Text();
    EXPECT_EQ(r.error.Is(ErrHttpBodyRead()), c.too_large) << c.cap;
    EXPECT_EQ(r.response.status, 200) << c.cap;
    EXPECT_EQ(r.response.body.size(), c.kept) << c.cap;
  }

  // The first path exceeds the client's own limit and the second libcurl's; callers must get the
  // same cause and phase from both.
  for (const char* path : {"/fat-headers", "/fat-line"}) {
    HttpRequest req;
    req.url = server.Url(path);
    HttpResult r = client.Do(Context::Background(), req);
    EXPECT_TRUE(r.error.Is(ErrHttpHeadersTooLarge())) << path << ": " << r.error.Text();
    EXPECT_TRUE(r.error.Is(ErrHttpTransport())) << path;
    EXPECT_TRUE(r.error.Text().ends_with(": response header too large")) << path << ": " << r.error.Text();
  }
}

TEST(HttpClientTest, StreamingDeliversChunksAndStopsOnConsumerError) {
  // Without a Content-Length the body ends when the connection closes, so the client must report
  // content_length as -1. Declared before the server because its handler refers to this string.
  const std::string big_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";  // length unknown
  TestServer server([&](const TestServer::Request& r) -> TestServer::Reply {
    if (r.target == "/big") return {big_head, TestServer::Hang::kNo, 64u << 20};
    return Ok(std::string(100000, 's'));
  });
  HttpClient client;

  std::string got;
  HttpRequest req;
  req.url = server.Url("/small");
  req.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return Error();
  };
  HttpResult r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(got, std::string(100000, 's'));
  EXPECT_TRUE(r.response.body.empty());

  const Error stop = Error::New("disk full");
  size_t delivered = 0;
  req.url = server.Url("/big");
  req.on_body = [&](std::string_view chunk) {
    delivered += chunk.size();
    // The chunk that takes the total past 100000 is still counted, then the error is returned, so
    // delivered ends slightly above that figure.
    return delivered > 100000 ? stop : Error();
  };
  r = client.Do(Context::Background(), req);
  EXPECT_TRUE(r.error.Is(stop)) << r.error.Text();
  EXPECT_TRUE(r.error.Is(ErrHttpBodyRead()));
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.content_length, -1);
  // Fewer bytes than the 64 MiB on offer shows that the transfer was cut off and not read to its
  // end first.
  EXPECT_LT(delivered, size_t{64} << 20);
}

// Each way a request can end early, in each phase, names both the phase and
// the reason, and returns long before the silent server would ever answer.
TEST(HttpClientTest, CancellationAndDeadlinesByPhase) {
  TestServer server([](const TestServer::Request& r) -> TestServer::Reply {
    if (r.target == "/before") return {"", TestServer::Hang::kBeforeReply};
    // Promises 100 bytes but sends 9, then stays silent, so the client has the headers and is
    // stuck in the body phase.
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly-part", TestServer::Hang::kAfterReply};
  });
  HttpClient client;
  enum class End { kCancel, kContextDeadline, kRequestLimit };
  struct Case {
    const char* path;
    End end;
    const Error& phase;
    const Error& reason;
  } cases[] = {
      {"/before", End::kCancel, ErrHttpTransport(), ErrCanceled()},
      {"/after", End::kCancel, ErrHttpBodyRead(), ErrCanceled()},
      {"/before", End::kContextDeadline, ErrHttpTransport(), ErrDeadlineExceeded()},
      {"/after", End::kRequestLimit, ErrHttpBodyRead(), ErrDeadlineExceeded()},
  };
  for (const Case& c : cases) {
    // The request-limit case also gets a context without a deadline, and nobody cancels it, so its
    // own timeout is the one thing that can end it.
    Context ctx =
        c.end == End::kContextDeadline ? Context::Background().WithTimeout(200ms) : Context::Background().WithCancel();
    HttpRequest req;
    req.url = server.Url(c.path);
    if (c.end == End::kRequestLimit) req.timeout = 200ms;
    std::thread canceller;
    if (c.end == End::kCancel)
      canceller = std::thread([ctx] {
        // The delay lets the request reach the phase under test before it is cancelled.
        std::this_thread::sleep_for(200ms);
        ctx.Cancel();
      });
    auto start = std::chrono::steady_clock::now();
    HttpResult r = client.Do(ctx, req);
    auto took = std::chrono::steady_clock::now() - start;
    // Needed before the next round: destroying a std::thread that is still joinable terminates the
    // process.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(r.error.Is(c.phase)) << c.path << ": " << r.error.Text();
    EXPECT_TRUE(r.error.Is(c.reason)) << c.path << ": " << r.error.Text();
    // Far above the 200 ms trigger, to allow for slow machines, but far below the minute for which
    // the server would stay silent.
    EXPECT_LT(took, 10s) << c.path;
    if (&c.phase == &ErrHttpBodyRead()) {
      // The bytes received before the end are handed over along with the error.
      EXPECT_EQ(r.response.body, "only-part");
    }
  }
}

TEST(HttpClientTest, RedirectsRewriteMethodAndDropCredentialsOnHostChange) {
  // The handler needs the port, which is known only after the server has been built with that
  // handler. It is filled in before the first request, and is atomic because connection threads
  // read it.
  std::atomic<int> port{0};
  TestServer server([&](const TestServer::Request& r) -> TestServer::Reply {
    if (r.target == "/post") return {Response(303, "See Other", "", "Location: /see-other\r\n")};
    if (r.target == "/see-other")
      return {Response(307, "Temporary Redirect", "",
                       "Location: http://other.test:" + std::to_string(port.load()) + "/final\r\n")};
    if (r.target == "/keep") return {Response(308, "Permanent Redirect", "", "Location: /final\r\n")};
    return Ok("done");
  });
  port = server.port();
  HttpClientOptions opts;
  // Both names lead to this one server, so a change of host can be tested without DNS and with
  // every hop in one request list.
  opts.resolve.push_back({"other.test", server.port(), "127.0.0.1"});
  std::vector<HttpRedirect> hops;
  opts.on_redirect = [&](const HttpRedirect& r) {
    hops.push_back(r);
    return Error();
  };
  HttpClient client(opts);

  HttpRequest req;
  req.method = "POST";
  req.url = server.Url("/post");
  req.body = "payload";
  req.headers.Add("Authorization", "Bearer secret");
  req.headers.Add("X-API-KEY", "key");
  req.headers.Add("Content-Type", "text/plain");
  req.follow_redirects = true;
  HttpResult r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.response.body, "done");
  EXPECT_EQ(r.response.effective_url, "http://other.test:" + std::to_string(server.port()) + "/final");
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].status, 303);
  EXPECT_EQ(hops[0].method, "GET");
  // The Location was just a path; the hook sees it resolved against the URL that redirected.
  EXPECT_EQ(hops[0].to_url, server.Url("/see-other"));
  EXPECT_EQ(hops[1].redirects, 2);

  // 307/308 keep the method and body.
  req.url = server.Url("/keep");
  // Do takes the request as const, so this is again a POST with its body and credentials, whatever
  // the first chain turned it into.
  r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();

  auto seen = server.requests();
  // The first chain gives /post, /see-other and /final at 0 to 2, the second /keep and /final at 3
  // and 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].headers.Has("Content-Type"));
  EXPECT_EQ(seen[1].headers.Get("Authorization"), "Bearer secret");  // same host
  EXPECT_EQ(seen[2].target, "/final");
  EXPECT_EQ(seen[2].headers.Get("Host"), "other.test:" + std::to_string(server.port()));
  EXPECT_FALSE(seen[2].headers.Has("Authorization"));
  EXPECT_EQ(seen[1].headers.Get("X-API-KEY"), "key");
  EXPECT_FALSE(seen[2].headers.Has("X-API-KEY"));
  EXPECT_EQ(seen[4].method, "POST");
  EXPECT_EQ(seen[4].body, "payload");
  EXPECT_EQ(seen[4].headers.Get("Authorization"), "Bearer secret");
}

TEST(HttpClientTest, RedirectHookRefusalAndLimit) {
  TestServer server([](const TestServer::Request& r) -> TestServer::Reply {
    if (r.target == "/to-forbidden") return {Response(302, "Found", "", "Location: /forbidden\r\n")};
    if (r.target == "/loop") return {Response(302, "Found", "", "Location: /loop\r\n")};
    return Ok("reached");
  });
  const Error blocked = Error::New("redirect destination blocked");
  HttpClientOptions opts;
  opts.on_redirect = [&](const HttpRedirect& r) { return r.to_url.ends_with("/forbidden") ? blocked : Error(); };
  HttpClient client(opts);

  HttpRequest req;
  req.url = server.Url("/to-forbidden");
  req.follow_redirects = true;
  HttpResult r = client.Do(Context::Background(), req);
  EXPECT_TRUE(r.error.Is(blocked)) << r.error.Text();
  EXPECT_TRUE(r.error.Is(ErrHttpTransport()));

  req.url = server.Url("/loop");
  // Three redirects mean four requests to /loop: the first and three followed ones. The fourth 302
  // then exceeds the limit.
  req.max_redirects = 3;
  r = client.Do(Context::Background(), req);
  EXPECT_TRUE(r.error.Is(ErrHttpTooManyRedirects())) << r.error.Text();

  req.follow_redirects = false;  // the 302 itself is the answer
  r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.response.status, 302);

  std::vector<std::string> targets;
  for (const auto& s : server.requests()) targets.push_back(s.target);
  // Four /loop requests from the limited chain and one from the call that does not follow.
  // /forbidden is absent, so the hook stopped the chain before that request was sent.
  EXPECT_EQ(targets, (std::vector<std::string>{"/to-forbidden", "/loop", "/loop", "/loop", "/loop", "/loop"}));
}

TEST(HttpClientTest, ConnectGateRefusesBeforeConnecting) {
  TestServer server([](const TestServer::Request&) { return Ok("hi"); });
  const Error refused = Error::New("destination address is blocked");
  std::vector<HttpPeerAddress> asked;
  // Captured by reference, so changing it later changes the answer of the gate already installed
  // in the client.
  bool allow = false;
  HttpClientOptions opts;
  opts.connect_gate = [&](const HttpPeerAddress& a) {
    asked.push_back(a);
    return allow ? Error() : refused;
  };
  HttpClient client(opts);
  HttpRequest req;
  req.url = server.Url("/");
  HttpResult r = client.Do(Context::Background(), req);
  EXPECT_TRUE(r.error.Is(refused)) << r.error.Text();
  EXPECT_TRUE(r.error.Is(ErrHttpTransport()));
  EXPECT_EQ(server.connections(), 0);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].ip, "127.0.0.1");
  // The explicit length is needed because the address contains zero bytes, at which a plain
  // literal would end.
  EXPECT_EQ(asked[0].bytes, std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(asked[0].port, server.port());

  // The same client succeeds once the gate agrees, so a refusal must not be remembered.
  allow = true;
  r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(server.connections(), 1);
}

// A peer that drops the connection after reading the request had it; one
// that was never reached did not. Callers that must know (a device told to
// restart drops its connection) read request_sent.
TEST(HttpClientTest, RequestSentOnlyWhenTheRequestWentOutWhole) {
  // An empty reply sends nothing, so the server reads the complete request and then just closes
  // the connection.
  TestServer silent([](const TestServer::Request&) { return TestServer::Reply{}; });
  TestServer answering([](const TestServer::Request&) { return Ok("hi"); });
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.body = "{}";

  req.url = silent.Url("/reboot");
  HttpResult r = client.Do(Context::Background(), req);
  EXPECT_TRUE(r.error.Is(ErrHttpTransport())) << r.error.Text();
  EXPECT_TRUE(r.request_sent);
  ASSERT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(silent.requests()[0].body, "{}");

  req.url = answering.Url("/");
  r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_TRUE(r.request_sent);

  // The gate refuses the connection before it is opened, which gives the opposite case: an error
  // with nothing sent.
  HttpClientOptions gated;
  gated.connect_gate = [](const HttpPeerAddress&) { return Error::New("refused"); };
  HttpClient refusing(gated);
  r = refusing.Do(Context::Background(), req);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.request_sent);
}

TEST(HttpClientTest, CookieJarIsPerClientAndOptional) {
  TestServer server([](const TestServer::Request& r) -> TestServer::Reply {
    if (r.target == "/set") return {Response(200, "OK", "", "Set-Cookie: sid=abc; Path=/\r\n")};
    return Ok("");
  });
  // Each round has a new client on the same server, so the second round, without a jar, also shows
  // that the first client's cookie does not carry over.
  for (bool jar : {true, false}) {
    HttpClientOptions opts;
    opts.cookie_jar = jar;
    HttpClient client(opts);
    HttpRequest req;
    req.url = server.Url("/set");
    ASSERT_TRUE(client.Do(Context::Background(), req).ok());
    req.url = server.Url("/get");
    ASSERT_TRUE(client.Do(Context::Background(), req).ok());
    // The last recorded request is this round's /get, as the calls run one after another.
    auto cookie = server.requests().back().headers.Get("Cookie");
    EXPECT_EQ(cookie, jar ? std::optional<std::string>("sid=abc") : std::nullopt);
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // An empty value removes the variable instead of setting it to an empty string. The old value is
  // copied, since the pointer from getenv may not survive the change.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty())
      ::unsetenv(name);
    else
      ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the callers pass string literals.
  const char* name_;
  // Empty when the variable did not exist, which the destructor restores by unsetting it and not
  // by setting it to "".
  std::optional<std::string> old_;
};

TEST(HttpClientTest, ProxiesFromEnvironmentButNeverForLoopback) {
  TestServer proxy([](const TestServer::Request&) { return Ok("via proxy"); });
  TestServer origin([](const TestServer::Request&) { return Ok("direct"); });
  ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Both spellings are removed so that an exemption in the environment of the test run cannot keep
  // other.test away from the proxy.
  ScopedEnv no1("no_proxy", "");
  ScopedEnv no2("NO_PROXY", "");
  struct Case {
    std::string url;
    bool ignore;
    const char* want;
  } cases[] = {
      {origin.Url("/x"), false, "direct"},
      {origin.Url("/x", "other.test"), false, "via proxy"},
      {origin.Url("/x", "other.test"), true, "direct"},
  };
  for (const Case& c : cases) {
    HttpClientOptions opts;
    opts.ignore_proxies = c.ignore;
    // Lets the case that ignores the proxy reach the origin directly, under a name that does not
    // look like loopback.
    opts.resolve.push_back({"other.test", origin.port(), "127.0.0.1"});
    HttpClient client(opts);
    HttpRequest req;
    req.url = c.url;
    HttpResult r = client.Do(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error.Text();
    EXPECT_EQ(r.response.body, c.want) << c.url << " ignore=" << c.ignore;
  }
  // One of the three cases goes through the proxy, so its request is the first there. A proxy is
  // sent the full URL as target where an origin gets just the path.
  EXPECT_EQ(proxy.requests().at(0).target, origin.Url("/x", "other.test"));  // absolute form
}

TEST(HttpClientTest, ManyThreadsShareOneClient) {
  // Echoes the path, so an answer delivered to the wrong thread or request shows up as a mismatch.
  TestServer server([](const TestServer::Request& r) { return Ok(r.target); });
  HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest req;
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        req.url = server.Url(path);
        HttpResult r = client.Do(Context::Background(), req);
        if (r.ok() && r.response.body == path) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads with 5 requests each; one failed or mixed-up answer makes the count fall short.
  EXPECT_EQ(good.load(), 40);
}

// A self-signed certificate for localhost and 127.0.0.1, made for this run.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("http-tls");
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir_->File("key.pem") + " -out " + dir_->File("cert.pem") + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string CertFile() { return dir_->File("cert.pem"); }
  // The certificate in the binary form the client reports, for comparison byte by byte.
  static std::string CertDer() {
    FILE* f = std::fopen(CertFile().c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    int len = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
    return out;
  }
  void SetUp() override {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_, CertFile().c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, dir_->File("key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  }
  // Runs after the test body, where the server is a local variable, so its threads have been
  // joined by the time the context is freed.
  void TearDown() override { SSL_CTX_free(ctx_); }

  static testing::TempDir* dir_;
  SSL_CTX* ctx_ = nullptr;
};
testing::TempDir* HttpClientTlsTest::dir_ = nullptr;

TEST_F(HttpClientTlsTest, VerificationOutcomes) {
  TestServer server([](const TestServer::Request&) { return Ok("secure"); }, ctx_);
  enum class Trust { kSystem, kCaFile, kEnv, kNoVerify };
  struct Case {
    const char* name;
    const char* host;
    Trust trust;
    bool ok;
  } cases[] = {
      {"untrusted", "127.0.0.1", Trust::kSystem, false},          {"ca file", "localhost", Trust::kCaFile, true},
      {"wrong name", "wrong.test", Trust::kCaFile, false},        {"SSL_CERT_FILE", "127.0.0.1", Trust::kEnv, true},
      {"verification off", "wrong.test", Trust::kNoVerify, true},
  };
  for (const Case& c : cases) {
    // Set anew for each case; where the case is not about the variable it is removed, so a value
    // from outside cannot supply trust anchors.
    ScopedEnv env("SSL_CERT_FILE", c.trust == Trust::kEnv ? CertFile() : "");
    HttpClientOptions opts;
    // wrong.test reaches the same server but is not in the certificate, so that case fails on the
    // name alone although the issuer is trusted.
    opts.resolve = {{"localhost", server.port(), "127.0.0.1"}, {"wrong.test", server.port(), "127.0.0.1"}};
    if (c.trust == Trust::kCaFile) opts.ca_file = CertFile();
    opts.verify_tls = c.trust != Trust::kNoVerify;
    HttpClient client(opts);
    HttpRequest req;
    req.url = server.Url("/", c.host);
    req.capture_tls = true;
    HttpResult r = client.Do(Context::Background(), req);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.error.Text();
    if (!c.ok) {
      EXPECT_TRUE(r.error.Is(ErrHttpTransport())) << c.name;
      continue;
    }
    EXPECT_EQ(r.response.body, "secure") << c.name;
    ASSERT_TRUE(r.response.tls) << c.name;
    EXPECT_GE(r.response.tls->version, 0x0303) << c.name;
    EXPECT_FALSE(r.response.tls->cipher_name.empty()) << c.name;
    // The certificate is self-signed, so the chain consists of the leaf alone.
    ASSERT_EQ(r.response.tls->peer_chain_der.size(), 1u) << c.name;
    EXPECT_EQ(r.response.tls->peer_chain_der[0], CertDer()) << c.name;
  }
}

// Fresh-connection clients made one after another on one thread pass their
// curl handles on; no trust or verification setting may pass with them.
TEST_F(HttpClientTlsTest, FreshClientsOnOneThreadKeepTheirOwnTrust) {
  TestServer server([](const TestServer::Request&) { return Ok("secure"); }, ctx_);
  // The order is the point: a client without the CA file follows one that had it, and the last one
  // follows both an unverified and a trusting client. Either would succeed if an earlier setting
  // stayed on the handle.
  const struct {
    bool ca_file, verify, ok;
  } cases[] = {
      {true, true, true}, {false, true, false}, {false, false, true}, {true, true, true}, {false, true, false}};
  for (const auto& c : cases) {
    HttpClientOptions opts;
    opts.fresh_connections = true;
    if (c.ca_file) opts.ca_file = CertFile();
    opts.verify_tls = c.verify;
    HttpClient client(opts);
    HttpRequest req;
    req.url = server.Url("/");
    HttpResult r = client.Do(Context::Background(), req);
    EXPECT_EQ(r.ok(), c.ok) << c.ca_file << c.verify << ": " << r.error.Text();
  }
  // One new connection per client. The two that fail verification count as well, since the server
  // counts at accept, before the handshake.
  EXPECT_EQ(server.connections(), 5);
}

}  // namespace
}  // namespace ostrel
