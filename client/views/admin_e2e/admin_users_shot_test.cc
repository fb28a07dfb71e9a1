// The user administration tab of the real program in a throwaway X server,
// signed in to the real server as an administrator with a few accounts:
// screenshots of the list and of a selected account's details. Each must
// differ from the one before where it should: a tab that did not open, or
// a row click that selected nothing, leaves a copy. Needs PostgreSQL
// (DATABASE_URL), xvfb-run and xdotool.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/pkg/sdk/client.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

extern char** environ;

namespace ostrel::views {
namespace {

using namespace std::chrono_literals;

struct Picture {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

Picture Load(const std::string& path) {
  Picture p;
  int n = 0;
  unsigned char* data = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
  if (data == nullptr) return p;
  p.px.assign(data, data + static_cast<size_t>(p.w) * p.h * 4);
  stbi_image_free(data);
  return p;
}

// The pixels of a rectangle, row by row.
std::vector<unsigned char> Region(const Picture& p, int x0, int y0, int x1, int y1) {
  std::vector<unsigned char> out;
  for (int y = y0; y < y1 && y < p.h; ++y) {
    const auto row = p.px.begin() + (static_cast<ptrdiff_t>(y) * p.w + x0) * 4;
    out.insert(out.end(), row, row + static_cast<ptrdiff_t>(std::min(x1, p.w) - x0) * 4);
  }
  return out;
}

// Light pixels: text on the dark theme.
size_t Bright(const std::vector<unsigned char>& px) {
  size_t n = 0;
  for (size_t k = 0; k + 3 < px.size(); k += 4) n += (px[k] + px[k + 1] + px[k + 2]) / 3 > 180;
  return n;
}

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

  char tmpl[] = "/tmp/ostrel-users-shot-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The Users tab by a click on its place in the 1024-wide window's tab
  // row, then the list's first row; each sent three times, since a single
  // synthetic click is now and then lost between frames and repeating it
  // changes nothing.
  std::string steps = "shot:" + dir + "/dashboard.png ";
  for (int i = 0; i < 3; ++i) steps += "click:650,61 sleep:0.3 ";
  steps += "sleep:1 shot:" + dir + "/list.png ";  // the list arrives after sign-in
  for (int i = 0; i < 3; ++i) steps += "click:150,160 sleep:0.3 ";
  steps += "shot:" + dir + "/detail.png ";

  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "ASAN_OPTIONS=detect_leaks=0",
                                  "OSTREL_SMOKE_STEPS=" + steps};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("ASAN_OPTIONS=") && !v.starts_with("OSTREL_SMOKE_STEPS="))
      env.push_back(v);
  }
  // xvfb-run -a takes the first free display from its start number, and
  // two tests starting together can take the same one: start at a number
  // of this process's own.
  std::vector<std::string> args = {"xvfb-run",
                                   "-a",
                                   "-n",
                                   std::to_string(200 + ::getpid() % 5000),
                                   "-s",
                                   "-screen 0 1280x800x24",
                                   OSTREL_SMOKE_SCRIPT,
                                   OSTREL_BINARY,
                                   (*server)->BaseUrl(),
                                   "root",
                                   "root-password-12",
                                   dir + "/last.png",
                                   "expect-sign-in"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const Picture dashboard = Load(dir + "/dashboard.png"), list = Load(dir + "/list.png"),
                detail = Load(dir + "/detail.png");
  for (const Picture* p : {&dashboard, &list, &detail}) {
    ASSERT_EQ(p->w, 1024) << dir;
    ASSERT_EQ(p->h, 700) << dir;
  }
  // The left 38 % holds the list; the right the placeholder, then the details.
  const auto left = [](const Picture& p) { return Region(p, 0, 85, 380, 320); };
  const auto right = [](const Picture& p) { return Region(p, 400, 85, 1024, 500); };
  EXPECT_TRUE(left(list) != left(dashboard)) << "the Users tab did not open, see " << dir;
  EXPECT_GT(Bright(left(list)), 500u) << "the list shows no accounts, see " << dir;
  EXPECT_TRUE(right(detail) != right(list)) << "selecting a row changed nothing, see " << dir;
  EXPECT_GT(Bright(right(detail)), Bright(right(list))) << "the details show less than the placeholder, see " << dir;
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::views
