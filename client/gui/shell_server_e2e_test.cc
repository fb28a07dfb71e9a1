// The shell's live path against the real server: a signed-in GUIApp over a
// headless window follows the server's WebSocket stream, and a check the
// server runs reaches the dashboard, the detail view and the outage banner.
// Needs PostgreSQL (DATABASE_URL).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/gui/gui_app.h"
#include "client/ui/testing/run_tasks.h"
#include "client/views/admin_users_view.h"
#include "client/views/dashboard_view.h"
#include "client/views/monitor_detail_view.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "server/cmd/ostrel-server/testing/real_server.h"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunTasksUntil;

constexpr char kPassword[] = "root-password-12";

TEST(ShellAgainstTheServer, LiveHeartbeatsReachTheViewsAndTheBanner) {
  auto server = servercmd::testing::StartServer();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_FALSE((*server)->CreateAdmin("root", kPassword));

  const testing::TempDir tmp("shell-e2e");
  const std::string& dir = tmp.Path();
  {
    GUIApp app(ui::Window::Headless(), prefs::Store::Open(dir + "/preferences.json"));
    // Nothing listens on port 9: the silent update check fails at once.
    app.shell().SetOptions({.update_base_url = "http://127.0.0.1:9", .stream_retry = 200ms});
    ASSERT_FALSE(app.sign_in().PerformLogin(Context::Background(), (*server)->BaseUrl(), "root", kPassword));
    auto shell = app.shell().Views();
    ASSERT_NE(shell, nullptr);
    ASSERT_NE(shell->admin_users, nullptr);
    EXPECT_TRUE(RunTasksUntil([&] { return shell->admin_users->FilteredUsers().size() == 1; }, 20s));
    // The hub says nothing when it takes the stream's sign-in frame; the
    // label turns to connected on its answer to the ping that follows.
    EXPECT_TRUE(RunTasksUntil([&] { return shell->screen->connection().text == kConnectedText; }, 20s));

    // Loopback is outside the server's default probe policy, so each check
    // of this monitor records a "down" heartbeat without touching the port.
    auto client = app.shell().CurrentSession().client;
    const json::Value body = {{"name", "loopback tcp"},
                              {"type", "tcp"},
                              {"config", {{"hostname", "127.0.0.1"}, {"port", 9}}},
                              {"enabled", true},
                              {"interval_s", 3600}};
    auto made = client->CreateMonitor(Context::Background().WithTimeout(10s), body);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    const int64_t id = made->id;

    // The stream connects in the background and reports nothing when it is
    // in: check until a broadcast heartbeat arrives through it.
    const bool arrived = RunTasksUntil(
        [&] {
          if (!shell->dashboard->Heartbeats(id).empty()) return true;
          (void)client->CheckMonitor(Context::Background().WithTimeout(15s), id);
          return RunTasksUntil([&] { return !shell->dashboard->Heartbeats(id).empty(); }, 1s);
        },
        90s);
    ASSERT_TRUE(arrived) << (*server)->Log();
    const auto beat = shell->dashboard->Heartbeats(id).front();
    EXPECT_EQ(beat.status, "down");
    EXPECT_FALSE(beat.timestamp.IsZero());
    EXPECT_EQ(shell->screen->connection().text, kConnectedText);
    const auto events = shell->detail->Events(id);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& line) {
      return line.find("Heartbeat received - Status: down") != std::string::npos;
    }));

    // The message made the shell reload the list: the new monitor is
    // selected and shown, and the banner counts it as down.
    EXPECT_TRUE(RunTasksUntil(
        [&] {
          const auto selected = app.shell().Selected();
          return selected && selected->id == id && shell->screen->banner().visible;
        },
        20s));
    EXPECT_EQ(shell->screen->banner().text, "⚠️ Active Outage Alert: 1 monitor(s) currently down!");
    EXPECT_EQ(shell->detail->State().monitor->name, "loopback tcp");

    // One Check Now is one check: the server answers it and sends it live,
    // and the views keep one heartbeat of the two. Every live message adds
    // one event line and one heartbeat; the answer adds a line only.
    auto count = [&](std::string_view what) {
      const auto lines = shell->detail->Events(id);
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(what) != std::string::npos; });
    };
    shell->detail_cb.OnManualCheck(*made);
    const bool settled = RunTasksUntil(
        [&] {
          const auto beats = static_cast<std::ptrdiff_t>(shell->dashboard->Heartbeats(id).size());
          return count("Manual probe executed") == 1 && beats == count("Heartbeat received");
        },
        30s);
    EXPECT_TRUE(settled) << shell->dashboard->Heartbeats(id).size() << " heartbeats, " << count("Heartbeat received")
                         << " live messages";
    EXPECT_EQ(shell->detail->Heartbeats(id).size(), shell->dashboard->Heartbeats(id).size());

    // The server going away is seen at once.
    (*server)->Stop();
    EXPECT_TRUE(RunTasksUntil([&] { return shell->screen->connection().text == kReconnectingText; }, 30s));
  }
}

}  // namespace
}  // namespace ostrel::gui
