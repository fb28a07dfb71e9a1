// A target answering far more than a client reads of one live message, on
// the whole road: a device stand-in, the real checker, scheduler, recorder,
// hub and router over a real database, and the desktop client's own event
// stream and API calls.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/pkg/sdk/client.h"
#include "core/pkg/sdk/testing/stream_watch.h"
#include "server/internal/api/testing/router_fixture.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/checkers/testing/device_test_peer.h"
#include "server/internal/hub/hub.h"
#include "server/internal/monitors/bounded_result.h"
#include "server/internal/monitors/messages.h"
#include "server/internal/netx/policy.h"

namespace ostrel::monitors {
namespace {

using namespace std::chrono_literals;
using checkers::testing::DeviceReply;
using checkers::testing::DeviceRequest;
using checkers::testing::FakeDevice;
using sdk::testing::StreamWatch;

// The hub runs on a thread of its own until hub_ctx_ is cancelled. A test calls StartServer before
// it uses front_ or hub_.
class LiveStreamTest : public api::testing::RouterFixture {
 protected:
  void TearDown() override {
    // StartServer may have failed before it started the thread, hence the check. The hub is
    // cancelled before the join, which waits for Run to return, and both come before the base
    // fixture is torn down. Destroying a std::thread that is still joinable would terminate the
    // process.
    if (run_.joinable()) {
      hub_ctx_.Cancel();
      run_.join();
    }
    RouterFixture::TearDown();
  }

  // Scheduler, hub and router over a registry that may probe loopback.
  void StartServer() {
    std::vector<std::string> loopback = {"127.0.0.0/8"};
    auto policy = netx::NewPolicyFromConfig({}, loopback);
    // A failed ASSERT leaves only this function, so the caller has to look at HasFatalFailure
    // before going on.
    ASSERT_TRUE(policy.ok()) << policy.error().Text();
    auto registry = checkers::NewRegistry(*policy);
    scheduler::Options so;
    so.workers = 1;
    so.secret_box = box_;
    scheduler_ = std::make_unique<scheduler::Scheduler>(StoreRef().Pool(), registry, so);
    hub_ = std::make_shared<hub::Hub>(StoreRef().Pool(), *service_);
    hub_ctx_ = Context::Background().WithCancel();
    // The lambda holds its own copies of the pointer and the context, so the thread does not
    // depend on the fixture's members.
    run_ = std::thread([h = hub_, ctx = hub_ctx_] { h->Run(ctx); });
    // Set before Serve, so that a check requested through the router already has a hub to announce
    // to.
    scheduler_->SetBroadcaster(hub_);
    api::RouterDeps deps = DepsWith(registry);
    deps.hub = [h = hub_](httpd::Request& req) { return h->ServeHTTP(req); };
    Serve(deps);
  }

  std::shared_ptr<hub::Hub> hub_;
  Context hub_ctx_;
  std::thread run_;
};

// A RouterOS device whose board name is a megabyte: the client's stream
// stays open through its heartbeats and receives them, with the model the
// device card shows.
TEST_F(LiveStreamTest, ClientStreamOutlivesADeviceAnsweringAMegabyte) {
  // 1,000,006 bytes, about thirty times kMaxLiveMessageBytes. The handler below refers to this
  // string, so it must outlive the device.
  const std::string board = "RB5009" + std::string(1000000, 'x');
  FakeDevice device([&](const DeviceRequest& r) {
    if (r.target == "/rest/system/resource")
      return DeviceReply::Json(200, R"J({"uptime":"1d","cpu-load":"7%","total-memory":1000,"free-memory":250,)J"
                                    R"J("version":"7.12 (stable)","board-name":")J" +
                                        board + R"J("})J");
    return DeviceReply::Status(404);
  });
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  AddUser("root", "admin");

  auto client = sdk::NewClient("http://" + front_->Addr(), nullptr, 20s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // One deadline of 60 seconds covers the login, the creation and both checks together.
  const Context ctx = Context::Background().WithTimeout(60s);
  sdk::LoginResult login = (*client)->Login(ctx, "root", Password("root"));
  ASSERT_FALSE(login.error) << login.error.Text();
  auto monitor = (*client)->CreateMonitor(
      ctx, json::Value{{"name", "big board"},
                       {"type", "mikrotik"},
                       {"interval_s", 60},
                       {"config",
                        {{"host", "127.0.0.1"}, {"port", device.Port()}, {"username", "admin"}, {"password", "pw"}}}});
  ASSERT_TRUE(monitor.ok()) << monitor.error().Text();

  StreamWatch stream(**client);
  // Waits up to 5 seconds (500 times 10 ms) for the hub to count the client. A check made earlier
  // could announce its heartbeat before anyone listens.
  for (int i = 0; i < 500 && hub_->ClientCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hub_->ClientCount(), 1u);

  // The second round shows that the stream survived the first heartbeat.
  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE(check);
    auto answer = (*client)->CheckMonitor(ctx, monitor->id);
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    ASSERT_TRUE(answer->raw_success) << answer->diagnostic;
    // The board name is plain ASCII, so its size in bytes equals its count of characters.
    EXPECT_LE(answer->details.value("model", "").size(), kMaxDetailsTextChars);
    std::vector<json::Value> beats;
    // Polls for up to 5 seconds, and stops early once the stream has ended, since no more beats
    // can come.
    for (int i = 0; i < 500 && !stream.Ended(); ++i) {
      beats = stream.Heartbeats(monitor->id);
      if (beats.size() == static_cast<size_t>(check)) break;
      std::this_thread::sleep_for(10ms);
    }
    // Tested before the count, so that a broken stream is reported with its own error and not as a
    // missing beat.
    ASSERT_FALSE(stream.Ended()) << "the stream ended: " << stream.Stop().Text();
    ASSERT_EQ(beats.size(), static_cast<size_t>(check));
    const json::Value details = beats.back().value("details", json::Value::object());
    EXPECT_EQ(details.value("device_type", ""), "mikrotik");
    EXPECT_EQ(details.value("version", ""), "7.12 (stable)");
    const std::string model = details.value("model", "");
    // The long name is cut, not dropped: its beginning must still arrive.
    EXPECT_TRUE(model.starts_with("RB5009xxx")) << details.dump();
    EXPECT_LE(model.size(), kMaxDetailsTextChars);
  }
  // Covers every message the stream received, not just this monitor's heartbeats.
  for (const std::string& m : stream.Messages()) EXPECT_LE(m.size(), kMaxLiveMessageBytes);
  // Cancellation as the final error means that the stream was still open until the test stopped
  // it.
  EXPECT_TRUE(stream.Stop().Is(ErrCanceled()));
}

}  // namespace
}  // namespace ostrel::monitors
