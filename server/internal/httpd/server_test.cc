#include "server/internal/httpd/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "core/pkg/runtime/text.h"
#include "server/internal/httpd/running_server.h"
#include "server/internal/httpd/testing/test_client.h"

namespace ostrel::httpd {
namespace {

using testing::Call;
using testing::ClientFrame;
using testing::Do;
using testing::Get;
using testing::RawConn;
using testing::RawExchange;
using testing::UpgradeRequest;
using namespace std::chrono_literals;

// Every answer of these servers carries the server's own header too.
class Running : public testing::RunningServer {
 public:
  explicit Running(Handler h, std::function<void(ServerOptions&)> tweak = nullptr)
      : RunningServer(std::move(h), [&tweak](ServerOptions& o) {
          o.own_answer_headers = [](Headers& h) { h.Set("X-Own", "1"); };
          if (tweak) tweak(o);
        }) {}
};

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

Response Echo(Request& r) {
  auto body = r.Body();
  Response resp;
  resp.headers.Set("Content-Type", "text/plain");
  resp.body = r.method + " " + r.path + " ?" + r.raw_query + " host=" + r.host +
              " body=" + (body.ok() ? std::string(*body) : "ERR:" + body.error().Text());
  return resp;
}

TEST(Server, ServesRequestsAndKeepsConnectionsAlive) {
  Running srv(Echo);
  auto r = Do(Call{.method = "POST", .url = srv.Url("/a%20b/c?x=1&y=%2F"), .body = "hello"});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "POST /a b/c ?x=1&y=%2F host=" + srv.server().Addr() + " body=hello");
  EXPECT_FALSE(r.Header("Date").empty());

  // Two requests written back to back on one connection get two answers.
  std::string two = "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::string out = RawExchange(srv.server().Addr(), two);
  EXPECT_NE(out.find("GET /one"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /two"), std::string::npos) << out;
}

TEST(Server, BodyLimitFailsOnlyWhenTheHandlerReads) {
  std::atomic<bool> read_failed{false};
  Running srv([&](Request& r) {
    if (r.path == "/read") {
      auto b = r.Body();
      read_failed = !b.ok() && b.error().Is(ErrBodyTooLarge());
      return Response::Text(b.ok() ? 200 : 413, b.ok() ? "ok" : b.error().Text());
    }
    return Response::Text(200, "ignored");
  });
  std::string limit(1 << 20, 'a');
  auto ok = Do(Call{.method = "POST", .url = srv.Url("/read"), .body = limit});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Connection"), "");

  auto big = Do(Call{.method = "POST", .url = srv.Url("/read"), .body = limit + "b"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "http: request body too large\n");
  EXPECT_EQ(big.Header("Connection"), "close");
  EXPECT_TRUE(read_failed);

  auto unread = Do(Call{.method = "POST", .url = srv.Url("/other"), .body = limit + "b"});
  EXPECT_EQ(unread.status, 200);
  EXPECT_EQ(unread.Header("Connection"), "close");

  // A chunked body over the limit is cut short the same way.
  auto chunked = Do(
      Call{.method = "POST", .url = srv.Url("/read"), .headers = {"Transfer-Encoding: chunked"}, .body = limit + "b"});
  EXPECT_EQ(chunked.status, 413);
}

TEST(Server, RefusesMalformedRequestsWithItsOwnAnswer) {
  Running srv(Echo);
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET /a/../b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a/./b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET //a HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /a%2e%2e/b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},  // "a.." is an ordinary segment
      {"GET /api/%2e%2e/x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /bad%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},  // no Host
      {"GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    std::string out = RawExchange(srv.server().Addr(), c.request);
    EXPECT_EQ(out.rfind(c.status_line, 0), 0u) << c.request.substr(0, 40) << " -> " << out.substr(0, 80);
    if (c.status_line != "HTTP/1.1 200") {
      EXPECT_NE(out.find("X-Own: 1"), std::string::npos) << out;
    }
  }
}

TEST(Server, AnswersExpectContinueBeforeReadingTheBody) {
  Running srv(Echo);
  std::string out = RawExchange(srv.server().Addr(),
                                "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                                "Connection: close\r\n\r\nhi");
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("body=hi"), std::string::npos);
}

TEST(Server, PresetHeadersYieldToTheAnswersOwn) {
  Running srv([](Request& r) {
    r.response_headers.Set("X-Preset", "kept");
    r.response_headers.Set("X-Both", "preset");
    if (r.path == "/throw") throw std::runtime_error("boom");
    Response resp;
    resp.headers.Set("X-Both", "answer");
    return resp;
  });
  auto r = Get(srv.Url("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Preset"), "kept");
  EXPECT_EQ(r.Headers("X-Both"), std::vector<std::string>{"answer"});
  EXPECT_EQ(r.body, "");

  auto t = Get(srv.Url("/throw"));
  EXPECT_EQ(t.status, 500);
  EXPECT_EQ(t.body, "internal server error\n");
  EXPECT_EQ(t.Header("X-Preset"), "kept");
}

TEST(Server, ShutdownWaitsForRunningHandlersAndRefusesNewWork) {
  std::atomic<bool> started{false};
  auto srv = std::make_unique<Running>([&](Request&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Response::Text(200, "done");
  });
  std::string addr = srv->server().Addr();
  testing::Reply slow;
  std::thread client([&] { slow = Get("http://" + addr + "/slow"); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Error err = srv->server().Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  EXPECT_FALSE(err) << err.Text();
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "done\n");
  EXPECT_EQ(slow.Header("Connection"), "close");
  srv->thread().join();
  EXPECT_TRUE(srv->serve_err_.Is(ErrServerClosed()));
  EXPECT_NE(Get("http://" + addr + "/again").status, 200);
  srv->thread() = std::thread([] {});
}

TEST(Server, ShutdownDeadlineCancelsHandlers) {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  Running srv([&](Request& r) {
    started = true;
    saw_cancel = r.ctx.SleepFor(std::chrono::seconds(30)).Is(ErrCanceled());
    return Response::Text(200, "late");
  });
  std::thread client([&] { (void)Get(srv.Url("/hang")); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Error err = srv.server().Shutdown(Context::Background().WithTimeout(std::chrono::milliseconds(200)));
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  client.join();
  // The handler wakes on its own thread, after the stop has returned.
  EXPECT_TRUE(Eventually([&] { return saw_cancel.load(); }));
}

TEST(Server, ListenReportsBusyPort) {
  Running srv(Echo);
  ServerOptions o;
  o.addr = srv.server().Addr();
  o.handler = Echo;
  auto second = Server::Listen(o);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("listen tcp " + o.addr + ": bind:"), std::string::npos) << second.error().Text();
  EXPECT_TRUE(second.error().Is(ErrAddressInUse()));
}

// --- WebSocket ---------------------------------------------------------------

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

struct WsClient {
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws{ioc};

  explicit WsClient(const std::string& addr, const std::string& path = "/ws") {
    auto hp = SplitHostPort(addr);
    net::ip::tcp::resolver resolver(ioc);
    net::connect(ws.next_layer(), resolver.resolve(hp->first, hp->second));
    ws.handshake(addr, path);
  }
};

// A served connection's handler, holding its connection as the hub's
// clients do: counts what the connection reports, and lets a test answer a
// message or a ping's pong on the IO thread.
struct Reports final : WebSocketHandler {
  explicit Reports(std::shared_ptr<WebSocket> c) : ws(std::move(c)) {}
  void OnMessage(std::string message) override {
    ++messages;
    if (on_message) on_message(message);
  }
  void OnControlFrame() override {
    ++controls;
    if (on_control) on_control();
  }
  void OnFirstMessageTimeout() override { first_timed_out = true; }
  void OnEnd() override { ended = true; }

  const std::shared_ptr<WebSocket> ws;
  std::function<void(const std::string&)> on_message;  // set before Serve
  std::function<void()> on_control;
  std::atomic<int> messages{0};
  std::atomic<int> controls{0};
  std::atomic<bool> first_timed_out{false};
  std::atomic<bool> ended{false};
};

// A server whose handler serves every upgrade through Reports, set up by
// on_accept first; the latest connection's handler is held.
struct Served {
  explicit Served(WebSocketOptions options, ServeOptions serve = {},
                  std::function<void(Reports&)> on_accept = nullptr) {
    srv = std::make_unique<Running>([this, options, serve, on_accept](Request& r) {
      auto ws = r.AcceptWebSocket(options);
      if (!ws.ok()) return Response::Text(500, "handler answer is replaced");
      auto reports = std::make_shared<Reports>(*ws);
      if (on_accept) on_accept(*reports);
      (*ws)->Serve(reports, serve);
      held.store(reports);
      return Response{};
    });
  }
  ~Served() {
    if (auto r = held.exchange(nullptr)) r->ws->Close(1000, "");  // the connection goes before the server
  }
  // The latest connection's handler, once there is one.
  Reports& Latest() {
    EXPECT_TRUE(Eventually([&] { return held.load() != nullptr; }));
    return *held.load();
  }
  std::string Addr() { return srv->server().Addr(); }

  std::atomic<std::shared_ptr<Reports>> held;  // set on the handler's thread
  std::unique_ptr<Running> srv;
};

// No first message in time is reported and leaves the connection usable; a
// message is answered, our ping's pong reported, and the close carries its
// code and reason.
TEST(Server, WebSocketEchoPingAndClose) {
  Served s({.read_limit = 64}, {.first_message_timeout = 100ms, .ping_interval = 50ms}, [](Reports& r) {
    r.on_message = [&r](const std::string& m) { r.ws->Send("echo:" + m); };
    r.on_control = [&r] { r.ws->Close(1008, "rate limit exceeded"); };
  });
  WsClient c(s.Addr());
  Reports& r = s.Latest();
  ASSERT_TRUE(Eventually([&] { return r.first_timed_out.load(); }));  // send only after the time-out
  c.ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer buf;
  c.ws.read(buf);  // answers the ping on the way
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  buf.consume(buf.size());
  beast::error_code ec;
  c.ws.read(buf, ec);  // the pong made the server close
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 1008);
  EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "rate limit exceeded");
  EXPECT_TRUE(Eventually([&] { return r.ended.load(); }));
  EXPECT_EQ(r.messages.load(), 1);
  EXPECT_TRUE(r.ws->Closed());
  EXPECT_FALSE(r.ws->TrySend(std::make_shared<const std::string>("late"), 4));
}

// The handler does not wait for the handshake: what it queues at once
// goes out after the 101, in order, and the close after it.
TEST(Server, WebSocketMessagesQueuedDuringTheHandshakeFollowIt) {
  Running srv([&](Request& r) {
    auto ws = r.AcceptWebSocket();
    if (!ws.ok()) return Response{};
    (*ws)->Send("first");
    EXPECT_TRUE((*ws)->TrySend(std::make_shared<const std::string>("second"), 4));
    (*ws)->Close(1000, "done");
    return Response{};
  });
  WsClient c(srv.server().Addr());
  std::vector<std::string> got;
  beast::flat_buffer buf;
  beast::error_code ec;
  while (!ec) {
    c.ws.read(buf, ec);
    if (!ec) got.push_back(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
  }
  EXPECT_EQ(ec, websocket::error::closed);
  // A close drops the shared messages not yet started; the IO thread may
  // have started "second" before the handler's close reached it.
  const std::vector<std::string> dropped{"first"}, started{"first", "second"};
  EXPECT_TRUE(got == dropped || got == started) << got.size();
  EXPECT_EQ(c.ws.reason().code, 1000);
}

TEST(Server, WebSocketReadLimitAndPlainRequestToUpgradeRoute) {
  Served s({.read_limit = 16});
  auto plain = Get(s.srv->Url("/ws"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.Header("X-Own"), "1");

  WsClient c(s.Addr());
  c.ws.write(net::buffer(std::string(17, 'x')));
  beast::flat_buffer buf;
  beast::error_code ec;
  c.ws.read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(c.ws.reason().code, 1009);
  Reports& r = s.Latest();
  EXPECT_TRUE(Eventually([&] { return r.ended.load(); }));
  EXPECT_EQ(r.messages.load(), 0);
}

// Frames sent right behind the upgrade request, over a plain socket that
// reads until the server closes: controls are answered, faults closed with
// their code, and refused upgrades answered before any switch.
TEST(Server, WebSocketProtocolOverARawSocket) {
  Served s({.read_limit = 8});
  auto close = [](std::string_view code_and_reason) {
    return "\x88" + std::string(1, static_cast<char>(code_and_reason.size())) + std::string(code_and_reason);
  };
  struct Case {
    const char* name;
    std::string frames;
    std::string want;  // what follows the 101
  };
  const std::vector<Case> cases = {
      {"ping, then a close with a reason",
       ClientFrame(0x89, "p") + ClientFrame(0x88,
                                            "\x03\xE9"
                                            "bye"),
       "\x8A\x01p" + close("\x03\xE9")},
      {"a message, then a close without a code", ClientFrame(0x81, "hi") + ClientFrame(0x88, ""), close("")},
      {"unmasked", ClientFrame(0x81, "hi", false),
       close("\x03\xEA"
             "unmasked frame")},
      {"fragmented ping", ClientFrame(0x09, "p"),
       close("\x03\xEA"
             "bad control frame")},
      {"over the read limit", ClientFrame(0x81, "123456789"),
       close("\x03\xF1"
             "message too big")},
      {"text not UTF-8", ClientFrame(0x81, "\xFF"),
       close("\x03\xEF"
             "text is not UTF-8")},
  };
  for (const auto& c : cases) {
    const std::string out = RawExchange(s.Addr(), UpgradeRequest() + c.frames);
    const size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    const std::string head = out.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << c.name << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_EQ(out.substr(end + 4), c.want) << c.name;
  }

  std::string refused = RawExchange(s.Addr(), UpgradeRequest({}, "8"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 426 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("X-Own: 1\r\n"), std::string::npos) << refused;
  std::string bad_key = UpgradeRequest();
  bad_key.replace(bad_key.find("dGhl"), 4, "!!!!");
  refused = RawExchange(s.Addr(), bad_key);
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("bad Sec-WebSocket-Key"), std::string::npos) << refused;
}

// A peer that stops reading: queued messages stop at the limit without the
// sender waiting, and closing ends the connection even though the close
// frame can never be written.
TEST(Server, WebSocketTrySendIsBoundedAndCloseEndsAStuckPeer) {
  std::atomic<bool> done{false};
  bool refused = false, refused_again = false, ended = false, refused_after_close = false;
  Running srv([&](Request& r) {
    auto ws = r.AcceptWebSocket();
    if (!ws.ok()) return Response{};
    auto reports = std::make_shared<Reports>(*ws);
    (*ws)->Serve(reports, {});
    auto big = std::make_shared<const std::string>(1 << 18, 'x');
    // A refusal while the writer is merely behind passes once it catches
    // up; only one refused 20 times over 20 ms means the peer is stuck.
    int refusals_in_a_row = 0;
    for (int i = 0; i < 2000 && refusals_in_a_row < 20; ++i) {
      refusals_in_a_row = (*ws)->TrySend(big, 4) ? 0 : refusals_in_a_row + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    refused = refusals_in_a_row == 20;
    refused_again = !(*ws)->TrySend(big, 4);
    (*ws)->Close(1008, "slow consumer evicted");
    // The close timer needs a few seconds, more than Eventually allows.
    for (int i = 0; i < 3000 && !reports->ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = reports->ended;
    refused_after_close = !(*ws)->TrySend(std::make_shared<const std::string>("late"), 4);
    done = true;
    return Response{};
  });
  WsClient c(srv.server().Addr());  // never reads
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(refused_again);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(refused_after_close);
}

// A client that floods pings and never reads: a pong answers only the
// latest ping read, so what the server queues for it stays a few hundred
// bytes however many pings come; each ping is reported, for the handler to
// limit.
TEST(Server, WebSocketPingFloodQueuesOneAnswer) {
  Served s({});
  RawConn c(s.Addr(), 4096);
  ASSERT_EQ(c.Send(UpgradeRequest(), 5s), RawConn::Sent::kAll);
  std::string pings;
  for (int i = 0; i < 100; ++i) pings += ClientFrame(0x89, std::string(125, 'p'));
  int sent = 0;
  while (sent < 100000 && c.Send(pings, 2s) == RawConn::Sent::kAll) sent += 100;
  Reports& r = s.Latest();
  // Until the server has taken in all it will.
  for (int seen = -1; seen != r.controls.load();) {
    seen = r.controls.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GT(r.controls.load(), 0);
  EXPECT_LE(r.controls.load(), sent);
  EXPECT_LT(r.ws->PeakQueuedBytes(), 1024u) << sent << " pings sent";
}

// A client that leaves what is queued for it unread: the server stops
// reading from it, whatever it sends, and closes it once the stall lasts.
TEST(Server, WebSocketPeerThatStopsReadingIsPausedThenClosed) {
  const size_t big = 4u << 20;
  Served s({.stall_timeout = 300ms}, {}, [big](Reports& r) { r.ws->Send(std::string(big, 'x')); });
  RawConn c(s.Addr(), 4096);
  ASSERT_EQ(c.Send(UpgradeRequest(), 5s), RawConn::Sent::kAll);
  std::string pings;
  for (int i = 0; i < 500; ++i) pings += ClientFrame(0x89, "p");
  RawConn::Sent sent = RawConn::Sent::kAll;
  for (int i = 0; i < 10000 && sent == RawConn::Sent::kAll; ++i) sent = c.Send(pings, 1s);
  EXPECT_NE(sent, RawConn::Sent::kAll) << "the server kept reading";
  // Closed after the stall and the closing handshake's limit.
  for (int i = 0; i < 30 && sent != RawConn::Sent::kFailed; ++i) sent = c.Send(pings, 1s);
  EXPECT_EQ(sent, RawConn::Sent::kFailed);
  Reports& r = s.Latest();
  EXPECT_TRUE(Eventually([&] { return r.ended.load(); }));
  EXPECT_LT(r.ws->PeakQueuedBytes(), big + 1024);
}

// A served connection counts as open: a stop waits for its closing
// handshake.
TEST(Server, ShutdownWaitsForWebSocketsToClose) {
  Served s({});
  WsClient c(s.Addr());
  Reports& r = s.Latest();
  std::thread peer([&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    c.ws.read(buf, ec);  // answers the close frame
  });
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.ws->Close(1001, "server shutting down");
  });
  auto start = std::chrono::steady_clock::now();
  Error err = s.srv->server().Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - start;
  closer.join();
  peer.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(c.ws.reason().code, 1001);
  EXPECT_TRUE(r.ended.load());
}

}  // namespace
}  // namespace ostrel::httpd
