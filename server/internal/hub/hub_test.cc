// The hub over loopback WebSocket against a real database, with Boost.Beast
// as the client.
#include "server/internal/hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/api/testing/router_fixture.h"
#include "server/internal/auth/service.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/httpd/testing/test_client.h"
#include "server/internal/logging/json_handler.h"
#include "server/internal/logging/log.h"
#include "server/internal/netx/policy.h"
#include "server/internal/scheduler/scheduler.h"

namespace ostrel::hub {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using namespace std::chrono_literals;

class WsClient {
 public:
  // from: the loopback address to connect from ("" for any).
  WsClient(const std::string& addr, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& from = "") {
    auto hp = SplitHostPort(addr);
    beast::error_code ec;
    const net::ip::tcp::endpoint to(net::ip::make_address(hp->first), static_cast<uint16_t>(std::stoi(hp->second)));
    auto& sock = ws_.next_layer();
    sock.open(to.protocol(), ec);
    if (!from.empty()) sock.bind({net::ip::make_address(from), 0}, ec);
    sock.connect(to, ec);
    if (ec) return;
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    ws_.handshake(res, addr, target, ec);
    status_ = res.result_int();
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  int status() const { return status_; }

  void Send(const std::string& text) {
    beast::error_code ec;
    ws_.write(net::buffer(text), ec);
  }

  // The next message; nullopt when the connection closed (see close_code)
  // or nothing came in time (the client is then unusable).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 10s) {
    if (!ok_ || closed_) return std::nullopt;
    beast::flat_buffer buf;
    bool done = false;
    beast::error_code ec;
    ws_.async_read(buf, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      ws_.next_layer().cancel();
      ioc_.restart();
      ioc_.run();
      closed_ = true;
      return std::nullopt;
    }
    if (ec) {
      closed_ = true;
      if (ec == websocket::error::closed) {
        close_code_ = ws_.reason().code;
        close_reason_ = std::string(ws_.reason().reason.c_str());
      }
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  // Reads until the connection closes; the close code and reason.
  std::pair<int, std::string> WaitClose(std::chrono::milliseconds timeout = 15s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < end) (void)Read(timeout);
    return {close_code_, close_reason_};
  }

 private:
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_{ioc_};
  bool ok_ = false;
  bool closed_ = false;
  int status_ = 0;
  int close_code_ = 0;
  std::string close_reason_;
};

class HubTest : public api::testing::RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    if (HasFatalFailure()) return;
    admin_ = AddUser("root", "admin");
  }
  void TearDown() override {
    StopHub();
    RouterFixture::TearDown();
  }

  // The router's scheduler is scheduler_, when the test made one first.
  void StartHub(Options opts = {}) {
    hub_ = std::make_shared<Hub>(StoreRef().Pool(), *service_, std::move(opts));
    hub_ctx_ = Context::Background().WithCancel();
    run_ = std::thread([h = hub_, ctx = hub_ctx_] { h->Run(ctx); });
    api::RouterDeps deps = Deps();
    deps.hub = [h = hub_](httpd::Request& req) { return h->ServeHTTP(req); };
    Serve(deps);
  }
  void StopHub() {
    if (!run_.joinable()) return;
    hub_ctx_.Cancel();
    run_.join();
  }

  std::unique_ptr<WsClient> Connect(const std::string& target = "/ws",
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return std::make_unique<WsClient>(front_->Addr(), target, std::move(headers));
  }
  std::unique_ptr<WsClient> ConnectAs(int64_t user_id, const std::string& target = "/ws") {
    return Connect(target, {{"Authorization", "Bearer " + AccessToken(user_id)}});
  }
  // Waits until the hub has n clients (registration follows the upgrade).
  void WaitClients(size_t n) {
    for (int i = 0; i < 500 && hub_->ClientCount() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub_->ClientCount(), n);
  }
  // Waits until n connections wait for their first frame.
  void WaitPending(size_t n) {
    for (int i = 0; i < 500 && hub_->PendingCount() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hub_->PendingCount(), n);
  }

  std::shared_ptr<Hub> hub_;
  Context hub_ctx_;
  std::thread run_;
};

TEST_F(HubTest, RefusalsBeforeTheUpgrade) {
  StartHub();
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"/ws", {{"Origin", "https://evil.example"}}, 403},
      {"/ws", {{"Origin", "http://127.0.0.2:3001"}}, 403},
      {"/ws", {{"Origin", "not an origin"}}, 403},
      {"/ws?token=abc", {}, 400},
      {"/ws?api_key=abc", {}, 400},
      {"/ws?session=abc", {}, 400},
  };
  for (const auto& c : cases) {
    auto ws = Connect(c.target, c.headers);
    EXPECT_FALSE(ws->ok()) << c.target;
    EXPECT_EQ(ws->status(), c.status) << c.target;
  }
  auto r = httpd::testing::Get(front_->Url("/ws?token=x"));
  EXPECT_EQ(r.body, "Credentials forbidden in query string\n");
  r = httpd::testing::Get(front_->Url("/ws"), {"Origin: https://evil.example"});
  EXPECT_EQ(r.body, "Forbidden origin\n");
}

// Anyone may send a malformed upgrade: it is refused and logged as the
// client's doing, at INFO, not as a fault of the server.
TEST_F(HubTest, MalformedUpgradesAreRefusedAndLoggedAtInfo) {
  StartHub();
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  auto lines = std::make_shared<Lines>();
  const auto saved = logging::Default();
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<logging::JsonHandler>(
      [lines](std::string_view line) {
        std::lock_guard lock(lines->mu);
        lines->all.emplace_back(line);
      },
      logging::Level::kDebug)));
  const auto plain = httpd::testing::Get(front_->Url("/ws"));
  const std::string old_version = httpd::testing::RawExchange(front_->Addr(), httpd::testing::UpgradeRequest({}, "8"));
  logging::SetDefault(saved);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(old_version.rfind("HTTP/1.1 426 ", 0), 0u) << old_version;
  std::lock_guard lock(lines->mu);
  int refusals = 0;
  for (const std::string& line : lines->all) {
    if (line.find("WebSocket accept failed") == std::string::npos) continue;
    ++refusals;
    EXPECT_NE(line.find(R"("level":"INFO")"), std::string::npos) << line;
  }
  EXPECT_EQ(refusals, 2);
}

TEST_F(HubTest, AuthenticatedClientsReceiveBroadcasts) {
  StartHub();
  const int64_t user = AddUser("plain", "user");
  const std::string port = front_->Addr().substr(front_->Addr().rfind(':'));
  std::vector<std::unique_ptr<WsClient>> clients;
  clients.push_back(ConnectAs(admin_));
  clients.push_back(Connect("/ws?token=", {{"Origin", "http://" + front_->Addr()}}));  // empty token ignored
  clients.back()->Send(R"({"type":"auth","token":")" + AccessToken(user) + R"("})");
  clients.push_back(
      Connect("/ws", {{"Origin", "http://localhost:5173"}, {"Authorization", "Bearer " + AccessToken(user)}}));
  for (const auto& c : clients) ASSERT_TRUE(c->ok());
  WaitClients(3);
  hub_->Broadcast(R"({"type":"heartbeat"})");
  for (const auto& c : clients) EXPECT_EQ(c->Read(), R"({"type":"heartbeat"})");
}

TEST_F(HubTest, FirstFrameFailures) {
  StartHub();
  const std::string token = AccessToken(admin_);
  const std::vector<std::string> frames = {
      R"({"type":"AUTH","token":")" + token + R"("})",
      R"({"type":"auth","token":""})",
      R"({"type":"auth","token":"not-a-token"})",
      "not json",
      "",  // nothing at all within 5 seconds
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& f : frames) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->ok());
    if (!f.empty()) clients.back()->Send(f);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->WaitClose(), std::make_pair(1008, std::string("first frame authentication failed")))
        << frames[i];
  }
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

// An API key used in the first frame is recorded with the client's address,
// as the same key sent as a bearer header is.
TEST_F(HubTest, FirstFrameRecordsTheClientAddressOfAnApiKey) {
  StartHub();
  auto key = auth::GenerateOpaqueToken(auth::kPrefixAPIKey);
  ASSERT_TRUE(key.ok());
  Sql("INSERT INTO api_keys (lookup_id, secret_hash, user_id, name, scopes) VALUES ('" + key->lookup_id + "', '\\x" +
      HexLower(key->hash) + "', " + std::to_string(admin_) + ", 'k', ARRAY['monitor:read'])");
  auto c = Connect();
  ASSERT_TRUE(c->ok());
  c->Send(R"({"type":"auth","token":")" + key->full_token + R"("})");
  WaitClients(1);
  EXPECT_EQ(SqlValue("SELECT coalesce(host(last_used_ip), 'none') FROM api_keys"), "127.0.0.1");
}

// Connections without credentials may only wait for their first frame in
// limited numbers, per client address and in all; signed-in ones do not count.
TEST_F(HubTest, WaitingForTheFirstFrameIsLimited) {
  Options o;
  o.max_pending_per_address = 2;
  o.max_pending = 3;
  StartHub(o);
  auto from = [&](const std::string& ip) {
    return std::make_unique<WsClient>(front_->Addr(), "/ws", std::vector<std::pair<std::string, std::string>>{}, ip);
  };
  auto a1 = from("127.0.0.1"), a2 = from("127.0.0.1");
  WaitPending(2);
  auto a3 = from("127.0.0.1");
  EXPECT_EQ(a3->WaitClose(),
            std::make_pair(1008, std::string("too many unauthenticated websocket connections from this address")));
  auto b1 = from("127.0.0.2");
  WaitPending(3);
  auto b2 = from("127.0.0.3");
  EXPECT_EQ(b2->WaitClose(),
            std::make_pair(1008, std::string("unauthenticated websocket connection capacity reached")));
  auto signed_in = ConnectAs(admin_);
  WaitClients(1);

  // Signing in frees the place.
  a1->Send(R"({"type":"auth","token":")" + AccessToken(admin_) + R"("})");
  WaitClients(2);
  WaitPending(2);
  auto a4 = from("127.0.0.1");
  WaitPending(3);
  hub_->Broadcast("hello");
  EXPECT_EQ(a1->Read(), "hello");
  EXPECT_EQ(signed_in->Read(), "hello");
  // The others still time out as usual.
  EXPECT_EQ(a2->WaitClose(), std::make_pair(1008, std::string("first frame authentication failed")));
  WaitPending(0);
}

// Sessions are served on the transport's threads: the server's thread count
// does not follow the number of clients, signed in or waiting.
TEST_F(HubTest, ClientsHoldNoThreads) {
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
  };
  StartHub();
  ConnectAs(admin_).reset();  // the handler threads a first request starts
  const int before = threads();
  std::vector<std::unique_ptr<WsClient>> clients;
  const int64_t user = AddUser("many", "user");
  for (int i = 0; i < 10; ++i) clients.push_back(ConnectAs(i % 2 ? user : admin_));
  for (int i = 0; i < 10; ++i) clients.push_back(Connect());
  WaitClients(10);
  WaitPending(10);
  EXPECT_LE(threads(), before + 4);
}

TEST_F(HubTest, ConnectionAndRateLimits) {
  Options o;
  o.max_per_user = 2;
  o.max_clients = 3;
  StartHub(o);
  const int64_t other = AddUser("other", "user");
  auto a = ConnectAs(admin_), b = ConnectAs(admin_);
  WaitClients(2);
  auto c = ConnectAs(admin_);
  EXPECT_EQ(c->WaitClose(),
            std::make_pair(1008, std::string("maximum concurrent websocket connections exceeded for user")));
  auto d = ConnectAs(other);
  WaitClients(3);
  auto e = ConnectAs(other);
  EXPECT_EQ(e->WaitClose(), std::make_pair(1008, std::string("global websocket connection capacity reached")));

  for (int i = 0; i < 20; ++i) a->Send("x");
  hub_->Broadcast("still here");
  EXPECT_EQ(a->Read(), "still here");
  for (int i = 0; i < 30; ++i) b->Send("x");
  EXPECT_EQ(b->WaitClose(), std::make_pair(1008, std::string("rate limit exceeded")));
}

TEST_F(HubTest, SlowConsumerIsEvictedOthersKeepReceiving) {
  Options o;
  o.send_capacity = 8;
  StartHub(o);
  auto slow = ConnectAs(admin_);
  auto reader = ConnectAs(admin_);
  WaitClients(2);
  std::atomic<int> read{0};
  std::thread reading([&] {
    while (auto m = reader->Read(30s)) {
      if (*m == "done") return;
      ++read;
    }
  });
  // Big messages fill the socket buffers, then the queue, without the slow
  // client reading anything; the reader takes each before the next is sent,
  // so only the slow one can fall behind, however loaded the machine.
  const std::string big(1 << 16, 'x');
  int sent = 0;
  for (; sent < 2000 && hub_->ClientCount() == 2; ++sent) {
    hub_->Broadcast(big);
    for (int i = 0; i < 3000 && read.load() == sent; ++i) std::this_thread::sleep_for(1ms);
  }
  WaitClients(1);
  hub_->Broadcast("done");
  reading.join();
  EXPECT_EQ(read.load(), sent);
  EXPECT_EQ(slow->WaitClose(60s).first, 1008);
  reader.reset();
  WaitClients(0);

  auto fresh = ConnectAs(admin_);
  WaitClients(1);
  hub_->Broadcast("after");
  EXPECT_EQ(fresh->Read(), "after");
}

// A client that keeps reading answers the pings and stays; one that never
// reads leaves its pong overdue and is dropped.
TEST_F(HubTest, UnansweredPingDropsTheClient) {
  Options o;
  o.ping_interval = 200ms;
  o.write_timeout = 1s;
  StartHub(o);
  auto live = ConnectAs(admin_);
  auto quiet = ConnectAs(admin_);
  WaitClients(2);
  for (int i = 0; i < 20 && hub_->ClientCount() == 2; ++i) {
    hub_->Broadcast("tick");
    ASSERT_EQ(live->Read(), "tick");
    std::this_thread::sleep_for(100ms);
  }
  WaitClients(1);
  EXPECT_EQ(quiet->WaitClose().first, 1000);
  hub_->Broadcast("still here");
  EXPECT_EQ(live->Read(), "still here");
}

// A raw client for what a well-behaved one would never send.
std::unique_ptr<httpd::testing::RawConn> RawUpgrade(const std::string& addr, const std::string& extra_header = "",
                                                    int receive_buffer = 0) {
  auto c = std::make_unique<httpd::testing::RawConn>(addr, receive_buffer);
  EXPECT_EQ(c->Send(httpd::testing::UpgradeRequest(extra_header), 5s), httpd::testing::RawConn::Sent::kAll);
  return c;
}

// Pings count against the message rate like messages, signed in or not:
// a flood is closed, however little of it the server answers.
TEST_F(HubTest, PingFloodIsClosedByTheRateLimit) {
  StartHub();
  const std::string rate_close = "\x88\x15\x03\xF0rate limit exceeded";
  for (const bool signed_in : {true, false}) {
    auto c = RawUpgrade(front_->Addr(), signed_in ? "Authorization: Bearer " + AccessToken(admin_) + "\r\n" : "");
    if (signed_in) WaitClients(1);
    std::string pings;
    for (int i = 0; i < 100; ++i) pings += httpd::testing::ClientFrame(0x89, "p");
    EXPECT_EQ(c->Send(pings, 5s), httpd::testing::RawConn::Sent::kAll);
    const std::string got = c->ReadFor(10s, rate_close);
    EXPECT_NE(got.find(rate_close), std::string::npos) << (signed_in ? "signed in" : "not signed in");
    WaitClients(0);
    WaitPending(0);
  }
}

// A client that never reads cannot answer the keep-alive pings, and pongs
// it sends unasked do not count as answers.
TEST_F(HubTest, UnaskedPongsDoNotKeepAClientThatNeverReads) {
  Options o;
  o.ping_interval = 200ms;
  o.write_timeout = 500ms;
  StartHub(o);
  auto c = RawUpgrade(front_->Addr(), "Authorization: Bearer " + AccessToken(admin_) + "\r\n", 4096);
  WaitClients(1);
  const std::string pong = httpd::testing::ClientFrame(0x8A, std::string(8, '\0'));
  // Dropped after the pong time-out and the closing handshake's limit.
  for (int i = 0; i < 100 && hub_->ClientCount() == 1; ++i) {
    (void)c->Send(pong, 1s);  // under the message rate
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(hub_->ClientCount(), 0u);
}

// A connection refused for a hub limit, by a client that never answers the
// close, gives its socket back within the closing handshake's limit.
TEST_F(HubTest, RefusedConnectionsAreReleasedWithinTheCloseLimit) {
  Options o;
  o.max_clients = 2;
  o.max_per_user = 1;
  StartHub(o);
  const int64_t other = AddUser("other", "user");
  auto a = ConnectAs(admin_);
  auto b = ConnectAs(other);
  WaitClients(2);
  const int64_t third = AddUser("third", "user");
  for (const int64_t user : {admin_, third}) {  // the per-user limit, then the capacity
    auto c = RawUpgrade(front_->Addr(), "Authorization: Bearer " + AccessToken(user) + "\r\n");
    const auto start = std::chrono::steady_clock::now();
    auto sent = httpd::testing::RawConn::Sent::kAll;
    // Half closed at once; fully closed (a reset answers our bytes) by the limit.
    while (sent != httpd::testing::RawConn::Sent::kFailed && std::chrono::steady_clock::now() - start < 20s) {
      std::this_thread::sleep_for(100ms);
      sent = c->Send("x", 1s);
    }
    EXPECT_EQ(sent, httpd::testing::RawConn::Sent::kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6500ms) << "user " << user;
  }
  EXPECT_EQ(hub_->ClientCount(), 2u);
}

TEST_F(HubTest, ReplaysJournalEventsAfterSequence) {
  StartHub();
  std::vector<int64_t> seqs;
  for (int i = 0; i < 4; ++i) {
    auto e = Q().InsertEvent(Ctx(), {.type = "monitor_down", .payload = R"({"monitor_id":)" + std::to_string(i) + "}"});
    ASSERT_TRUE(e.ok()) << e.error().Text();
    seqs.push_back(e->seq);
  }
  for (const std::string q : {"0", "-1", "word"}) {
    auto c = ConnectAs(admin_, "/ws?resume_seq=" + q);
    WaitClients(1);
    hub_->Broadcast("live");
    EXPECT_EQ(c->Read(), "live") << q;
    c.reset();
    WaitClients(0);
  }
  auto c = ConnectAs(admin_, "/ws?resume_seq=" + std::to_string(seqs[1]) + "abc");
  for (int i = 2; i < 4; ++i) {
    auto m = c->Read();
    ASSERT_TRUE(m);
    auto v = json::Parse(*m);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["seq"], seqs[i]);
    EXPECT_EQ((*v)["type"], "monitor_down");
    EXPECT_EQ((*v)["payload"]["monitor_id"], i);
    EXPECT_EQ(m->substr(0, 6), R"({"at":)");
    EXPECT_NE(m->find(R"(,"payload":)"), std::string::npos);
    EXPECT_TRUE(Time::ParseRfc3339((*v)["at"].get<std::string>()).ok());
  }
}

TEST_F(HubTest, ShutdownClosesEveryClient) {
  StartHub();
  auto a = ConnectAs(admin_), b = ConnectAs(admin_);
  WaitClients(2);
  StopHub();
  EXPECT_EQ(a->WaitClose(), std::make_pair(1001, std::string("server shutting down")));
  EXPECT_EQ(b->WaitClose(), std::make_pair(1001, std::string("server shutting down")));
}

// The main road: a monitor created over the API is picked up by the
// scheduler's reload, checked, recorded, and its heartbeat reaches a client.
TEST_F(HubTest, CreatedMonitorHeartbeatReachesClient) {
  net::io_context ioc;
  net::ip::tcp::acceptor listener(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const int port = listener.local_endpoint().port();
  std::vector<std::string> allowed = {"127.0.0.0/8"};
  auto policy = netx::NewPolicyFromConfig({}, allowed);
  ASSERT_TRUE(policy.ok()) << policy.error().Text();
  auto registry = checkers::NewRegistry(*policy);
  scheduler::Options so;
  so.reload_interval = 200ms;
  so.workers = 2;
  so.random = [](uint64_t&) { return false; };  // first check at 95 % of the interval
  scheduler_ = std::make_unique<scheduler::Scheduler>(StoreRef().Pool(), registry, so);
  StartHub();
  scheduler_->SetBroadcaster(hub_);
  ASSERT_FALSE(scheduler_->Start(Ctx()));

  auto client = ConnectAs(admin_);
  WaitClients(1);
  auto created = AsAdmin(
      "POST", "/api/v1/monitors",
      R"({"name":"loop","type":"tcp","enabled":true,"interval_s":10,"timeout_s":5,"hostname":"127.0.0.1","port":)" +
          std::to_string(port) + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  auto m = client->Read(30s);
  ASSERT_TRUE(m);
  auto v = json::Parse(*m);
  ASSERT_TRUE(v.ok()) << *m;
  EXPECT_EQ((*v)["type"], "heartbeat") << *m;
  EXPECT_NE(m->find("\"monitor_id\":" + std::to_string(json::Parse(created.body)->at("id").get<int64_t>())),
            std::string::npos)
      << *m;
  scheduler_->Stop();
  EXPECT_NE(SqlValue("SELECT count(*) FROM heartbeats"), "0");
}

}  // namespace
}  // namespace ostrel::hub
