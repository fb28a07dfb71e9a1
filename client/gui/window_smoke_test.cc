// Runs the real client in a throwaway X server (Xvfb, Mesa's software
// OpenGL), signs in through the sign-in screen as a user would (xdotool) and
// checks the outcome through the server and the preference file; the
// screenshot is checked for its size and look, never pixel by pixel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "client/internal/prefs/prefs.h"
#include "client/ui/testing/picture.h"
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/sdk/testing/test_server.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

namespace ostrel::gui {
namespace {

using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;
using ui::testing::Picture;

class WindowSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override { prefs_path_ = dir_ + "/" + prefs::kAppId + "/preferences.json"; }

  // Runs the driver script in a throwaway X server; returns its exit status.
  // With a code, the script types it into the second-factor dialog once
  // marker_path() exists.
  // steps: what the script does once signed in (see the script).
  int RunClient(const std::string& server, const std::string& user, const std::string& password, bool expect_sign_in,
                const std::string& code = "", const std::string& steps = "") {
    std::vector<std::string> args = {OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, server, user, password, shot_path()};
    if (expect_sign_in) args.push_back("expect-sign-in");
    if (!code.empty()) {
      args.push_back(code);
      args.push_back(marker_path());
    }
    return ui::testing::RunInXServer(args, {{"XDG_CONFIG_HOME", dir_}, {"OSTREL_SMOKE_STEPS", steps}});
  }

  std::string shot_path() const { return dir_ + "/shot.png"; }
  std::string marker_path() const { return dir_ + "/code-asked"; }
  Picture LoadShot(const std::string& path = "") const {
    return ui::testing::LoadPicture(path.empty() ? shot_path() : path);
  }
  std::string PrefsText() const {
    std::ifstream in(prefs_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const testing::TempDir tmp_{"window"};
  const std::string& dir_ = tmp_.Path();
  std::string prefs_path_;
};

struct LoginRecorder {
  std::mutex mu;
  std::vector<std::string> bodies;
  TestResponse operator()(const TestRequest& r) {
    if (r.target != "/api/v1/auth/login") return TestResponse::Json(404, "{}");
    {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
    }
    if (r.body.find(R"("password":"s3cret pass")") == std::string::npos) {
      return TestResponse::Json(401, R"({"error":"invalid credentials"})");
    }
    return TestResponse::Json(
        200,
        R"({"access_token":"tok-a","refresh_token":"tok-r","user":{"id":1,"username":"alice","display_name":"Alice","role":"admin"}})");
  }
};

TEST_F(WindowSmokeTest, SignsInThroughTheWindowAndRemembersOnlyAddressAndUser) {
  LoginRecorder rec;
  TestServer server({.http = [&rec](const TestRequest& r) { return rec(r); }});
  ASSERT_EQ(RunClient(server.Url(), "alice", "s3cret pass", true), 0);
  {
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.bodies.size(), 1u);
    EXPECT_EQ(rec.bodies[0], R"({"username":"alice","password":"s3cret pass"})");
  }
  const std::string prefs = PrefsText();
  EXPECT_NE(prefs.find(server.Url()), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("\"alice\""), std::string::npos);
  for (const char* secret : {"s3cret", "tok-a", "tok-r"}) EXPECT_EQ(prefs.find(secret), std::string::npos) << secret;
  // First start: 1024 x 700, centred, and the geometry saved on close.
  EXPECT_NE(prefs.find("\"ostrel.window.x\": 448.0"), std::string::npos) << prefs;
  const Picture shot = LoadShot();
  ASSERT_EQ(shot.w, 1024);
  ASSERT_EQ(shot.h, 700);
  EXPECT_LT(shot.Brightness(shot.w / 2, shot.h / 2), 80);  // the dark theme
}

TEST_F(WindowSmokeTest, RestoresTheSavedGeometryAndLightTheme) {
  prefs::ClientSettings s = prefs::DefaultSettings();
  s.theme_dark = false;
  s.window = {800, 600, 100, 100, true, 1920, 1080};
  ASSERT_FALSE(prefs::SaveSettings(prefs::Store::Open(prefs_path_).get(), s));
  LoginRecorder rec;
  TestServer server({.http = [&rec](const TestRequest& r) { return rec(r); }});
  ASSERT_EQ(RunClient(server.Url(), "alice", "wrong", false), 0);
  const Picture shot = LoadShot();
  ASSERT_EQ(shot.w, 800);
  ASSERT_EQ(shot.h, 600);
  EXPECT_GT(shot.Brightness(10, shot.h - 10), 180);                                    // the light theme's background
  EXPECT_EQ(prefs::LoadSettings(prefs::Store::Open(prefs_path_).get()).username, "");  // a failed sign-in saves nothing
}

TEST_F(WindowSmokeTest, AsksForTheSecondFactorAndSignsIn) {
  std::mutex mu;
  std::vector<std::string> seen;
  const std::string marker = marker_path();
  TestServer server({.http = [&](const TestRequest& r) {
    // The signed-in window goes on to ask for more, which this server refuses.
    if (r.target == "/api/v1/auth/login" || r.target == "/api/v1/auth/2fa") {
      std::lock_guard lock(mu);
      seen.push_back(r.target + " " + r.body);
    }
    if (r.target == "/api/v1/auth/login") {
      std::ofstream(marker) << "asked";
      return TestResponse::Json(200, R"({"requires_2fa":true,"temp_token":"tmp-9"})");
    }
    if (r.target == "/api/v1/auth/2fa" && r.body.find(R"("code":"246810")") != std::string::npos) {
      return TestResponse::Json(
          200, R"({"access_token":"tok-a","refresh_token":"tok-r","user":{"id":1,"username":"bob","role":"user"}})");
    }
    return TestResponse::Json(401, R"({"error":"unauthorized"})");
  }});
  ASSERT_EQ(RunClient(server.Url(), "bob", "pw", true, "246810"), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], R"(/api/v1/auth/2fa {"temp_token":"tmp-9","code":"246810"})");
  }
  EXPECT_NE(PrefsText().find("\"bob\""), std::string::npos);
}

// Against the real server: the signed-in window lists two monitors, a click
// on the second opens its detail view, and "Check Now" there checks it. The
// screenshots are kept in OSTREL_SHOT_DIR when it is set, for a person to
// look at.
TEST_F(WindowSmokeTest, OpensAMonitorsDetailViewAgainstTheRealServer) {
  auto server = servercmd::testing::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_FALSE((*server)->CreateAdmin("root", "root-password-12"));
  auto client = sdk::NewClient((*server)->BaseUrl(), nullptr, std::chrono::seconds(10));
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Login(Context::Background(), "root", "root-password-12").error);
  for (const char* name : {"Public website", "Office router"}) {
    const json::Value body = {{"name", name},
                              {"type", "http"},
                              {"config", {{"url", std::string("https://example.test/") + name[0]}}},
                              {"interval_s", 3600}};
    auto made = (*client)->CreateMonitor(Context::Background().WithTimeout(std::chrono::seconds(10)), body);
    ASSERT_TRUE(made.ok()) << made.error().Text();
  }
  const std::string dashboard = dir_ + "/dashboard.png", detail = dir_ + "/detail.png";
  // Then "Check Now": the server checks the monitor and the result dialog opens.
  ASSERT_EQ(RunClient((*server)->BaseUrl(), "root", "root-password-12", true, "",
                      "sleep:2 shot:" + dashboard + " click:170,265 sleep:2 shot:" + detail + " click:463,199 sleep:4"),
            0);
  auto checks = (*server)->SqlValue(
      "SELECT count(*) FROM heartbeats h JOIN monitors m ON m.id = h.monitor_id WHERE m.name = 'Office router'");
  ASSERT_TRUE(checks.ok()) << checks.error().Text();
  EXPECT_EQ(*checks, "1");
  const Picture before = LoadShot(dashboard), after = LoadShot(detail), checked = LoadShot();
  for (const Picture* shot : {&before, &after, &checked}) {
    ASSERT_EQ(shot->w, 1024);
    ASSERT_EQ(shot->h, 700);
  }
  // The first monitor is selected at sign-in; the click shows the second in
  // the detail pane (the right part of the window) instead.
  int changed = 0;
  for (int y = 110; y < 200; ++y) {
    for (int x = 400; x < 1000; ++x) changed += before.Brightness(x, y) != after.Brightness(x, y) ? 1 : 0;
  }
  EXPECT_GT(changed, 200);
  ui::testing::KeepForALook(dashboard, "dashboard.png");
  ui::testing::KeepForALook(detail, "detail.png");
  ui::testing::KeepForALook(shot_path(), "checked.png");
}

// Against the real server: a monitor already down before the window starts
// shows DOWN in its row and in the detail header at once after sign-in,
// from the state the list answer carries; no heartbeat arrives meanwhile
// (its next check is an hour away). The pictures go to OSTREL_SHOT_DIR.
TEST_F(WindowSmokeTest, AMonitorDownBeforeSignInShowsDownAtOnce) {
  auto server = servercmd::testing::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_FALSE((*server)->CreateAdmin("root", "root-password-12"));
  auto client = sdk::NewClient((*server)->BaseUrl(), nullptr, std::chrono::seconds(10));
  ASSERT_TRUE(client.ok());
  const Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  ASSERT_FALSE((*client)->Login(ctx, "root", "root-password-12").error);
  const json::Value body = {{"name", "Billing database port"},
                            {"type", "tcp"},
                            {"config", {{"hostname", "127.0.0.1"}, {"port", 1}}},
                            {"interval_s", 3600},
                            {"max_retries", 0},
                            {"enabled", true}};
  auto made = (*client)->CreateMonitor(ctx, body);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  auto checked = (*client)->CheckMonitor(ctx, made->id);
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  auto stored = (*server)->SqlValue("SELECT health FROM monitor_state WHERE monitor_id = " + std::to_string(made->id));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  ASSERT_EQ(*stored, "down");

  const std::string dashboard = dir_ + "/down-dashboard.png";
  ASSERT_EQ(RunClient((*server)->BaseUrl(), "root", "root-password-12", true, "", "sleep:1.5 shot:" + dashboard), 0);
  const Picture shot = LoadShot(dashboard);
  ASSERT_EQ(shot.w, 1024);
  ASSERT_EQ(shot.h, 700);
  // The danger colour of the dark theme: the row's "■ DOWN" at the left of
  // the list and the detail header's "■ [DOWN]" after the monitor's name
  // (the first monitor is selected). Shown as up, both would be green.
  auto reds = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const size_t i = (static_cast<size_t>(y) * shot.w + x) * 4;
        n += shot.px[i] > 200 && shot.px[i + 1] < 120 && shot.px[i + 2] < 120 ? 1 : 0;
      }
    }
    return n;
  };
  // (The outage banner above the tabs, the Down filter button and the
  // detail view's outage line lie outside both places.)
  EXPECT_GT(reds(10, 150, 100, 260), 30) << "the row does not show DOWN";
  EXPECT_GT(reds(560, 150, 760, 185), 30) << "the detail header does not show DOWN";
  ui::testing::KeepForALook(dashboard, "down-dashboard.png");
}

}  // namespace
}  // namespace ostrel::gui
