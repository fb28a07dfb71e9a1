// The signed-in window as a model: a GUIApp over a headless window signs in
// to a scripted server and its views' callbacks are driven as the views
// would; requests, dialogs and view contents are then checked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/gui/gui_app.h"
#include "client/gui/update_prompt.h"
#include "client/gui/view_actions.h"
#include "client/ui/headless.h"
#include "client/ui/testing/run_tasks.h"
#include "client/views/admin_notifications_view.h"
#include "client/views/admin_users_view.h"
#include "client/views/dashboard_view.h"
#include "client/views/error_dialog.h"
#include "client/views/message_dialogs.h"
#include "client/views/monitor_detail_view.h"
#include "client/views/monitor_form.h"
#include "client/views/status_page_view.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/sdk/testing/test_server.h"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;
using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;
using sdk::testing::WsPeer;
using ui::testing::RunTasksUntil;

std::string MonitorJson(int64_t id, const std::string& name, const std::string& type, bool enabled = true) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"type\":\"" + type +
         "\",\"config\":\"{\\\"url\\\":\\\"https://example.test/\\\"}\",\"enabled\":" + (enabled ? "true" : "false") +
         ",\"interval_s\":60,\"timeout_s\":10,\"retries\":1}";
}

types::MonitorDTO Monitor(int64_t id, const std::string& name, const std::string& type) {
  types::MonitorDTO m;
  EXPECT_FALSE(json::Decode(MonitorJson(id, name, type), m));
  return m;
}

// The scripted server: every answer can be changed by the test; requests
// are counted by "METHOD path".
class FakeApi {
 public:
  FakeApi()
      : server_({.http = [this](const TestRequest& r) { return Answer(r); },
                 .ws = [this](WsPeer& peer, const TestRequest&) { Stream(peer); }}) {}
  ~FakeApi() { StopStreams(); }

  std::string Url() const { return server_.Url(); }
  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    return counts_[key];
  }
  // Requests that could change something on the server.
  int Writes() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, count] : counts_) n += key == "WS" || key.starts_with("GET ") ? 0 : count;
    return n;
  }
  std::string LastBody(const std::string& key) {
    std::lock_guard lock(mu_);
    return bodies_[key];
  }
  void Set(const std::string& key, TestResponse r) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(r);
  }
  // tag, when given, is sent as the list's ETag, and a request naming it
  // is answered 304.
  void SetMonitors(const std::vector<std::string>& monitors, const std::string& tag = "") {
    std::string body = "[";
    for (size_t i = 0; i < monitors.size(); ++i) body += (i ? "," : "") + monitors[i];
    TestResponse r = TestResponse::Json(200, body + "]");
    if (!tag.empty()) r.headers.emplace_back("ETag", tag);
    Set("GET /api/v1/monitors", std::move(r));
  }
  std::string LastHeader(const std::string& key, const std::string& name) {
    std::lock_guard lock(mu_);
    return last_headers_[key][name];
  }
  void SetUser(const std::string& user_json) {
    Set("POST /api/v1/auth/login",
        TestResponse::Json(200, R"({"access_token":"acc","refresh_token":"ref")" +
                                    (user_json.empty() ? std::string() : ",\"user\":" + user_json) + "}"));
  }
  void SetListDelay(std::chrono::milliseconds d) { list_delay_ms_ = d.count(); }
  // Messages the next stream connections send once they are signed in.
  void Queue(std::vector<std::string> messages) {
    std::lock_guard lock(mu_);
    for (auto& m : messages) outbox_.push_back(std::move(m));
  }
  void RefuseStreams(bool refuse) { refuse_streams_ = refuse; }
  int StreamConnections() { return Count("WS"); }
  int StreamsSignedIn() { return open_streams_.load(); }
  void StopStreams() { stop_ = true; }

 private:
  TestResponse Answer(const TestRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string key = r.method + " " + path;
    TestResponse out = TestResponse::Json(404, R"({"error":"not found"})");
    {
      std::lock_guard lock(mu_);
      ++counts_[key];
      bodies_[key] = r.body;
      last_headers_[key] = {{"If-None-Match", r.Header("If-None-Match")}};
      if (auto it = answers_.find(key); it != answers_.end()) out = it->second;
    }
    for (const auto& [name, value] : out.headers) {
      if (name == "ETag" && value == r.Header("If-None-Match"))
        out = TestResponse{.status = 304, .headers = {{name, value}}};
    }
    if (key == "GET /api/v1/monitors") std::this_thread::sleep_for(std::chrono::milliseconds(list_delay_ms_.load()));
    return out;
  }
  void Stream(WsPeer& peer) {
    {
      std::lock_guard lock(mu_);
      ++counts_["WS"];
    }
    if (refuse_streams_) {
      (void)peer.Close(1008, "first frame authentication failed");
      return;
    }
    auto first = peer.Read();  // the sign-in frame
    if (!first.ok()) return;
    ++open_streams_;  // counted once signed in; a closed client goes unnoticed here
    while (!stop_) {
      std::vector<std::string> out;
      {
        std::lock_guard lock(mu_);
        out.swap(outbox_);
      }
      bool failed = false;
      for (const auto& m : out) failed = failed || static_cast<bool>(peer.Write(m));
      if (failed) break;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::map<std::string, std::string>> last_headers_;
  std::map<std::string, TestResponse> answers_;
  std::vector<std::string> outbox_;
  std::atomic<int64_t> list_delay_ms_{0};
  std::atomic<bool> refuse_streams_{false}, stop_{false};
  std::atomic<int> open_streams_{0};
  TestServer server_;  // last: its threads stop before the fields they use
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.SetUser(R"({"id":1,"username":"alice","display_name":"Alice","role":"admin"})");
    api_.SetMonitors({MonitorJson(1, "web", "http"), MonitorJson(2, "edge", "mikrotik")});
    api_.Set("GET /api/v1/users", TestResponse::Json(200, R"([{"id":1,"username":"alice","role":"admin"}])"));
  }
  void TearDown() override { app_.reset(); }

  // Signs in (the shell loads on this thread, as on the sign-in task).
  void SignIn(const std::string& role_user_json = "") {
    if (!role_user_json.empty()) api_.SetUser(role_user_json);
    if (!app_) {
      app_ = std::make_unique<GUIApp>(ui::Window::Headless(), prefs::Store::Open(dir_ + "/preferences.json"));
      app_->shell().SetOptions(
          {.update_base_url = api_.Url(), .stream_retry = 20ms, .open_url = [this](std::string_view url) {
             std::lock_guard lock(mu_);
             opened_.emplace_back(url);
             return Error();
           }});
    }
    ASSERT_FALSE(app_->sign_in().PerformLogin(Context::Background(), api_.Url(), "alice", "pw"));
    shell_ = app_->shell().Views();
    ASSERT_NE(shell_, nullptr);
  }
  ShellScreen& Screen() { return *shell_->screen; }

  template <typename T>
  std::shared_ptr<T> Top() {
    auto stack = app_->window()->dialogs().Stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if ((*it)->IsHidden()) continue;
      return std::dynamic_pointer_cast<T>(*it);
    }
    return nullptr;
  }
  // Waits for an information dialog of kind with title and returns its message.
  std::string WaitForInfo(const std::string& title, views::MessageKind kind = views::MessageKind::kDone) {
    std::string message;
    RunTasksUntil([&] {
      for (auto& d : app_->window()->dialogs().Stack()) {
        auto m = std::dynamic_pointer_cast<views::MessageDialog>(d);
        if (m && !m->IsHidden() && m->Title() == title && m->kind() == kind) {
          message = m->message();
          m->Hide();
          return true;
        }
      }
      return false;
    });
    return message;
  }
  std::string WaitForError() {
    std::string message;
    RunTasksUntil([&] {
      for (auto& d : app_->window()->dialogs().Stack()) {
        auto e = std::dynamic_pointer_cast<views::ErrorDialog>(d);
        if (e && !e->IsHidden()) {
          message = e->content().message;
          e->Hide();
          return true;
        }
      }
      return false;
    });
    return message;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  FakeApi api_;
  const testing::TempDir tmp_{"shell"};
  const std::string& dir_ = tmp_.Path();
  std::unique_ptr<GUIApp> app_;
  std::shared_ptr<const ShellViews> shell_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(ShellTest, TabsHeaderAndAdministrationByExactRole) {
  struct Case {
    std::string user;
    std::string header;
    size_t tabs;
  };
  const Case cases[] = {
      {R"({"id":1,"username":"a","display_name":"Alice","role":"admin"})", "Alice (admin)", 8},
      {R"({"id":1,"username":"a","display_name":"Alice","role":"Admin"})", "Alice (Admin)", 5},
      {R"({"id":1,"username":"a","display_name":"Al","role":"administrator"})", "Al (administrator)", 5},
      {R"({"id":1,"username":"bob","role":"user"})", "bob (user)", 5},
      {"", "User (user)", 5},
  };
  for (const auto& c : cases) {
    api_.SetUser(c.user.empty() ? "" : c.user);
    const int users_before = api_.Count("GET /api/v1/users");
    SignIn();
    EXPECT_EQ(Screen().header_user(), c.header);
    const auto titles = Screen().tab_titles();
    ASSERT_EQ(titles.size(), c.tabs) << c.header;
    EXPECT_EQ(titles[4], "Settings");
    const bool admin = c.tabs == 8;
    EXPECT_EQ(shell_->admin_users != nullptr, admin) << c.header;
    if (admin) {
      EXPECT_EQ(titles[5], "Users (Admin)");
      EXPECT_TRUE(RunTasksUntil([&] { return shell_->admin_users->FilteredUsers().size() == 1; }));
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(api_.Count("GET /api/v1/users"), users_before) << c.header;
    }
    app_->shell().SignOut();
  }
}

TEST_F(ShellTest, KeysSelectTabsAndRefresh) {
  SignIn(R"({"id":1,"username":"a","role":"user"})");
  ShellScreen& s = Screen();
  s.HandleChar('4');
  EXPECT_EQ(s.selected_tab(), 3);
  s.HandleChar('/');
  EXPECT_EQ(s.selected_tab(), 0);
  s.HandleChar('2');
  s.HandleChar('R');  // upper case does nothing
  s.HandleChar('a');
  EXPECT_EQ(s.selected_tab(), 1);
  const int lists = api_.Count("GET /api/v1/monitors");
  s.HandleChar('r');
  EXPECT_EQ(api_.Count("GET /api/v1/monitors"), lists + 1);  // on the calling thread
  s.ViewIncidents();
  EXPECT_EQ(s.selected_tab(), 1);
  app_->shell().SignOut();

  SignIn(R"({"id":1,"username":"a","role":"admin"})");
  Screen().HandleChar('3');
  Screen().HandleChar('5');  // only 1 to 4 are keys, even with eight tabs
  EXPECT_EQ(Screen().selected_tab(), 2);
}

// The whole window drawn for a few frames: every tab, the banner and a
// dialog over it, with the keys typed between frames.
TEST_F(ShellTest, DrawsEveryTabAndTakesTypedKeys) {
  ui::HeadlessContext ctx;
  SignIn();
  ShellScreen& s = Screen();
  s.SetOutageCount(2);
  auto frame = [&] { ctx.Frame([&] { app_->window()->DrawFrame(); }); };
  for (int tab = 0; tab < 8; ++tab) {
    s.SelectTab(tab);
    frame();
    frame();
    EXPECT_EQ(s.selected_tab(), tab);
  }
  ImGui::GetIO().AddInputCharacter('2');
  frame();
  frame();
  EXPECT_EQ(s.selected_tab(), 1);
  // Under a dialog the window takes no keys.
  views::ShowInformation("Note", "text", app_->window());
  ImGui::GetIO().AddInputCharacter('1');
  frame();
  frame();
  EXPECT_EQ(s.selected_tab(), 1);
}

TEST_F(ShellTest, FetchKeepsTheSelectionFreshAndDropsItWhenGone) {
  SignIn();
  // The first fetch selects the first monitor and shows it.
  ASSERT_TRUE(app_->shell().Selected().has_value());
  EXPECT_EQ(app_->shell().Selected()->id, 1);
  EXPECT_EQ(shell_->detail->State().monitor->name, "web");
  EXPECT_EQ(shell_->dashboard->SelectedID(), 1);  // its row is marked too

  api_.SetMonitors({MonitorJson(1, "web renamed", "http"), MonitorJson(2, "edge", "mikrotik")});
  app_->shell().FetchMonitors();
  EXPECT_EQ(app_->shell().Selected()->name, "web renamed");
  EXPECT_EQ(shell_->detail->State().monitor->name, "web renamed");

  api_.SetMonitors({MonitorJson(3, "db", "postgres")});
  app_->shell().FetchMonitors();
  EXPECT_EQ(app_->shell().Selected()->id, 3);
  EXPECT_EQ(shell_->dashboard->SelectedID(), 3);
  EXPECT_EQ(shell_->dashboard->FilteredMonitors().size(), 1u);

  api_.SetMonitors({});
  app_->shell().FetchMonitors();
  EXPECT_FALSE(app_->shell().Selected().has_value());
  EXPECT_FALSE(shell_->detail->State().monitor.has_value());
  EXPECT_EQ(shell_->dashboard->SelectedID(), 0);
  EXPECT_FALSE(Screen().banner().visible);

  // A failed fetch changes nothing.
  api_.SetMonitors({MonitorJson(4, "dns", "dns")});
  app_->shell().FetchMonitors();
  api_.Set("GET /api/v1/monitors", TestResponse::Json(500, R"({"error":"boom"})"));
  app_->shell().FetchMonitors();
  EXPECT_EQ(app_->shell().Selected()->id, 4);
  EXPECT_TRUE(app_->window()->dialogs().Empty());

  // Sign Out forgets the selection.
  app_->shell().SignOut();
  EXPECT_FALSE(app_->shell().Selected().has_value());
  EXPECT_FALSE(app_->shell().CurrentSession().client);
}

// While the server answers that the list held is current, the views keep
// what they show: rebuilding them for every live message would cost more
// than the fetch.
TEST_F(ShellTest, AnUnchangedListIsNotGivenToTheViewsAgain) {
  api_.SetMonitors({MonitorJson(1, "web", "http"), MonitorJson(2, "edge", "mikrotik")}, R"(W/"1")");
  SignIn();
  ASSERT_EQ(shell_->dashboard->FilteredMonitors().size(), 2u);
  // Emptied behind the shell's back: only a list given again refills it.
  shell_->dashboard->SetMonitors({});
  app_->shell().FetchMonitors(Shell::FetchCause::kLive);
  EXPECT_EQ(api_.LastHeader("GET /api/v1/monitors", "If-None-Match"), R"(W/"1")");
  EXPECT_TRUE(shell_->dashboard->FilteredMonitors().empty());
  EXPECT_EQ(app_->shell().Monitors().size(), 2u);
  EXPECT_EQ(app_->shell().Selected()->id, 1);

  api_.SetMonitors({MonitorJson(1, "web", "http"), MonitorJson(3, "db", "postgres")}, R"(W/"2")");
  app_->shell().FetchMonitors(Shell::FetchCause::kLive);
  EXPECT_EQ(shell_->dashboard->FilteredMonitors().size(), 2u);
  EXPECT_EQ(app_->shell().Monitors()[1].name, "db");

  // A new selection is shown even when the list is unchanged.
  shell_->dashboard_cb.OnSelectMonitor(Monitor(9, "gone", "http"));
  app_->shell().FetchMonitors(Shell::FetchCause::kLive);
  EXPECT_EQ(app_->shell().Selected()->id, 1);
  EXPECT_EQ(shell_->detail->State().monitor->name, "web");
}

// The list's stored state is known at sign-in, before any heartbeat: a
// monitor down before the window started is down at once, one never
// checked is pending and counted nowhere but under All.
TEST_F(ShellTest, TheListSeedsEachMonitorsStateAtSignIn) {
  std::string down = MonitorJson(1, "web", "http"), up = MonitorJson(2, "edge", "mikrotik");
  down.insert(down.size() - 1, R"(,"health":"down","last_check_at":"2026-03-01T10:00:00Z")");
  up.insert(up.size() - 1, R"(,"health":"up","last_check_at":"2026-03-01T10:00:00Z")");
  api_.SetMonitors({down, up, MonitorJson(3, "new", "tcp"), MonitorJson(4, "mail", "smtp")});
  SignIn();
  const views::DashboardCounts c = shell_->dashboard->Counts();
  EXPECT_EQ(c.all, 4);
  EXPECT_EQ(c.down, 1);
  EXPECT_EQ(c.up, 1);
  EXPECT_EQ(Screen().banner().text, "⚠️ Active Outage Alert: 1 monitor(s) currently down!");
  const auto rows = shell_->dashboard->Rows(0, 4, Time::Now());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].status.word, "DOWN");
  EXPECT_EQ(rows[1].status.word, "UP");
  EXPECT_EQ(rows[2].status.pill + " " + rows[2].status.word, "○ PENDING");
  EXPECT_EQ(rows[3].status.word, "NOT CHECKED");
  EXPECT_EQ(shell_->detail->State().status_badge, "■ [DOWN]");  // the first monitor is selected
}

TEST_F(ShellTest, ManualCheckResultReachesTheViewsAndTheDialog) {
  SignIn();
  api_.Set("POST /api/v1/monitors/1/check",
           TestResponse::Json(200, R"({"monitor_id":1,"success":false,"raw_success":false,"duration_ms":150,)"
                                   R"("health":"down","diagnostic":"timeout","checked_at":"0001-01-01T00:00:00Z"})"));
  const int lists = api_.Count("GET /api/v1/monitors");
  const Time before = Time::Now();
  shell_->detail_cb.OnManualCheck(Monitor(1, "web", "http"));
  // A check that came back down is no success, and its 150 ms were a wait
  // for an answer that never came.
  EXPECT_EQ(WaitForInfo("Check Result", views::MessageKind::kWarning),
            "Checked 'web': down - timeout (no response after 150ms)");
  const auto events = shell_->detail->Events(1);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().find("Manual probe executed - Status: down - timeout, no response after 150ms"),
            std::string::npos);
  const auto beats = shell_->dashboard->Heartbeats(1);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].status, "down");  // the health alone
  EXPECT_EQ(beats[0].message, "timeout");
  EXPECT_GE(beats[0].timestamp.Unix(), before.Unix());  // a zero check time is now
  EXPECT_TRUE(shell_->detail->Latencies(1).empty());    // a failed check measured no response time
  EXPECT_TRUE(RunTasksUntil([&] { return api_.Count("GET /api/v1/monitors") > lists; }));
  // A down heartbeat of an enabled monitor raises the banner at the next fetch.
  app_->shell().FetchMonitors();
  EXPECT_EQ(Screen().banner().text, "⚠️ Active Outage Alert: 1 monitor(s) currently down!");

  // The dialog, the event line and the strip's line say the same of each result.
  struct CheckCase {
    std::string json, dialog, event;
    views::MessageKind kind;
  };
  const std::vector<CheckCase> results = {
      {R"("success":true,"duration_ms":12,"health":"up")", "Checked 'web': up (latency: 12ms)",
       "Status: up, Latency: 12ms", views::MessageKind::kDone},
      {R"("success":false,"duration_ms":0,"health":"down",)"
       R"("diagnostic":"dial tcp [ip-redacted]:8000: connect: connection refused")",
       "Checked 'web': down - dial tcp [ip-redacted]:8000: connect: connection refused (no response)",
       "connection refused, no response", views::MessageKind::kWarning},
      {R"("success":false,"duration_ms":3,"health":"pending","diagnostic":"HTTP status 503 not accepted")",
       "Checked 'web': pending - HTTP status 503 not accepted (latency: 3ms)", "not accepted, Latency: 3ms",
       views::MessageKind::kWarning},
  };
  for (const auto& r : results) {
    api_.Set("POST /api/v1/monitors/1/check",
             TestResponse::Json(
                 200, R"({"monitor_id":1,"raw_success":false,)" + r.json + R"(,"checked_at":"2026-03-01T10:00:00Z"})"));
    shell_->detail_cb.OnManualCheck(Monitor(1, "web", "http"));
    EXPECT_EQ(WaitForInfo("Check Result", r.kind), r.dialog);
    EXPECT_NE(shell_->detail->Events(1).front().find(r.event), std::string::npos) << shell_->detail->Events(1).front();
  }

  api_.Set("POST /api/v1/monitors/1/check", TestResponse::Json(500, R"({"error":"scheduler unavailable"})"));
  shell_->detail_cb.OnManualCheck(Monitor(1, "web", "http"));
  EXPECT_EQ(WaitForError().rfind("Manual check failed for 'web': ", 0), 0u);
}

TEST_F(ShellTest, DeleteAsksFirstAndReportsFailures) {
  SignIn();
  const auto web = Monitor(1, "web", "http");
  shell_->detail_cb.OnDelete(web);
  auto confirm = Top<views::MessageDialog>();
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->Title(), "Delete Monitor");
  EXPECT_EQ(confirm->message(), "Are you sure you want to delete 'web'?");
  confirm->Answer(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.Count("DELETE /api/v1/monitors/1"), 0);

  api_.Set("DELETE /api/v1/monitors/1", TestResponse::Json(204, ""));
  const int lists = api_.Count("GET /api/v1/monitors");
  shell_->detail_cb.OnDelete(web);
  Top<views::MessageDialog>()->Answer(true);
  EXPECT_TRUE(RunTasksUntil([&] { return api_.Count("GET /api/v1/monitors") > lists; }));
  EXPECT_EQ(api_.Count("DELETE /api/v1/monitors/1"), 1);
  EXPECT_TRUE(Top<views::MessageDialog>() == nullptr);  // success shows nothing

  api_.Set("DELETE /api/v1/monitors/1", TestResponse::Json(500, R"({"error":"x"})"));
  shell_->detail_cb.OnDelete(web);
  Top<views::MessageDialog>()->Answer(true);
  EXPECT_EQ(WaitForError().rfind("Failed to delete monitor 'web': ", 0), 0u);
}

TEST_F(ShellTest, RebootAndDeviceReads) {
  api_.Set("GET /api/v1/monitors/2/device-info",
           TestResponse::Json(200, R"({"monitor_id":2,"device_type":"mikrotik","model":"RB5009",)"
                                   R"("firmware_version":"7.14","last_polled_at":"2026-01-01T00:00:00Z"})"));
  SignIn();
  const auto edge = Monitor(2, "edge", "mikrotik");
  shell_->dashboard_cb.OnSelectMonitor(edge);
  EXPECT_TRUE(RunTasksUntil([&] {
    const auto d = shell_->detail->State().device.model;
    return (d.content + d.subtitle + d.title).find("RB5009") != std::string::npos;
  }));
  EXPECT_EQ(api_.Count("GET /api/v1/monitors/2/device-info"), 1);

  // Fetches not asked for by the user read the device at most every 30 s;
  // a refresh reads it at once.
  app_->shell().FetchMonitors(Shell::FetchCause::kLive);
  app_->shell().FetchMonitors(Shell::FetchCause::kFollowUp);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.Count("GET /api/v1/monitors/2/device-info"), 1);
  app_->shell().FetchMonitors(Shell::FetchCause::kUser);
  EXPECT_TRUE(RunTasksUntil([&] { return api_.Count("GET /api/v1/monitors/2/device-info") == 2; }));

  // Another letter case is no device type.
  shell_->dashboard_cb.OnSelectMonitor(Monitor(5, "odd", "MIKROTIK"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.Count("GET /api/v1/monitors/5/device-info"), 0);

  api_.Set("POST /api/v1/monitors/2/actions/reboot",
           TestResponse::Json(200, R"({"success":true,"action":"reboot","message":"rebooting",)"
                                   R"("executed_at":"2026-01-01T00:00:00Z"})"));
  shell_->detail_cb.OnDeviceReboot(edge, "maintenance");
  EXPECT_EQ(WaitForInfo("Device Reboot Initiated"), "Reboot command sent to 'edge': rebooting");
  EXPECT_NE(api_.LastBody("POST /api/v1/monitors/2/actions/reboot").find("\"reason\":\"maintenance\""),
            std::string::npos);
  ASSERT_FALSE(shell_->detail->Events(2).empty());
  EXPECT_NE(shell_->detail->Events(2).front().find("⚠️ Device reboot initiated - rebooting"), std::string::npos);
}

TEST_F(ShellTest, CloneOpensANewMonitorAndSavesWithCreate) {
  SignIn();
  api_.Set("POST /api/v1/monitors", TestResponse::Json(201, MonitorJson(9, "web (Copy)", "http")));
  shell_->detail_cb.OnClone(Monitor(1, "web", "http"));
  auto form = Top<views::MonitorFormDialog>();
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(form->model().ReadOnly());
  EXPECT_EQ(form->model().inputs().name, "web (Copy)");
  const int lists = api_.Count("GET /api/v1/monitors");
  ASSERT_TRUE(form->PressSave()) << form->model().ErrorLine();
  EXPECT_TRUE(RunTasksUntil([&] { return api_.Count("GET /api/v1/monitors") > lists; }));
  EXPECT_EQ(api_.Count("POST /api/v1/monitors"), 1);
  EXPECT_NE(api_.LastBody("POST /api/v1/monitors").find("web (Copy)"), std::string::npos);

  // Editing shows the stored monitor for review only.
  shell_->detail_cb.OnEdit(Monitor(1, "web", "http"));
  ASSERT_NE(Top<views::MonitorFormDialog>(), nullptr);
  EXPECT_TRUE(Top<views::MonitorFormDialog>()->model().ReadOnly());
}

TEST_F(ShellTest, ActionsWithoutARequestSayOnlyWhatIsTrue) {
  // Each says that nothing was done, under a warning sign rather than the
  // check mark of a success.
  constexpr views::MessageKind kNothing = views::MessageKind::kWarning;
  SignIn();
  const int requests = api_.Writes();
  shell_->detail_cb.OnAckIncident(Monitor(1, "web", "http"));
  EXPECT_EQ(WaitForInfo("Acknowledge Incident", kNothing), AckUnavailableText(Monitor(1, "web", "http")));
  EXPECT_EQ(AckUnavailableText(Monitor(1, "web", "http")).rfind("Nothing was acknowledged", 0), 0u);
  // Pause and Resume: the server has no route to change a monitor.
  shell_->detail_cb.OnTogglePause(Monitor(1, "web", "http"));
  EXPECT_NE(WaitForInfo("Pause", kNothing).find("'web' was not paused"), std::string::npos);
  types::MonitorDTO paused = Monitor(1, "web", "http");
  paused.enabled = false;
  shell_->detail_cb.OnTogglePause(paused);
  EXPECT_NE(WaitForInfo("Resume", kNothing).find("'web' was not resumed"), std::string::npos);
  // Nothing the server cannot keep is shown as kept: a provider and a
  // maintenance window pass the dialogs' checks, then are said not saved.
  shell_->notifications_cb.OnAddProvider();
  auto provider = Top<views::AddNotificationProviderDialog>();
  ASSERT_NE(provider, nullptr);
  provider->input().name = "Ops hook";
  provider->input().target = "https://hooks.example.com/x";
  ASSERT_TRUE(provider->Save()) << provider->error();
  EXPECT_EQ(WaitForInfo("Add Provider", kNothing),
            "This server offers no notification providers, so 'Ops hook' (webhook) was not saved and no alert will "
            "be sent through it.");
  const int lists = api_.Count("GET /api/v1/monitors");
  shell_->maintenance_cb.OnAddWindow();
  auto maintenance = Top<views::MaintenanceSchedulingDialog>();
  ASSERT_NE(maintenance, nullptr);
  maintenance->input().title = "Web restart";
  ASSERT_TRUE(maintenance->Schedule()) << maintenance->error();
  EXPECT_EQ(WaitForInfo("Schedule Maintenance", kNothing),
            "This server offers no maintenance windows, so 'Web restart' was not saved or scheduled.");
  // Acknowledge All on the sample list makes no request and says so.
  shell_->incidents_cb.OnAcknowledgeAll();
  EXPECT_NE(WaitForInfo("Acknowledge All Outages", kNothing).find("no request was sent"), std::string::npos);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.Writes(), requests);
  EXPECT_EQ(api_.Count("GET /api/v1/monitors"), lists);  // nothing changed, nothing to fetch
  shell_->settings_cb.OnChangePassword("old", "new-password-123");
  EXPECT_NE(WaitForInfo("Change Password", kNothing).find("administrator"), std::string::npos);
  shell_->settings_cb.OnEnrollTOTP();
  EXPECT_NE(WaitForInfo("2FA Setup", kNothing).find("administrator"), std::string::npos);
  // The audit tab holds samples: its check must not vouch for the real chain.
  shell_->audit_cb.OnVerifyChain();
  const std::string verify = WaitForInfo("Audit Verification", kNothing);
  EXPECT_EQ(verify.find("Intact"), std::string::npos);
  // Named as the server's first-run hint names its commands: run with the
  // server's settings, which a checkout's scripts/run supplies.
  EXPECT_NE(
      verify.find("with the server's settings: \"ostrel-server audit verify\" (\"scripts/run audit verify\" for a "
                  "server run from a checkout)"),
      std::string::npos)
      << verify;
  shell_->settings_cb.OnOpenDownloads();
  EXPECT_EQ(Opened(), std::vector<std::string>{api_.Url() + "/downloads.html"});

  // Theme, density and zone are saved at once.
  shell_->settings_cb.OnThemeChange(false);
  shell_->settings_cb.OnDensityChange(true);
  shell_->settings_cb.OnTimezoneChange("Europe/Berlin");
  const prefs::ClientSettings s = prefs::LoadSettings(app_->store());
  EXPECT_FALSE(s.theme_dark);
  EXPECT_TRUE(s.compact_density);
  EXPECT_EQ(s.time_zone, "Europe/Berlin");
}

TEST_F(ShellTest, UserCallbacksReturnTheOutcomeAndReload) {
  SignIn();
  ASSERT_TRUE(RunTasksUntil([&] { return api_.Count("GET /api/v1/users") == 1; }));
  api_.Set("POST /api/v1/users", TestResponse::Json(201, R"({"id":2,"username":"bob","role":"user"})"));
  types::CreateUserRequest req{"bob", "Bob", "password-123456", "user", true};
  EXPECT_FALSE(shell_->users_cb.OnCreateUser(req));
  EXPECT_TRUE(RunTasksUntil([&] { return api_.Count("GET /api/v1/users") == 2; }));

  api_.Set("PATCH /api/v1/users/2", TestResponse::Json(409, R"({"error":"last administrator"})"));
  Error err = shell_->users_cb.OnUpdateUser(2, "Bob", "user", true, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(api_.LastBody("PATCH /api/v1/users/2"),
            R"({"display_name":"Bob","role":"user","disabled":true,"totp_required":false})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.Count("GET /api/v1/users"), 2);  // no reload after a failure
}

TEST_F(ShellTest, LiveMessagesReachTheViewsAndBurstsAreCoalesced) {
  SignIn();
  EXPECT_EQ(Screen().connection().text, kConnectingText);
  api_.Queue({R"({"type":"heartbeat","monitor_id":1,"status":"up","latency_ms":12,"msg":"OK",)"
              R"("timestamp":"2026-03-01T10:00:00Z"})"});
  ASSERT_TRUE(RunTasksUntil([&] { return shell_->dashboard->Heartbeats(1).size() == 1; }));
  EXPECT_EQ(Screen().connection().text, kConnectedText);
  EXPECT_EQ(Screen().connection().importance, ui::Importance::kSuccess);
  ASSERT_FALSE(shell_->detail->Events(1).empty());
  EXPECT_NE(shell_->detail->Events(1).front().find("Heartbeat received - Status: up, Latency: 12ms"),
            std::string::npos);
  EXPECT_EQ(shell_->detail->Heartbeats(1).size(), 1u);

  // Telemetry in a heartbeat is shown only for the selected monitor.
  const std::string device =
      R"(,"status":"up","latency_ms":3,"details":{"device_type":"mikrotik","model":"CCR2004","cpu_load_percent":5}})";
  api_.Queue({R"({"type":"heartbeat","monitor_id":2)" + device});
  ASSERT_TRUE(RunTasksUntil([&] { return shell_->dashboard->Heartbeats(2).size() == 1; }));
  auto model_text = [&] {
    const auto d = shell_->detail->State().device.model;
    return d.content + d.subtitle + d.title;
  };
  EXPECT_EQ(model_text().find("CCR2004"), std::string::npos);
  ASSERT_TRUE(RunTasksUntil([&] { return app_->tasks().Running() <= 1; }));  // the fetch it caused has ended
  shell_->dashboard_cb.OnSelectMonitor(Monitor(2, "edge", "mikrotik"));
  api_.Queue({R"({"type":"heartbeat","monitor_id":2)" + device});
  EXPECT_TRUE(RunTasksUntil([&] { return model_text().find("CCR2004") != std::string::npos; }));

  // A burst while list requests are slow: one fetch runs, one waits.
  ASSERT_TRUE(RunTasksUntil([&] { return app_->tasks().Running() <= 1; }));  // only the stream
  api_.SetListDelay(300ms);
  const int lists = api_.Count("GET /api/v1/monitors");
  std::vector<std::string> burst = {"not json", R"({"type":"transition","monitor_id":1})"};
  for (int i = 0; i < 48; ++i) {
    burst.push_back(R"({"type":"heartbeat","monitor_id":1,"status":"down","latency_ms":1,"timestamp":"bad"})");
  }
  api_.Queue(burst);
  ASSERT_TRUE(RunTasksUntil([&] { return shell_->dashboard->Heartbeats(1).size() == 49; }));
  ASSERT_TRUE(RunTasksUntil([&] { return app_->tasks().Running() <= 1; }));
  const int burst_lists = api_.Count("GET /api/v1/monitors") - lists;
  EXPECT_GE(burst_lists, 1);
  EXPECT_LE(burst_lists, 3);
}

TEST_F(ShellTest, StreamRetriesWhileRefusedAndSignOutEndsIt) {
  api_.RefuseStreams(true);
  SignIn();
  ASSERT_TRUE(RunTasksUntil([&] { return api_.StreamConnections() >= 3; }));
  EXPECT_EQ(Screen().connection().text, kReconnectingText);
  EXPECT_EQ(Screen().connection().importance, ui::Importance::kWarning);
  // Without the stream the rows show their last known state, marked so.
  EXPECT_FALSE(shell_->dashboard->Live());

  api_.RefuseStreams(false);
  ASSERT_TRUE(RunTasksUntil([&] { return api_.StreamsSignedIn() == 1; }));
  // The first message proves the stream open.
  api_.Queue({R"({"type":"transition","monitor_id":1})"});
  EXPECT_TRUE(RunTasksUntil([&] { return shell_->dashboard->Live(); }));
  ASSERT_TRUE(RunTasksUntil([&] { return app_->tasks().Running() == 1; }));  // the stream alone
  app_->shell().SignOut();
  EXPECT_TRUE(RunTasksUntil([&] { return app_->tasks().Running() == 0; }));
  const int connections = api_.StreamConnections();
  std::this_thread::sleep_for(150ms);  // several retry delays
  EXPECT_EQ(api_.StreamConnections(), connections);

  // After Sign Out the views' actions send nothing.
  shell_->detail_cb.OnManualCheck(Monitor(1, "web", "http"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(api_.Count("POST /api/v1/monitors/1/check"), 0);

  // A second sign-in builds new views and runs exactly one stream.
  auto old_shell = shell_;
  SignIn();
  EXPECT_NE(shell_, old_shell);
  EXPECT_TRUE(RunTasksUntil([&] { return api_.StreamsSignedIn() == 2; }));  // the first one's server side never reads
  EXPECT_TRUE(RunTasksUntil([&] { return app_->tasks().Running() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(app_->tasks().Running(), 1u);
  EXPECT_EQ(api_.StreamsSignedIn(), 2);
}

TEST_F(ShellTest, UpdatePromptOpensOnlyWebAddresses) {
  const std::string manifest = R"({"version":"99.0.0","release_date":"2030-01-01","release_notes":"Faster.",)";
  api_.Set("GET /downloads/version.json",
           TestResponse::Json(200, manifest + R"j("downloads_url":"javascript:alert(1)"})j"));
  SignIn();  // the silent check finds the update and prompts
  std::shared_ptr<UpdatePromptDialog> prompt;
  ASSERT_TRUE(RunTasksUntil([&] { return (prompt = Top<UpdatePromptDialog>()) != nullptr; }));
  EXPECT_NE(prompt->text().find("Latest Version: v99.0.0\nRelease Date: 2030-01-01\n\nRelease Notes:\nFaster."),
            std::string::npos);
  prompt->Answer(true);
  EXPECT_TRUE(Opened().empty());

  api_.Set("GET /downloads/version.json",
           TestResponse::Json(200, manifest + R"("downloads_url":"https://example.test/get"})"));
  shell_->settings_cb.OnCheckUpdate();
  ASSERT_TRUE(RunTasksUntil([&] { return (prompt = Top<UpdatePromptDialog>()) != nullptr; }));
  prompt->Answer(true);
  EXPECT_EQ(Opened(), std::vector<std::string>{"https://example.test/get"});

  api_.Set("GET /downloads/version.json", TestResponse::Json(200, R"({"version":"0.0.1"})"));
  shell_->settings_cb.OnCheckUpdate();
  EXPECT_NE(WaitForInfo("Up to Date").find("You are using the latest version of Ostrel (v"), std::string::npos);
  api_.Set("GET /downloads/version.json", TestResponse::Json(500, "{}"));
  shell_->settings_cb.OnCheckUpdate();
  EXPECT_EQ(WaitForError().rfind("Failed to check for updates: ", 0), 0u);
}

TEST_F(ShellTest, SilentUpdateCheckShowsNothingWhenCurrentOrFailing) {
  api_.Set("GET /downloads/version.json", TestResponse::Json(500, "{}"));
  SignIn();
  ASSERT_TRUE(RunTasksUntil([&] { return api_.Count("GET /downloads/version.json") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app_->window()->dialogs().Empty());
}

}  // namespace
}  // namespace ostrel::gui
