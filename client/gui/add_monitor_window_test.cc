// Drop-downs inside a dialog, in the real program under a throwaway X
// server: an administrator opens Add Monitor, picks "tcp" in Monitor Type
// with the mouse, fills the TCP fields that appear and saves. The server
// receives a TCP monitor, which it can only do when the drop-down stayed
// open for the click and the TCP block replaced the HTTP one. The shot of
// the form with "tcp" chosen is kept in OSTREL_SHOT_DIR.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "client/ui/testing/picture.h"
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/testing/test_server.h"

namespace ostrel::gui {
namespace {

using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;

class CreateRecorder {
 public:
  TestResponse operator()(const TestRequest& r) {
    if (r.target == "/api/v1/auth/login") {
      return TestResponse::Json(
          200, R"({"access_token":"tok-a","refresh_token":"tok-r","user":{"id":1,"username":"root","role":"admin"}})");
    }
    if (r.method == "POST" && r.target == "/api/v1/monitors") {
      std::lock_guard lock(mu_);
      created_.push_back(r.body);
      return TestResponse::Json(201, R"({"id":1,"name":"db port","type":"tcp","config":"{}","enabled":true})");
    }
    if (r.method == "GET" && (r.target == "/api/v1/monitors" || r.target == "/api/v1/users")) {
      return TestResponse::Json(200, "[]");
    }
    return TestResponse::Json(404, R"({"error":"not found"})");
  }
  std::vector<std::string> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> created_;
};

TEST(AddMonitorWindow, MonitorTypeDropDownPicksTcpByMouse) {
  testing::TempDir tmp("add-monitor");
  const std::string& dir = tmp.Path();
  CreateRecorder rec;
  TestServer server({.http = [&rec](const TestRequest& r) { return rec(r); }});

  // Window coordinates of the 1024 x 700 window: "Add Monitor" at the top
  // right of the dashboard's left pane; in the form (620 x 560, centred)
  // the Monitor Type drop-down, its second entry ("tcp"), then the name,
  // the two inputs of the TCP block and Save.
  const std::string tcp_form = dir + "/form-tcp.png";
  // Clicks and typed keys reach the window by different ways, so on a
  // loaded machine either may overtake the other: a pause on both sides of
  // each click keeps the typing in the field that was clicked.
  const std::string steps = "click:323,133 sleep:1 click:600,179 sleep:0.8 click:600,229 sleep:0.8 shot:" + tcp_form +
                            " click:600,147 sleep:0.5 type:db-port sleep:0.5 click:600,368 sleep:0.5 type:127.0.0.1"
                            " sleep:0.5 click:600,400 sleep:0.5 type:5432 sleep:0.5 click:738,609 sleep:1.5";
  ASSERT_EQ(ui::testing::RunInXServer(
                {OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, server.Url(), "root", "pw", dir + "/last.png", "expect-sign-in"},
                {{"XDG_CONFIG_HOME", dir}, {"OSTREL_SMOKE_STEPS", steps}}),
            0);

  const ui::testing::Picture shot = ui::testing::LoadPicture(tcp_form);
  ASSERT_EQ(shot.w, 1024) << dir;
  ASSERT_EQ(shot.h, 700);
  ui::testing::KeepForALook(tcp_form, "add-monitor-tcp.png");

  const std::vector<std::string> created = rec.Created();
  ASSERT_EQ(created.size(), 1u) << "no monitor was saved; see " << dir;
  auto body = json::Parse(created[0]);
  ASSERT_TRUE(body.ok()) << created[0];
  EXPECT_EQ((*body)["type"], "tcp") << created[0];
  EXPECT_EQ((*body)["name"], "db-port") << created[0];
  EXPECT_EQ((*body)["config"]["hostname"], "127.0.0.1") << created[0];
  EXPECT_EQ((*body)["config"]["port"], 5432) << created[0];
  if (HasFailure()) tmp.Keep();
}

}  // namespace
}  // namespace ostrel::gui
