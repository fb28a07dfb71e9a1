/*
 * Runs a Client against in-process HTTP and WebSocket servers and checks both what it returns and
 * what it put on the wire. FakeApi plays the sign-in, refresh and monitor routes and rotates its
 * token pair on refresh; TaggedList plays the monitor route with entity tags; WsLog records what a
 * stream's server side saw. Handlers run beside the test's own thread, so these helpers share
 * their state under a mutex. A typical test signs in, changes the fake's state, makes a call, then
 * reads the recorded requests. Stream tests also wait for the server side to finish before they
 * look at its log.
 */
#include "core/pkg/sdk/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/answer_size.h"
#include "core/pkg/sdk/testing/test_server.h"

namespace ostrel::sdk {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;
using testing::WsPeer;

constexpr char kUserJson[] =
    R"({"id":1,"username":"admin","display_name":"Admin","role":"admin","must_change_password":false,)"
    R"("totp_required":false,"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})";
// One entry named "web"; the tagged-list test finds that name in this text and replaces it to make
// a changed list.
constexpr char kMonitorsJson[] =
    R"([{"id":7,"name":"web","type":"http","config":"{}","enabled":true,"interval_s":60,"timeout_s":10,)"
    R"("retries":0,"upside_down":false,"created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"}])";

// Both tokens are pasted in without escaping, so they must already be valid inside a JSON string.
// The header-injection test relies on this: it passes backslash escapes that become a real CR and
// LF once the client decodes the answer.
std::string Tokens(const std::string& access, const std::string& refresh) {
  return R"({"user":)" + std::string(kUserJson) + R"(,"access_token":")" + access + R"(","refresh_token":")" + refresh +
         R"(","expires_in":900})";
}

// The sign-in and monitor routes as the server answers them, with a valid
// access token that the test can expire.
struct FakeApi {
  // Held while Handle works, except during the refresh delay and the wait on cv, which let other
  // requests in.
  std::mutex mu;
  std::vector<TestRequest> requests;
  // The pair in force. Refresh number n replaces it with A(n+1) and R(n+1), so the first refresh
  // turns A1/R1 into A2/R2.
  std::string valid_access = "A1";
  std::string valid_refresh = "R1";
  // Counts refresh requests on arrival, so refused ones are included.
  int refreshes = 0;
  // Any value but 200 makes every refresh fail with that status, whatever token it brings.
  int refresh_status = 200;
  // Stretches a refresh so that a second caller can turn up while the first is still under way.
  std::chrono::milliseconds refresh_delay{0};
  // Holds stale-token 401s until this many have arrived (for concurrent 401s).
  int hold_401s = 0;
  // Stale-token requests counted while hold_401s is above zero. It is not reset, so once the
  // target is reached later ones pass without waiting.
  int held = 0;
  std::condition_variable cv;

  TestResponse Handle(const TestRequest& r) {
    // A unique_lock, because the refresh branch unlocks it by hand and the wait on cv must release
    // it.
    std::unique_lock lock(mu);
    // Recorded before any routing, so Count and Last see refused requests as well.
    requests.push_back(r);
    if (r.target == "/api/v1/auth/login") {
      // The credentials choose the answer: user "twofa" gets a second-factor challenge with no
      // access token, whatever the password; anyone else needs the password "secret". The quotes
      // in the search make it match a whole JSON string.
      if (r.body.find("\"twofa\"") != std::string::npos)
        return TestResponse::Json(200, R"({"requires_2fa":true,"temp_token":"tmp-1"})");
      if (r.body.find("\"secret\"") == std::string::npos) return TestResponse::Json(401, R"({"error":"unauthorized"})");
      return TestResponse::Json(200, Tokens(valid_access, valid_refresh));
    }
    if (r.target == "/api/v1/auth/2fa") {
      // Comparing the whole body checks the code and also that the client sent back the temporary
      // token it was given at sign-in.
      if (r.body != R"({"temp_token":"tmp-1","code":"123456"})") return TestResponse::Json(401, "{}");
      return TestResponse::Json(200, Tokens(valid_access, valid_refresh));
    }
    if (r.target == "/api/v1/auth/refresh") {
      ++refreshes;
      // Sleeping with the lock held would stall every other request and hide the overlap the delay
      // is there to create. It is taken again before the tokens change.
      lock.unlock();
      std::this_thread::sleep_for(refresh_delay);
      lock.lock();
      // A forced status wins over the token check. With refresh_status at 200, a refresh token
      // that is no longer current still gets 401.
      if (refresh_status != 200 || r.body != R"({"refresh_token":")" + valid_refresh + "\"}")
        return TestResponse::Json(refresh_status == 200 ? 401 : refresh_status, R"({"error":"unauthorized"})");
      // The counter has already gone up, so the first refresh gives "A2". The old refresh token
      // dies here too: a second refresh sent with R1 would be refused.
      valid_access = "A" + std::to_string(refreshes + 1);
      valid_refresh = "R" + std::to_string(refreshes + 1);
      return TestResponse::Json(200, R"({"access_token":")" + valid_access + R"(","refresh_token":")" + valid_refresh +
                                         R"(","expires_in":900})");
    }
    // The sign-in and refresh routes have returned by now, so this guards all the others. A
    // request without the header fails the comparison too.
    if (r.Header("Authorization") != "Bearer " + valid_access) {
      if (hold_401s > 0) {
        ++held;
        cv.notify_all();
        // With hold_401s at 2, the first stale request waits at held 1 and the second raises it to
        // 2 and frees both. The time limit answers a lone request after five seconds instead of
        // hanging the test.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return held >= hold_401s; });
      }
      return TestResponse::Json(401, R"({"error":"unauthorized"})");
    }
    if (r.method == "GET" && r.target == "/api/v1/monitors") return TestResponse::Json(200, kMonitorsJson);
    if (r.method == "DELETE") return TestResponse::Json(200, "{}");
    return TestResponse::Json(404, R"({"error":"not found"})");
  }

  // The server no longer accepts the access token it handed out.
  void Expire() {
    std::lock_guard lock(mu);
    // Matches no token ever handed out. The refresh token stays good, so the client can still
    // recover through a refresh.
    valid_access = "expired";
  }

  // Compares the whole target, so a query string or a longer path does not count.
  int Count(std::string_view target) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : requests) n += r.target == target;
    return n;
  }
  // Returns a copy, which stays usable after the lock is gone. At least one request must have been
  // recorded, since back() needs a non-empty vector.
  TestRequest Last() {
    std::lock_guard lock(mu);
    return requests.back();
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(testing::TestServerOptions{
        .http = [this](const TestRequest& r) { return api_.Handle(r); },
    });
    client_ = MakeClient(server_->Url());
  }

  static std::unique_ptr<Client> MakeClient(const std::string& url) {
    // With no HTTP client given, NewClient makes one, and each of its requests is limited to these
    // five seconds.
    auto c = NewClient(url, nullptr, std::chrono::seconds(5));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return std::move(*c);
  }

  void SignIn() {
    LoginResult r = client_->Login(ctx_, "admin", "secret");
    ASSERT_TRUE(r.error.ok()) << r.error.Text();
  }

  Context ctx_;
  // Declared before server_, whose handler uses it. Members are destroyed in reverse order, so the
  // client goes first, then the server, and the state they used last.
  FakeApi api_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Client> client_;
};

// Only one trailing slash is dropped, so the path "//" becomes "/" and "/base/" becomes "/base".
// The scheme is lowercased while the host keeps its case, and an empty address gives the default
// one.
TEST(NewClient, BaseAddress) {
  struct Case {
    std::string in, scheme, host, path;
  };
  const Case cases[] = {
      {"", "http", "localhost:3001", ""},
      {"http://h:1//", "http", "h:1", "/"},
      {"HTTPS://Example.com/base/", "https", "Example.com", "/base"},
  };
  for (const Case& c : cases) {
    // A zero timeout is accepted here and stands for the default limit.
    auto client = NewClient(c.in, nullptr, std::chrono::seconds(0));
    ASSERT_TRUE(client.ok()) << c.in;
    EXPECT_EQ((*client)->BaseUrl().scheme, c.scheme) << c.in;
    EXPECT_EQ((*client)->BaseUrl().host, c.host) << c.in;
    EXPECT_EQ((*client)->BaseUrl().path, c.path) << c.in;
  }
  auto bad = NewClient("http://host:port", nullptr, std::chrono::seconds(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(invalid base URL: parse "http://host:port": invalid port ":port" after host)");
}

// An address without a web scheme is refused with what to write instead,
// before any request: "localhost:3001" would otherwise reach the transport
// as a request for a "localhost" protocol.
TEST(NewClient, AddressWithoutWebScheme) {
  const std::string expected = " must begin with http:// or https:// (for example http://localhost:3001)";
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:3001", R"(invalid base URL: "localhost:3001")" + expected},
      {"127.0.0.1:3001", R"(invalid base URL: "127.0.0.1:3001")" + expected},
      {"ftp://example.com", R"(invalid base URL: "ftp://example.com")" + expected},
      {"http:/localhost:3001", R"(invalid base URL: "http:/localhost:3001")" + expected},
      {"https://", R"(invalid base URL: "https://" names no server)"},
  };
  for (const auto& [in, want] : cases) {
    auto client = NewClient(in, nullptr, std::chrono::seconds(1));
    ASSERT_FALSE(client.ok()) << in;
    EXPECT_EQ(client.error().Text(), want);
  }
}

TEST_F(ClientTest, SignInThenAuthenticatedCallAtRootOfHost) {
  // The base address has a path, yet the requests below must arrive at /api/v1/... directly under
  // the host.
  client_ = MakeClient(server_->Url() + "/base/sub");
  SignIn();
  // Taken before the next call, which would replace it as the last request.
  TestRequest login = api_.Last();
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.body, R"({"username":"admin","password":"secret"})");
  EXPECT_FALSE(login.HasHeader("Authorization"));

  auto monitors = client_->ListMonitors(ctx_);
  ASSERT_TRUE(monitors.ok()) << monitors.error().Text();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].name, "web");
  TestRequest list = api_.Last();
  EXPECT_EQ(list.target, "/api/v1/monitors");
  EXPECT_EQ(list.Header("Authorization"), "Bearer A1");
  EXPECT_EQ(list.Header("Accept"), "application/json");
  EXPECT_EQ(list.Header("Content-Type"), "application/json");
  EXPECT_FALSE(list.HasHeader("User-Agent"));
}

TEST_F(ClientTest, RefusedSignInStoresNothing) {
  for (int status : {400, 401, 500}) {
    auto server = std::make_unique<TestServer>(testing::TestServerOptions{
        .http =
            [&](const TestRequest& r) {
              // The refused answer still carries a full token pair. If the client stored it, the
              // list call below would send "Bearer X" or try a refresh with "Y".
              if (r.target == "/api/v1/auth/login") return TestResponse::Json(status, Tokens("X", "Y"));
              return api_.Handle(r);
            },
    });
    auto client = MakeClient(server->Url());
    LoginResult r = client->Login(ctx_, "admin", "secret");
    EXPECT_TRUE(r.error.Is(ErrUnauthorized())) << status;
    EXPECT_EQ(r.error.Text(), "unauthorized");
    // With nothing stored there is no refresh token either, so the 401 comes straight back and the
    // list call itself is the last request recorded.
    auto list = client->ListMonitors(ctx_);
    EXPECT_EQ(list.error().Text(), "server responded with status 401");
    EXPECT_FALSE(api_.Last().HasHeader("Authorization")) << status;
  }
}

TEST_F(ClientTest, TwoFactorRoundTrip) {
  LoginResult r = client_->Login(ctx_, "twofa", "secret");
  EXPECT_TRUE(r.error.Is(ErrTwoFactorRequired()));
  EXPECT_TRUE(r.response.requires_2fa);
  EXPECT_EQ(r.response.temp_token, "tmp-1");

  // A wrong code must not use up the temporary token: the next attempt succeeds only if the client
  // still sends "tmp-1".
  auto wrong = client_->SubmitTwoFactor(ctx_, "000000");
  EXPECT_TRUE(wrong.error().Is(ErrUnauthorized()));

  auto ok = client_->SubmitTwoFactor(ctx_, "123456");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_TRUE(ok->user.has_value());
  EXPECT_EQ(ok->user->display_name, "Admin");
  // The fake accepts only the current access token, so this passes only if the second step stored
  // the tokens it received.
  EXPECT_TRUE(client_->ListMonitors(ctx_).ok());
}

TEST_F(ClientTest, RefreshOnceAndRetryOnce) {
  // No refresh token: the 401 comes back as the call's own error.
  EXPECT_EQ(client_->ListMonitors(ctx_).error().Text(), "server responded with status 401");
  EXPECT_EQ(api_.Count("/api/v1/auth/refresh"), 0);

  // Expired access token: one refresh, one retry with the new token.
  SignIn();
  api_.Expire();
  // The refresh hands out "A2", which the fake then accepts.
  auto list = client_->ListMonitors(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  EXPECT_EQ(api_.Count("/api/v1/auth/refresh"), 1);
  EXPECT_EQ(api_.Last().Header("Authorization"), "Bearer A2");
}

TEST_F(ClientTest, RefusedRefreshReportsTheCallsOwn401) {
  SignIn();
  api_.Expire();
  api_.refresh_status = 401;
  // The error names the delete and its own 401; the refresh that failed in between does not show
  // in the text.
  EXPECT_EQ(client_->DeleteMonitor(ctx_, 5).Text(), "delete monitor returned status 401");
  EXPECT_EQ(api_.Count("/api/v1/auth/refresh"), 1);
  EXPECT_EQ(api_.Count("/api/v1/monitors/5"), 1);  // no retry
}

TEST_F(ClientTest, SecondUnauthorizedIsNotRetried) {
  auto server = std::make_unique<TestServer>(testing::TestServerOptions{
      .http =
          [&](const TestRequest& r) {
            // Handle locks api_.mu itself, so the sign-in routes must return before the lock below
            // is taken; the mutex is not recursive.
            if (r.target.starts_with("/api/v1/auth/")) return api_.Handle(r);
            std::lock_guard lock(api_.mu);
            api_.requests.push_back(r);
            return TestResponse::Json(401, R"({"error":"unauthorized"})");
          },
  });
  auto client = MakeClient(server->Url());
  ASSERT_TRUE(client->Login(ctx_, "admin", "secret").error.ok());
  EXPECT_EQ(client->ListUsers(ctx_).error().Text(), R"(list users returned status 401: {"error":"unauthorized"})");
  // The first try and the single retry. The refresh in between succeeds, so it is the second 401
  // that ends the call.
  EXPECT_EQ(api_.Count("/api/v1/users"), 2);
  EXPECT_EQ(api_.Count("/api/v1/auth/refresh"), 1);
}

TEST_F(ClientTest, ConcurrentUnauthorizedShareOneRefresh) {
  SignIn();
  api_.Expire();
  // Both calls must be refused for the same old token before either hears back; otherwise one
  // could finish its refresh before the other had even failed.
  api_.hold_401s = 2;
  // Keeps the first refresh running long enough for the other call to ask for one as well. Sharing
  // it leaves the count at 1, where a refresh per caller would give 2.
  api_.refresh_delay = std::chrono::milliseconds(1000);
  // Each thread writes only its own result, and both are read after the joins. The starting error
  // makes a result that was never assigned fail the checks.
  Result<std::vector<types::MonitorDTO>> a = Error::New("unset"), b = Error::New("unset");
  std::thread ta([&] { a = client_->ListMonitors(ctx_); });
  std::thread tb([&] { b = client_->ListMonitors(ctx_); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(api_.Count("/api/v1/auth/refresh"), 1);
}

TEST_F(ClientTest, AnswersAndTheirErrors) {
  auto server = std::make_unique<TestServer>(testing::TestServerOptions{
      .http =
          [](const TestRequest& r) {
            // Must come before the plain match on the same path, which would otherwise answer the
            // POST with "null".
            if (r.target == "/api/v1/monitors" && r.method == "POST")
              return TestResponse::Json(201, R"({"id":9,"name":"new","type":"tcp","unknown_key":1})");
            if (r.target == "/api/v1/monitors") return TestResponse::Json(200, "null");
            // An id of the wrong JSON type, to check that the decoding error names the field and
            // the type it expected.
            if (r.target == "/api/v1/users") return TestResponse::Json(200, "[{\"id\":\"x\"}]");
            if (r.target == "/api/v1/users/3") return TestResponse::Text(204, "");
            if (r.target == "/api/v1/users/4") return TestResponse::Json(409, R"({"error":"last admin"})");
            if (r.target == "/api/v1/monitors/1/device-info")
              return TestResponse::Json(403, R"({"error":"forbidden"})");
            if (r.target == "/api/v1/monitors/2/device-info") return TestResponse::Text(404, "404 page not found");
            // Accepts only a body without a reason, so an empty reason must be left out and not
            // sent as "". On a mismatch the answer echoes the body that arrived.
            if (r.target == "/api/v1/monitors/1/actions/reboot")
              return r.body == R"({"action":"reboot"})"
                         ? TestResponse::Json(200, R"({"success":true,"action":"reboot"})")
                         : TestResponse::Text(400, r.body);
            // Catches the check and acknowledge calls below, which have no route of their own
            // here.
            return TestResponse::Text(500, "boom");
          },
  });
  auto client = MakeClient(server->Url());

  auto created = client->CreateMonitor(ctx_, json::Value{{"name", "new"}});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->id, 9);
  // A JSON null in place of the list counts as an empty list, not as an error.
  auto none = client->ListMonitors(ctx_);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(client->ListUsers(ctx_).error().Text(),
            "parsing users response: json: cannot unmarshal string into field UserDTO.id of type int64");
  EXPECT_TRUE(client->DeleteUser(ctx_, 3).ok());
  EXPECT_EQ(client->DeleteUser(ctx_, 4).Text(), R"(delete user returned status 409: {"error":"last admin"})");
  // How much of the answer reaches the error text differs by call: device info quotes the message
  // of a JSON error but gives only the status for plain text, the monitor check appends the raw
  // body, and acknowledge reports the status alone.
  EXPECT_EQ(client->GetDeviceInfo(ctx_, 1).error().Text(), "device info request failed (403): forbidden");
  EXPECT_EQ(client->GetDeviceInfo(ctx_, 2).error().Text(), "device info request returned status 404");
  EXPECT_EQ(client->CheckMonitor(ctx_, 8).error().Text(), "check monitor returned status 500: boom");
  EXPECT_EQ(client->AcknowledgeIncident(ctx_, 8).Text(), "acknowledge returned status 500");

  auto reboot = client->RebootDevice(ctx_, 1, "");
  ASSERT_TRUE(reboot.ok()) << reboot.error().Text();
  EXPECT_TRUE(reboot->success);

  // JSON has no way to write NaN. This server would answer 201 to any monitor POST, so an error
  // here shows that the payload itself was refused.
  auto nan = client->CreateMonitor(ctx_, json::Value{{"interval", std::nan("")}});
  EXPECT_FALSE(nan.ok());
}

// The list route as the server answers it: tagged, and 304 for a request
// that names the current tag.
struct TaggedList {
  std::mutex mu;
  std::string tag = R"(W/"1")";
  std::string body = kMonitorsJson;
  std::vector<std::string> sent;  // each request's If-None-Match, "" when none

  TestResponse Handle(const TestRequest& r) {
    std::lock_guard lock(mu);
    // Noted before the token check, so requests refused with 401 appear in the list too.
    sent.push_back(r.Header("If-None-Match"));
    if (r.Header("Authorization") != "Bearer ok") return TestResponse::Json(401, "{}");
    TestResponse out = r.Header("If-None-Match") == tag ? TestResponse::Text(304, "") : TestResponse::Json(200, body);
    // The tag goes out with the 304 as well as with the full list.
    if (!tag.empty()) out.headers.emplace_back("ETag", tag);
    return out;
  }
  // Tag and body change under one lock, so no request can be given the new tag with the old list.
  void Serve(std::string new_tag, std::string new_body) {
    std::lock_guard lock(mu);
    tag = std::move(new_tag);
    body = std::move(new_body);
  }
  std::string LastSent() {
    std::lock_guard lock(mu);
    return sent.back();
  }
};

TEST_F(ClientTest, MonitorListIsAskedForWithItsTagAndKeptWhileCurrent) {
  TaggedList api;
  TestServer server(testing::TestServerOptions{
      .http =
          [&](const TestRequest& r) {
            if (r.target.starts_with("/api/v1/auth/")) {
              // Sign-in and refresh get the same answer, and "ok" is the only access token
              // TaggedList accepts.
              return TestResponse::Json(200, R"({"access_token":"ok","refresh_token":"r"})");
            }
            return api.Handle(r);
          },
  });
  auto client = MakeClient(server.Url());
  ASSERT_TRUE(client->Login(ctx_, "admin", "secret").error.ok());
  // The offset found in one copy is valid in the other because both hold the same text. Only the
  // name changes, from "web" to "api".
  const std::string renamed = std::string(kMonitorsJson).replace(std::string(kMonitorsJson).find("web"), 3, "api");

  auto first = client->ListMonitorsShared(ctx_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(api.LastSent(), "");
  EXPECT_EQ((**first)[0].name, "web");

  auto same = client->ListMonitorsShared(ctx_);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(api.LastSent(), R"(W/"1")");
  // Compares the shared pointers, that is the address of the list and not its contents.
  EXPECT_EQ(*same, *first);  // the very list kept, not read again
  auto copy = client->ListMonitors(ctx_);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ((*copy)[0].name, "web");

  api.Serve(R"(W/"2")", renamed);
  auto changed = client->ListMonitorsShared(ctx_);
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  // The client knows only the old tag, so it asks with W/"1"; the server now holds W/"2", finds no
  // match and sends the full list.
  EXPECT_EQ(api.LastSent(), R"(W/"1")");
  // The variable first still owns the old list, so the new one cannot have been placed at the same
  // address by chance.
  EXPECT_NE(*changed, *first);
  EXPECT_EQ((**changed)[0].name, "api");

  // A call renewed after a 401 asks with the tag both times.
  std::atomic<bool> expired{false};
  // Passes requests on to the same TaggedList, now at W/"2", but can refuse them for an expired
  // token first. It gets a client of its own, which starts with no list kept.
  TestServer expiring(testing::TestServerOptions{
      .http =
          [&](const TestRequest& r) {
            // The refresh lifts the expiry, so the retry that follows it is accepted.
            if (r.target == "/api/v1/auth/refresh") expired = false;
            if (r.target.starts_with("/api/v1/auth/")) {
              return TestResponse::Json(200, R"({"access_token":"ok","refresh_token":"r"})");
            }
            // This path does not go through TaggedList::Handle, so it records the tag itself,
            // under the same lock.
            if (expired) {
              std::lock_guard lock(api.mu);
              api.sent.push_back(r.Header("If-None-Match"));
              return TestResponse::Json(401, "{}");
            }
            return api.Handle(r);
          },
  });
  auto renewing = MakeClient(expiring.Url());
  ASSERT_TRUE(renewing->Login(ctx_, "admin", "secret").error.ok());
  ASSERT_TRUE(renewing->ListMonitorsShared(ctx_).ok());
  expired = true;
  auto kept = renewing->ListMonitorsShared(ctx_);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  {
    std::lock_guard lock(api.mu);
    // The last three list requests: the new client's first call without a tag, then the call
    // refused with 401, then its retry. The last two both carry W/"2".
    const std::vector<std::string> tail(api.sent.end() - 3, api.sent.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"", R"(W/"2")", R"(W/"2")"}));
  }

  // A tag that could not go back as a header is not kept: the next call
  // asks for the whole list.
  api.Serve(R"("bad tag")", kMonitorsJson);
  // The first of these calls still sends W/"2" and receives the full list under the tag with a
  // space in it. The second shows by its empty header that this tag was not kept, nor the older
  // one.
  ASSERT_TRUE(client->ListMonitorsShared(ctx_).ok());
  ASSERT_TRUE(client->ListMonitorsShared(ctx_).ok());
  EXPECT_EQ(api.LastSent(), "");
}

TEST_F(ClientTest, NotModifiedWithoutAListKeptIsAnError) {
  TestServer server(testing::TestServerOptions{.http = [](const TestRequest&) { return TestResponse::Text(304, ""); }});
  // This client has never held a list, so a 304 gives it nothing to return and must come out as an
  // unexpected status, not as a null list.
  auto client = MakeClient(server.Url());
  EXPECT_EQ(client->ListMonitorsShared(ctx_).error().Text(), "server responded with status 304");
}

// Two hundred thousand monitors is beyond any real server; a list of more
// tiny entries would take the client to gigabytes once bound into records.
TEST_F(ClientTest, ListsWithMoreEntriesThanAnyServerSendsAreRefused) {
  std::string many = "[";
  // The loop runs through the limit itself, so the list has exactly one entry too many: 200001
  // where 200000 are allowed. Only the first entry goes without a leading comma.
  for (size_t i = 0; i <= kAnswerLimits.entries; ++i) many += i == 0 ? R"({"id":1})" : R"(,{"id":1})";
  many += "]";
  TestServer server(
      testing::TestServerOptions{.http = [&](const TestRequest&) { return TestResponse::Json(200, many); }});
  auto client = MakeClient(server.Url());
  EXPECT_EQ(client->ListMonitors(ctx_).error().Text(),
            "parsing monitors response: the answer holds more than 200000 entries, more than any server sends");
  EXPECT_EQ(client->ListUsers(ctx_).error().Text(),
            "parsing users response: the answer holds more than 200000 entries, more than any server sends");
}

TEST(ClientErrors, TokenThatWouldInjectHeadersIsRefusedBeforeSending) {
  std::atomic<int> monitor_requests{0};
  TestServer server(testing::TestServerOptions{
      .http =
          [&](const TestRequest& r) {
            // The doubled backslashes reach the wire as the JSON escapes \r\n, so the decoded
            // access token holds a real line break followed by a header line.
            if (r.target == "/api/v1/auth/login") return TestResponse::Json(200, Tokens("A1\\r\\nX-Evil: 1", "R1"));
            ++monitor_requests;
            return TestResponse::Json(200, "[]");
          },
  });
  auto client = NewClient(server.Url(), nullptr, std::chrono::seconds(2));
  ASSERT_TRUE(client.ok());
  Context ctx;
  ASSERT_TRUE((*client)->Login(ctx, "admin", "secret").error.ok());
  auto list = (*client)->ListMonitors(ctx);
  ASSERT_FALSE(list.ok());
  // The refusal must not look like a network failure, and the counter below shows that no request
  // reached the server.
  EXPECT_FALSE(list.error().Is(ErrConnectionFailed())) << list.error().Text();
  EXPECT_EQ(monitor_requests, 0);
}

TEST(ClientErrors, UnreachableServerIsConnectionFailed) {
  // A port that was just free: nothing listens there.
  uint16_t port;
  {
    // Lives only inside these braces: its destructor gives the port up before the client dials it.
    TestServer s(testing::TestServerOptions{});
    port = s.Port();
  }
  auto client = NewClient("http://127.0.0.1:" + std::to_string(port), nullptr, std::chrono::seconds(2));
  ASSERT_TRUE(client.ok());
  Context ctx;
  LoginResult r = (*client)->Login(ctx, "admin", "secret");
  EXPECT_TRUE(r.error.Is(ErrConnectionFailed()));
  EXPECT_TRUE(r.error.Text().starts_with("failed to connect to server: ")) << r.error.Text();
  // A stream reports a failed connection in its own words, starting with the dial, and not with
  // the text the JSON calls use.
  Error stream = (*client)->StreamEvents(ctx, nullptr);
  EXPECT_TRUE(stream.Text().starts_with("dialing websocket: dial tcp 127.0.0.1:")) << stream.Text();

  // Cancelled before the call begins, so the result must be the context's error although the
  // server cannot be reached either.
  Context cancelled = ctx.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE((*client)->ListMonitors(cancelled).error().Is(ErrCanceled()));
}

// --- event stream ------------------------------------------------------------

struct WsLog {
  std::mutex mu;
  std::condition_variable cv;
  TestRequest upgrade;
  std::vector<std::string> frames;  // what the client sent
  int close_code = 0;
  // Set once per finished stream. A test that opens another stream must clear it first, or
  // WaitDone returns at once on the earlier result.
  bool done = false;

  // Called after the script has returned, so that the close code the client sent can be recorded
  // along with the end of the stream.
  void Finish(WsPeer& peer) {
    std::lock_guard lock(mu);
    close_code = peer.ClientCloseCode();
    done = true;
    cv.notify_all();
  }
  // Returns false after five seconds, so a stream that never ends fails the test instead of
  // blocking it.
  bool WaitDone() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
  }
};

class StreamTest : public ClientTest {
 protected:
  // The server reads the first frame when a token was sent, then runs script.
  void StartWs(bool expect_auth, std::function<void(WsPeer&)> script) {
    // The same server answers the JSON routes through api_, so signing in and refreshing work
    // beside the stream. Called again, this replaces the previous server.
    ws_server_ = std::make_unique<TestServer>(testing::TestServerOptions{
        .http = [this](const TestRequest& r) { return api_.Handle(r); },
        .ws =
            [this, expect_auth, script](WsPeer& peer, const TestRequest& r) {
              {
                std::lock_guard lock(log_.mu);
                log_.upgrade = r;
              }
              if (expect_auth) {
                // Read before the lock is taken, because it can block until the client sends
                // something. A failed read adds no frame.
                auto first = peer.Read();
                std::lock_guard lock(log_.mu);
                if (first.ok()) log_.frames.push_back(*first);
              }
              script(peer);
              // Runs however the script ends, including an early return after it closed the
              // connection.
              log_.Finish(peer);
            },
    });
    // Replaces the fixture's client, so SignIn must come after StartWs or its tokens would belong
    // to the old one. The path checks that /ws is also taken from the root of the host.
    client_ = MakeClient(ws_server_->Url() + "/ignored/path");
  }

  // Reads until the client closes; records any frame it sent meanwhile.
  void DrainUntilClose(WsPeer& peer) {
    for (;;) {
      auto m = peer.Read();
      if (!m.ok()) return;
      std::lock_guard lock(log_.mu);
      log_.frames.push_back(*m);
    }
  }

  // Declared before ws_server_, whose handler writes to it, so it is destroyed after that server.
  WsLog log_;
  std::unique_ptr<TestServer> ws_server_;
};

TEST_F(StreamTest, AuthFrameMessagesInOrderAndCancelClosesNormally) {
  StartWs(true, [this](WsPeer& peer) {
    (void)peer.Write(R"({"type":"heartbeat","n":1})");
    (void)peer.Write(R"({"type":"heartbeat","n":2})");
    DrainUntilClose(peer);
  });
  SignIn();
  Context ctx = ctx_.WithCancel();
  std::vector<std::string> got;
  Error err = client_->StreamEvents(ctx, [&](std::string_view m) {
    got.emplace_back(m);
    // Cancelling from inside the handler ends the stream after exactly two messages, because the
    // handler runs on the thread that is in StreamEvents.
    if (got.size() == 2) ctx.Cancel();
  });
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.Text();
  ASSERT_TRUE(log_.WaitDone());
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"heartbeat","n":1})", R"({"type":"heartbeat","n":2})"}));
  std::lock_guard lock(log_.mu);
  // The token travels in this first frame; the checks below make sure that it does not go out as
  // an Authorization header on the upgrade.
  EXPECT_EQ(log_.frames, std::vector<std::string>{R"({"token":"A1","type":"auth"})"});
  EXPECT_EQ(log_.upgrade.target, "/ws?resume_seq=0");
  EXPECT_EQ(log_.upgrade.Header("Host"), "127.0.0.1:" + std::to_string(ws_server_->Port()));
  EXPECT_FALSE(log_.upgrade.HasHeader("Origin"));
  EXPECT_FALSE(log_.upgrade.HasHeader("Authorization"));
  EXPECT_FALSE(log_.upgrade.HasHeader("User-Agent"));
  // Code 1000 is a normal closure: cancelling says goodbye to the server and does not just drop
  // the connection.
  EXPECT_EQ(log_.close_code, 1000);
}

// Nobody signs in here, so the client has no token and must send no frame at all; the server side
// is told not to wait for one.
TEST_F(StreamTest, NoTokenNoFirstFrameAndDeadlineEndsIt) {
  StartWs(false, [this](WsPeer& peer) {
    (void)peer.Write("hello");
    DrainUntilClose(peer);
  });
  Context ctx = ctx_.WithTimeout(std::chrono::milliseconds(1000));
  int messages = 0;
  Error err = client_->StreamEvents(ctx, [&](std::string_view) { ++messages; });
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.Text();
  ASSERT_TRUE(log_.WaitDone());
  EXPECT_EQ(messages, 1);
  std::lock_guard lock(log_.mu);
  EXPECT_TRUE(log_.frames.empty());
  EXPECT_EQ(log_.close_code, 1000);
}

TEST_F(StreamTest, ServerCloseAndMessageLimitEndTheStream) {
  struct Case {
    std::function<void(WsPeer&)> script;
    std::string want;
    int messages;
  };
  // The second case straddles the size limit: 32768 bytes are delivered and one byte more ends the
  // stream, hence one message counted. The read at its end keeps the server side there while the
  // client reacts.
  const Case cases[] = {
      {[](WsPeer& p) { (void)p.Close(1008, "slow consumer evicted"); },
       "websocket: close 1008 (policy violation): slow consumer evicted", 0},
      {[](WsPeer& p) {
         (void)p.Write(std::string(32768, 'a'));
         (void)p.Write(std::string(32769, 'b'));
         (void)p.Read();
       },
       "websocket: read limit exceeded", 1},
  };
  for (const Case& c : cases) {
    log_.done = false;
    StartWs(false, c.script);
    int messages = 0;
    Error err = client_->StreamEvents(ctx_, [&](std::string_view) { ++messages; });
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(messages, c.messages);
    ASSERT_TRUE(log_.WaitDone());
  }
}

// A stream refused for its token renews the pair once, and the next stream
// presents the new token; other closes renew nothing.
TEST_F(StreamTest, RefusedTokenIsRenewedOnceForTheNextStream) {
  // Plays a server that checks the first frame against the token valid at that moment. The two
  // mutexes are taken one after the other and never together.
  StartWs(true, [this](WsPeer& peer) {
    std::string frame, valid;
    {
      std::lock_guard lock(log_.mu);
      // The log keeps the frames of both streams, so the last one belongs to the current stream.
      frame = log_.frames.empty() ? "" : log_.frames.back();
    }
    {
      std::lock_guard lock(api_.mu);
      valid = api_.valid_access;
    }
    if (frame != R"({"token":")" + valid + R"(","type":"auth"})") {
      (void)peer.Close(1008, "first frame authentication failed");
      return;
    }
    (void)peer.Write("hello");
    DrainUntilClose(peer);
  });
  SignIn();
  api_.Expire();

  Error refused = client_->StreamEvents(ctx_, nullptr);
  EXPECT_TRUE(refused.Is(ErrUnauthorized())) << refused.Text();
  // The error passes as ErrUnauthorized and still keeps the server's close code and reason as its
  // text.
  EXPECT_EQ(refused.Text(), "websocket: close 1008 (policy violation): first frame authentication failed");
  ASSERT_TRUE(log_.WaitDone());
  EXPECT_EQ(api_.refreshes, 1);

  log_.done = false;
  Context ctx = ctx_.WithCancel();
  std::string got;
  Error err = client_->StreamEvents(ctx, [&](std::string_view m) {
    got = m;
    ctx.Cancel();
  });
  EXPECT_TRUE(err.Is(ErrCanceled())) << err.Text();
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE(log_.WaitDone());
  // Still one: the second stream began with A2 from the earlier refresh and needed no other.
  EXPECT_EQ(api_.refreshes, 1);
  std::lock_guard lock(log_.mu);
  EXPECT_EQ(log_.frames,
            (std::vector<std::string>{R"({"token":"A1","type":"auth"})", R"({"token":"A2","type":"auth"})"}));
}

TEST_F(StreamTest, UnauthorizedUpgradeIsRenewedOnceEvenWhenTheRenewalFails) {
  TestServer server({.http = [this](const TestRequest& r) {
    // Refuses the upgrade with a plain HTTP 401 whatever the token, so the refusal arrives during
    // the handshake and not as a close frame.
    if (r.target.starts_with("/ws")) return TestResponse::Json(401, R"({"error":"unauthorized"})");
    return api_.Handle(r);
  }});
  client_ = MakeClient(server.Url());
  SignIn();
  Error refused = client_->StreamEvents(ctx_, nullptr);
  EXPECT_TRUE(refused.Is(ErrUnauthorized())) << refused.Text();
  EXPECT_EQ(refused.Text(), "dialing websocket: websocket: bad handshake (401 Unauthorized)");
  EXPECT_EQ(api_.refreshes, 1);

  // The fake counts a refresh before refusing it, so a total of 2 below means one further attempt.
  // The stream's own refusal is still what the caller gets.
  api_.refresh_status = 401;
  refused = client_->StreamEvents(ctx_, nullptr);
  EXPECT_TRUE(refused.Is(ErrUnauthorized())) << refused.Text();
  EXPECT_EQ(api_.refreshes, 2);
}

TEST_F(StreamTest, OtherClosesRenewNothing) {
  // The same code 1008 as a refused token but with another reason, so the code alone must not set
  // off a refresh.
  StartWs(true, [](WsPeer& p) { (void)p.Close(1008, "slow consumer evicted"); });
  SignIn();
  Error err = client_->StreamEvents(ctx_, nullptr);
  EXPECT_FALSE(err.Is(ErrUnauthorized())) << err.Text();
  ASSERT_TRUE(log_.WaitDone());
  EXPECT_EQ(api_.refreshes, 0);
}

TEST(StreamTls, VerifiesTheServerNameAndSendsSni) {
  // Two directories, so the two sets of certificate files do not overwrite each other.
  // SSL_CERT_FILE names only the first set's authority.
  const ostrel::testing::TempDir dir("tls"), other_dir("tls-other");
  auto certs = testing::MakeTestCertificates(dir.Path(), "DNS:localhost");
  ASSERT_TRUE(certs.ok()) << certs.error().Text();
  auto other = testing::MakeTestCertificates(other_dir.Path(), "DNS:localhost");
  ASSERT_TRUE(other.ok());
  ::setenv("SSL_CERT_FILE", certs->ca_file.c_str(), 1);

  std::mutex mu;
  // Filled only once a WebSocket handshake has gone through, so its size at the end tells how many
  // of the cases got that far.
  std::vector<TestRequest> upgrades;
  auto ws = [&](WsPeer& peer, const TestRequest& r) {
    {
      std::lock_guard lock(mu);
      upgrades.push_back(r);
    }
    (void)peer.Write("secure hello");
    // Holds the connection open until the client closes it or it fails.
    while (peer.Read().ok()) {
    }
  };
  auto http = [](const TestRequest&) { return TestResponse::Json(200, "[]"); };
  TestServer trusted({.http = http, .ws = ws, .cert_file = certs->cert_file, .key_file = certs->key_file});
  // Its certificate bears the right name but comes from the second set, so only the issuer can be
  // the ground for refusing it.
  TestServer untrusted({.http = http, .ws = ws, .cert_file = other->cert_file, .key_file = other->key_file});

  struct Case {
    std::string url;
    std::string want_prefix;  // empty: the stream opens
  };
  const std::string port = std::to_string(trusted.Port());
  const Case cases[] = {
      {"HTTPS://localhost:" + port + "/base", ""},
      {"https://127.0.0.1:" + port, "dialing websocket: tls: "},  // the name is not in the certificate
      {"https://localhost:" + std::to_string(untrusted.Port()), "dialing websocket: tls: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = NewClient(c.url, nullptr, std::chrono::seconds(5));
    ASSERT_TRUE(client.ok());
    Context ctx = Context().WithCancel();
    std::string got;
    Error err = (*client)->StreamEvents(ctx, [&](std::string_view m) {
      got = m;
      ctx.Cancel();
    });
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(err.Is(ErrCanceled())) << err.Text();
      EXPECT_EQ(got, "secure hello");
      // A plain JSON call over HTTPS must accept the same certificate. It needs a fresh context
      // because ctx was cancelled by the handler.
      auto list = (*client)->ListMonitors(Context());
      EXPECT_TRUE(list.ok()) << list.error().Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.want_prefix)) << err.Text();
    }
  }
  std::lock_guard lock(mu);
  // Only the first case may reach the handler; the other two must fail in TLS, before any upgrade
  // request is served.
  ASSERT_EQ(upgrades.size(), 1u);
  // The server name sent in the handshake is the host alone, without the port.
  EXPECT_EQ(upgrades[0].sni, "localhost");
  EXPECT_EQ(upgrades[0].target, "/ws?resume_seq=0");
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace ostrel::sdk
