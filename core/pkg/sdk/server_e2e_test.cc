// The API client against the real server and PostgreSQL: sign-in with and
// without the second factor, renewal of an expired access token for calls
// and for the event stream, the monitor list and live heartbeats.
#include <gtest/gtest.h>

#include <thread>

#include "core/pkg/sdk/client.h"
#include "core/pkg/sdk/testing/stream_watch.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

namespace ostrel::sdk {
namespace {

using namespace std::chrono_literals;
using servercmd::testing::RealServer;
using testing::StreamWatch;

constexpr char kUser[] = "root";
constexpr char kPassword[] = "root-password-12";

class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = servercmd::testing::StartServer();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->CreateAdmin(kUser, kPassword)) << server_->Log();
  }

  std::unique_ptr<Client> NewTestClient() {
    auto c = NewClient(server_->BaseUrl(), nullptr, 20s);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // A client signed in with the password alone.
  std::unique_ptr<Client> SignedIn() {
    auto c = NewTestClient();
    if (!c) return nullptr;
    LoginResult r = c->Login(Ctx(), kUser, kPassword);
    EXPECT_FALSE(r.error) << r.error.Text();
    return c;
  }

  // A push monitor made through the API; its manual checks produce heartbeats.
  int64_t CreatePushMonitor(Client& c) {
    auto m = c.CreateMonitor(
        Ctx(),
        json::Value{{"name", "e2e push"}, {"type", "push"}, {"interval_s", 60}, {"config", json::Value::object()}});
    EXPECT_TRUE(m.ok()) << m.error().Text() << server_->Log();
    return m.ok() ? m->id : 0;
  }

  std::string Sql(std::string_view sql) {
    auto v = server_->SqlValue(sql);
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : "";
  }

  static Context Ctx() { return Context::Background().WithTimeout(60s); }

  std::unique_ptr<RealServer> server_;
};

// Checks the monitor now and then until the stream shows its heartbeat: the
// stream only receives once the server has registered it, which the client
// cannot see.
bool HeartbeatArrives(Client& c, StreamWatch& watch, int64_t monitor_id) {
  for (int i = 0; i < 60 && !watch.Ended(); ++i) {
    (void)c.CheckMonitor(Context::Background().WithTimeout(20s), monitor_id);
    for (int j = 0; j < 10; ++j) {
      if (!watch.Heartbeats(monitor_id).empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
  }
  return !watch.Heartbeats(monitor_id).empty();
}

TEST_F(ServerE2E, SecondFactorSignInListsMonitorsAndStreamsHeartbeats) {
  auto secret = server_->EnrolTotp(kUser);
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  auto c = NewTestClient();
  ASSERT_TRUE(c);

  LoginResult first = c->Login(Ctx(), kUser, kPassword);
  ASSERT_TRUE(first.error.Is(ErrTwoFactorRequired())) << first.error.Text();
  EXPECT_TRUE(first.response.requires_2fa);
  EXPECT_TRUE(first.response.access_token.empty());

  // A wrong code is refused and the temporary token still takes the right one.
  auto code = servercmd::testing::TotpCodeNow(*secret);
  ASSERT_TRUE(code.ok());
  std::string wrong = *code;
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  auto refused = c->SubmitTwoFactor(Ctx(), wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrUnauthorized())) << refused.error().Text();
  auto signed_in = c->SubmitTwoFactor(Ctx(), *code);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().Text() << server_->Log();
  ASSERT_TRUE(signed_in->user.has_value());
  EXPECT_EQ(signed_in->user->username, kUser);
  EXPECT_EQ(signed_in->user->role, "admin");

  auto none = c->ListMonitors(Ctx());
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  const int64_t id = CreatePushMonitor(*c);
  ASSERT_NE(id, 0);
  auto listed = c->ListMonitors(Ctx());
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);
  EXPECT_EQ((*listed)[0].name, "e2e push");
  EXPECT_EQ((*listed)[0].type, "push");

  StreamWatch watch(*c);
  EXPECT_TRUE(HeartbeatArrives(*c, watch, id)) << server_->Log();
  Error ended = watch.Stop();
  EXPECT_TRUE(ended.Is(ErrCanceled())) << ended.Text();
}

TEST_F(ServerE2E, AnExpiredAccessTokenIsRenewedOnceAndTheCallSucceeds) {
  auto c = SignedIn();
  ASSERT_TRUE(c);
  ASSERT_FALSE(server_->ExpireAccessTokens(kUser));

  auto listed = c->ListMonitors(Ctx());
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // The renewal rotated the pair: one fresh access token, the old refresh
  // token spent.
  EXPECT_EQ(Sql("SELECT count(*) FROM auth_tokens WHERE kind = 'access' AND expires_at > now()"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM auth_tokens WHERE kind = 'refresh' AND revoked_at IS NULL AND used_at IS NULL"),
            "1");

  // With the refresh token revoked too, the call reports its own 401.
  ASSERT_FALSE(server_->ExpireAccessTokens(kUser));
  ASSERT_TRUE(server_->SqlValue("UPDATE auth_tokens SET revoked_at = now()").ok());
  auto refused = c->ListMonitors(Ctx());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Text().starts_with("server responded with status 401")) << refused.error().Text();
}

TEST_F(ServerE2E, AStreamRefusedForAnExpiredTokenRenewsItAndTheNextStreamIsServed) {
  auto c = SignedIn();
  ASSERT_TRUE(c);
  const int64_t id = CreatePushMonitor(*c);
  ASSERT_NE(id, 0);
  ASSERT_FALSE(server_->ExpireAccessTokens(kUser));

  Error refused = c->StreamEvents(Ctx(), nullptr);
  EXPECT_TRUE(refused.Is(ErrUnauthorized())) << refused.Text();
  // The stream itself renewed the pair: no other call ran since.
  EXPECT_EQ(Sql("SELECT count(*) FROM auth_tokens WHERE kind = 'access' AND expires_at > now()"), "1");

  StreamWatch watch(*c);
  EXPECT_TRUE(HeartbeatArrives(*c, watch, id)) << server_->Log();
  Error ended = watch.Stop();
  EXPECT_TRUE(ended.Is(ErrCanceled())) << ended.Text();
}

}  // namespace
}  // namespace ostrel::sdk
