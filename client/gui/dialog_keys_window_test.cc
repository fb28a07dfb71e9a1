// Keys in a message dialog, in the real program under a throwaway X server:
// an administrator opens the incidents tab's "Acknowledge All Outages",
// whose answer is a one-button message dialog, and closes it once with
// Enter and once with Escape. A dialog that ignored its key would still
// cover the middle of the window in the next shot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ui/testing/picture.h"
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/testing/test_server.h"

namespace ostrel::gui {
namespace {

using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;
using ui::testing::LoadPicture;
using ui::testing::Picture;
using ui::testing::Region;

TestResponse AdminServer(const TestRequest& r) {
  if (r.target == "/api/v1/auth/login") {
    return TestResponse::Json(
        200, R"({"access_token":"tok-a","refresh_token":"tok-r","user":{"id":1,"username":"root","role":"admin"}})");
  }
  if (r.method == "GET" && (r.target == "/api/v1/monitors" || r.target == "/api/v1/users")) {
    return TestResponse::Json(200, "[]");
  }
  return TestResponse::Json(404, R"({"error":"not found"})");
}

TEST(DialogKeysWindow, EnterAndEscapeCloseAMessageDialog) {
  testing::TempDir tmp("dialog-keys");
  const std::string& dir = tmp.Path();
  TestServer server({.http = AdminServer});

  // Window coordinates of the 1024 x 700 window: "Acknowledge All Outages"
  // at the right of the incidents tab's header. The message dialog (420 x
  // 180) opens in the middle of the window.
  const std::string open_dialog = "click:798,107 sleep:1";
  auto shot = [&](const std::string& name) { return " shot:" + dir + "/" + name + ".png"; };
  const std::string steps = "key:2 sleep:1" + shot("before") + " " + open_dialog + shot("open-1") +
                            " key:Return sleep:1" + shot("after-enter") + " " + open_dialog + shot("open-2") +
                            " key:Escape sleep:1" + shot("after-escape");
  ASSERT_EQ(ui::testing::RunInXServer(
                {OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, server.Url(), "root", "pw", dir + "/last.png", "expect-sign-in"},
                {{"XDG_CONFIG_HOME", dir}, {"OSTREL_SMOKE_STEPS", steps}}),
            0);

  auto middle = [&](const std::string& name) {
    const Picture p = LoadPicture(dir + "/" + name + ".png");
    EXPECT_EQ(p.w, 1024) << name << " in " << dir;
    EXPECT_EQ(p.h, 700) << name;
    return Region(p, 312, 270, 712, 430);
  };
  const auto before = middle("before");
  for (const char* open : {"open-1", "open-2"}) EXPECT_TRUE(middle(open) != before) << open << ": no dialog opened";
  EXPECT_TRUE(middle("after-enter") == before) << "Enter left the dialog open";
  EXPECT_TRUE(middle("after-escape") == before) << "Escape left the dialog open";
  ui::testing::KeepForALook(dir + "/open-1.png", "message-dialog.png");
  if (HasFailure()) tmp.Keep();
}

}  // namespace
}  // namespace ostrel::gui
