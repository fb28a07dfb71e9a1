// serve as a child process with a live WebSocket client: the stop signal
// closes the client with 1001 "server shutting down" and the process still
// ends cleanly.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <string>

#include "server/cmd/ostrel-server/testing/child_process.h"
#include "server/internal/auth/service.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::servercmd {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using namespace std::chrono_literals;
using testing::Child;
using testing::Env;
using testing::FreePort;

// The fixture's database has two users at once: the test body writes rows into it directly, and
// the child server is pointed at it by name through DatabaseEnv.
class ServeWebSocket : public store::testing::DatabaseTest {};

TEST_F(ServeWebSocket, StopSignalClosesConnectedClientsWithGoingAway) {
  // The token pair is issued in this process and presented to the child. That works without
  // signing in over HTTP because both sides use the same database.
  auth::Service service(StoreRef().Pool(),
                        std::make_shared<const secret::Box>(*secret::NewBox("k1", {{"k1", std::string(32, 'k')}})));
  auto u = Q().CreateUser(
      Ctx(), {.username = "watcher", .display_name = "w", .role = "user", .password_hash = "x", .prefs = "{}"});
  ASSERT_TRUE(u.ok()) << u.error().Text();
  auto pair = service.IssueTokenPair(Ctx(), u->id, std::nullopt, "test");
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  // A journal event to replay: its arrival shows the client is registered.
  Sql("INSERT INTO event_log (type, payload) VALUES ('a', '{}'), ('b', '{}')");
  // With event a at seq n and b at n + 1, resuming from n should skip a, so the first message read
  // below is expected to be b.
  const std::string first = SqlValue("SELECT min(seq) FROM event_log");

  const uint16_t port = FreePort();
  auto database_env = testing::DatabaseEnv(Db().Name());
  ASSERT_TRUE(database_env.ok()) << database_env.error().Text();
  const Env env = testing::ServeOnLoopback(*database_env, port);
  Child server({"serve"}, env);
  ASSERT_TRUE(server.WaitForLine("http server listening", 60s)) << server.Out() << server.Err();

  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  beast::get_lowest_layer(ws).expires_after(30s);
  beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), port});
  // Must be set before the handshake: the decorator edits the upgrade request, which is where the
  // server gets the bearer token.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set("Authorization", "Bearer " + pair->access_token); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?resume_seq=" + first);
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_NE(beast::buffers_to_string(buf.data()).find(R"("type":"b")"), std::string::npos);

  server.Signal(SIGTERM);
  buf.clear();
  beast::error_code ec;
  // The overload with an error code is needed because Beast reports a received close frame as
  // error::closed; the throwing one would leave the test before the close reason is checked.
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, 1001);
  EXPECT_EQ(std::string(ws.reason().reason.c_str()), "server shutting down");
  // Longer than serve's own 15 s stop limit, so a stop that hangs shows up as the watchdog's
  // status 1 rather than as a missing status.
  EXPECT_EQ(server.Wait(30s), 0) << server.Err();
}

}  // namespace
}  // namespace ostrel::servercmd
