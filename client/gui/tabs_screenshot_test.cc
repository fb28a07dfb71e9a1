// Signs an administrator in through the real program in a throwaway X server
// and takes one screenshot of each tab showing built-in sample entries
// (incidents, maintenance, status pages, notification providers, audit log).
// Each shot must have the window's size and its tab body must differ from
// every other (the dashboard's included): a tab that failed to open or drew
// nothing leaves a copy of the one before.
#include <gtest/gtest.h>
#include <unistd.h>
#include <spawn.h>
#include <stb_image.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/pkg/sdk/test_server.h"

extern char** environ;

namespace ostrel::gui {
namespace {

using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;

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
  char tmpl[] = "/tmp/ostrel-tabs-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  TestServer server({.http = AdminServer});

  // Tabs 1-4 by their number keys; the admin tabs past the fourth by a
  // click on their place in the 1024-wide window's tab row.
  struct Tab {
    std::string name, select;
  };
  const std::vector<Tab> tabs = {
      {"dashboard", "key:1"},
      {"incidents", "key:2"},
      {"maintenance", "key:3"},
      {"status_pages", "key:4"},
      {"settings", "click:537,61"},
      {"notifications", "click:797,61"},
      {"audit", "click:945,61"},
  };
  std::string steps;
  for (const Tab& t : tabs) {
    steps += t.select + " sleep:0.3 shot:" + dir + "/" + t.name + ".png ";
  }

  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "ASAN_OPTIONS=detect_leaks=0",
                                  "OSTREL_SMOKE_STEPS=" + steps};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("ASAN_OPTIONS=", 0) != 0 &&
        v.rfind("OSTREL_SMOKE_STEPS=", 0) != 0) {
      env.push_back(v);
    }
  }
  std::vector<std::string> args = {
      "xvfb-run",   "-a", "-n", std::to_string(200 + ::getpid() % 5000),   "-s", "-screen 0 1280x800x24", OSTREL_SMOKE_SCRIPT, OSTREL_BINARY,
      server.Url(), "root", "pw", dir + "/last.png",       "expect-sign-in"};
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

  std::vector<Picture> shots;
  for (const Tab& t : tabs) {
    shots.push_back(Load(dir + "/" + t.name + ".png"));
    ASSERT_EQ(shots.back().w, 1024) << t.name << " in " << dir;
    ASSERT_EQ(shots.back().h, 700) << t.name;
  }
  // The tab body's top: the view's header and first rows, below the tab row.
  auto body = [](const Picture& p) {
    const size_t row = static_cast<size_t>(p.w) * 4;
    return std::vector<unsigned char>(p.px.begin() + 85 * row, p.px.begin() + 320 * row);
  };
  for (size_t i = 0; i < shots.size(); ++i) {
    // Light text on the dark theme: a sample tab without it drew nothing.
    // (The empty dashboard shows too little text to count.)
    const std::vector<unsigned char> b = body(shots[i]);
    size_t bright = 0;
    for (size_t k = 0; k + 3 < b.size(); k += 4) bright += (b[k] + b[k + 1] + b[k + 2]) / 3 > 180;
    if (i > 0) {
      EXPECT_GT(bright, 500u) << tabs[i].name << " shows no text";
    }
    for (size_t j = i + 1; j < shots.size(); ++j) {
      EXPECT_TRUE(body(shots[i]) != body(shots[j])) << tabs[i].name << " and " << tabs[j].name << " look the same";
    }
  }
  // OSTREL_KEEP_SHOTS keeps the pictures for a look.
  if (!HasFailure() && !getenv("OSTREL_KEEP_SHOTS")) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::gui
