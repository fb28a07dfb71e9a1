// The user administration tab of the real program in a throwaway X server,
// signed in to the real server as an administrator with a few accounts:
// screenshots of the list and of a selected account's details. Each must
// differ from the one before where it should: a tab that did not open, or
// a row click that selected nothing, leaves a copy. Needs PostgreSQL
// (DATABASE_URL), Xvfb and xdotool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <tuple>

#include "client/ui/testing/picture.h"
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/client.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

namespace ostrel::views {
namespace {

using namespace std::chrono_literals;
using ui::testing::CountBright;
using ui::testing::LoadPicture;
using ui::testing::Picture;
using ui::testing::Region;

TEST(AdminUsersScreenshot, ListAndSelectedAccount) {
  auto server = servercmd::testing::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_FALSE((*server)->CreateAdmin("root", "root-password-12"));
  {
    auto client = sdk::NewClient((*server)->BaseUrl(), nullptr, 10s);
    ASSERT_TRUE(client.ok());
    const Context ctx = Context::Background().WithTimeout(30s);
    ASSERT_FALSE((*client)->Login(ctx, "root", "root-password-12").error);
    for (const auto& [name, display, role] :
         {std::tuple{"operator1", "Night Operator", "user"}, std::tuple{"auditor", "Kim Lee", "admin"}}) {
      auto made = (*client)->CreateUser(ctx, {name, display, "operator-pass-12", role, true});
      ASSERT_TRUE(made.ok()) << made.error().Text();
    }
  }

  ostrel::testing::TempDir tmp("users-shot");
  const std::string& dir = tmp.Path();
  // The Users tab by a click on its place in the 1024-wide window's tab
  // row, then the list's first row; each sent three times, since a single
  // synthetic click is now and then lost between frames and repeating it
  // changes nothing.
  std::string steps = "shot:" + dir + "/dashboard.png ";
  for (int i = 0; i < 3; ++i) steps += "click:650,61 sleep:0.3 ";
  steps += "sleep:1 shot:" + dir + "/list.png ";  // the list arrives after sign-in
  for (int i = 0; i < 3; ++i) steps += "click:150,160 sleep:0.3 ";
  steps += "shot:" + dir + "/detail.png ";

  ASSERT_EQ(ui::testing::RunInXServer({OSTREL_SMOKE_SCRIPT, OSTREL_BINARY, (*server)->BaseUrl(), "root",
                                       "root-password-12", dir + "/last.png", "expect-sign-in"},
                                      {{"XDG_CONFIG_HOME", dir}, {"OSTREL_SMOKE_STEPS", steps}}),
            0);

  const Picture dashboard = LoadPicture(dir + "/dashboard.png"), list = LoadPicture(dir + "/list.png"),
                detail = LoadPicture(dir + "/detail.png");
  for (const Picture* p : {&dashboard, &list, &detail}) {
    ASSERT_EQ(p->w, 1024) << dir;
    ASSERT_EQ(p->h, 700) << dir;
  }
  // The left 38 % holds the list; the right the placeholder, then the details.
  const auto left = [](const Picture& p) { return Region(p, 0, 85, 380, 320); };
  const auto right = [](const Picture& p) { return Region(p, 400, 85, 1024, 500); };
  EXPECT_TRUE(left(list) != left(dashboard)) << "the Users tab did not open, see " << dir;
  EXPECT_GT(CountBright(left(list)), 500u) << "the list shows no accounts, see " << dir;
  EXPECT_TRUE(right(detail) != right(list)) << "selecting a row changed nothing, see " << dir;
  EXPECT_GT(CountBright(right(detail)), CountBright(right(list)))
      << "the details show less than the placeholder, see " << dir;
  if (HasFailure()) tmp.Keep();
}

}  // namespace
}  // namespace ostrel::views
