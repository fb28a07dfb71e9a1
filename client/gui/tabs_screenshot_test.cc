// Signs an administrator in through the real program in a throwaway X server
// and takes one screenshot of each tab showing built-in sample entries
// (incidents, maintenance, status pages, notification providers, audit log).
// Each shot must have the window's size and its tab body must differ from
// every other (the dashboard's included): a tab that failed to open or drew
// nothing leaves a copy of the one before. Then keys typed into a message
// dialog of one of those tabs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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
using ui::testing::CountBright;
using ui::testing::LoadPicture;
using ui::testing::Picture;
using ui::testing::Region;
using ui::testing::RunInXServer;

TestResponse AdminServer(const TestRequest& r) {
  if (r.target == "/api/v1/auth/login") {
    return TestResponse::Json(
        200,
        R"({"access_token":"tok-a","refresh_token":"tok-r","user":{"id":1,"username":"root","display_name":"Root","role":"admin"}})");
  }
  if (r.method == "GET" && (r.target == "/api/v1/monitors" || r.target == "/api/v1/users")) {
    return TestResponse::Json(200, "[]");
  }
  return TestResponse::Json(404, R"({"error":"not found"})");
}

TEST(TabsScreenshot, EverySampleTabDrawsItsOwnContent) {
  testing::TempDir tmp("tabs");
  const std::string& dir = tmp.Path();
  TestServer server({.http = AdminServer});

  // Tabs 1-4 by their number keys; the admin tabs past the fourth by a
  // click on their place in the 1024-wide window's tab row.
  struct Tab {
    std::string name, select;
  };
  const std::vector<Tab> tabs = {
      {"dashboard", "key:1"},    {"incidents", "key:2"},       {"maintenance", "key:3"},
      {"status_pages", "key:4"}, {"settings", "click:537,61"}, {"notifications", "click:730,61"},
      {"audit", "click:848,61"},
  };
  std::string steps;
  for (const Tab& t : tabs) {
    steps += t.select + " sleep:0.3 shot:" + dir + "/" + t.name + ".png ";
  }

  ASSERT_EQ(RunInXServer(
                {OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, server.Url(), "root", "pw", dir + "/last.png", "expect-sign-in"},
                {{"XDG_CONFIG_HOME", dir}, {"OSTREL_SMOKE_STEPS", steps}}),
            0);

  std::vector<Picture> shots;
  for (const Tab& t : tabs) {
    shots.push_back(LoadPicture(dir + "/" + t.name + ".png"));
    ASSERT_EQ(shots.back().w, 1024) << t.name << " in " << dir;
    ASSERT_EQ(shots.back().h, 700) << t.name;
  }
  // The tab body's top: the view's header and first rows, below the tab row.
  auto body = [](const Picture& p) { return Region(p, 0, 85, p.w, 320); };
  for (size_t i = 0; i < shots.size(); ++i) {
    // Light text on the dark theme: a sample tab without it drew nothing.
    // (The empty dashboard shows too little text to count.)
    if (i > 0) {
      EXPECT_GT(CountBright(body(shots[i])), 500u) << tabs[i].name << " shows no text";
    }
    for (size_t j = i + 1; j < shots.size(); ++j) {
      EXPECT_TRUE(body(shots[i]) != body(shots[j])) << tabs[i].name << " and " << tabs[j].name << " look the same";
    }
  }
  // OSTREL_KEEP_SHOTS keeps the pictures for a look.
  if (HasFailure() || getenv("OSTREL_KEEP_SHOTS")) tmp.Keep();
}

// Keys in a message dialog: "Acknowledge All Outages" answers with a
// one-button message dialog, closed once with Enter and once with Escape. A
// dialog that ignored its key would still cover the middle of the window in
// the next shot.
TEST(TabsScreenshot, EnterAndEscapeCloseAMessageDialog) {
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
  ASSERT_EQ(RunInXServer(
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
