// dashboard_bench: the dashboard with 1,000 monitors and 100 heartbeats each,
// the detail view of one of them beside it, drawn frame after frame.
//
//   xvfb-run -s "-screen 0 1400x900x24" dashboard_bench [frames=600]
//
// With a display it opens the client's real window (OpenGL 2.1; under Xvfb
// the software renderer) and times whole frames: events, ImGui drawing,
// rendering and the buffer swap, with glFinish so the GPU work is counted.
// Without one it falls back to a headless ImGui context and times the
// drawing only. Two runs: "idle" (nothing changes) and "live" (another
// thread delivers 1,000 heartbeats a second, as the event stream would, to
// both views). Prints frame time p50/p99/max, the resident memory the data
// added, and the peak resident memory.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ui/headless.h"
#include "client/ui/window.h"
#include "client/views/dashboard_view.h"
#include "client/views/monitor_detail_view.h"
#include "client/widgets/heartbeat_strip.h"
#include "client/widgets/latency_chart.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr int kMonitors = 1000;
constexpr int kBeatsEach = 100;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

class BenchScreen : public ui::Screen {
 public:
  explicit BenchScreen(std::shared_ptr<views::DashboardView> d) : dashboard_(std::move(d)) {}
  void Draw() override { dashboard_->Draw(); }

 private:
  std::shared_ptr<views::DashboardView> dashboard_;
};

struct Views {
  std::shared_ptr<views::DashboardView> dashboard;
  std::shared_ptr<views::MonitorDetailView> detail;
};

widgets::HeartbeatData Beat(Time at, int i) {
  const char* status = i % 17 == 0 ? "down" : (i % 29 == 0 ? "pending" : "up");
  return {.timestamp = at, .latency_ms = 20 + (i * 37) % 180, .status = status, .message = "ok"};
}

Views Build(ui::Window* window) {
  Views v;
  v.detail = views::NewMonitorDetailView("admin", {});
  v.detail->SetHeartbeatWidget(std::make_shared<widgets::HeartbeatStripWidget>(50));
  v.detail->SetLatencyChartWidget(std::make_shared<widgets::LatencyChartWidget>());
  v.detail->SetWindow(window);
  v.dashboard = views::NewDashboardView("admin", {});
  v.dashboard->SetDetail(v.detail);
  std::vector<types::MonitorDTO> monitors;
  for (int i = 1; i <= kMonitors; ++i) {
    types::MonitorDTO m;
    m.id = i;
    m.name = "service-" + std::to_string(i) + ".internal.example";
    m.type = i % 3 == 0 ? "tcp" : "http";
    m.config = R"({"url":"https://service.internal.example/health","headers":{"Authorization":"x"}})";
    m.enabled = i % 50 != 0;
    m.interval_s = 60;
    m.timeout_s = 10;
    monitors.push_back(std::move(m));
  }
  v.dashboard->SetMonitors(monitors);
  const Time now = Time::Now();
  for (int i = 1; i <= kMonitors; ++i) {
    for (int k = 0; k < kBeatsEach; ++k) {
      const Time at = now.AddSeconds(-60 * (kBeatsEach - k));
      v.dashboard->AddMonitorHeartbeat(i, Beat(at, i + k));
    }
  }
  v.detail->SetMonitor(monitors[0]);
  for (int k = 0; k < kBeatsEach; ++k) {
    const Time at = now.AddSeconds(-60 * (kBeatsEach - k));
    v.detail->AddMonitorHeartbeat(1, Beat(at, k));
    v.detail->AddMonitorEvent(1, "Heartbeat received - Status: up, Latency: 42ms");
  }
  return v;
}

struct Summary {
  double p50_ms, p99_ms, max_ms;
};

Summary Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.99), ms.back()};
}

// Heartbeats to both views at rate per second until stop.
std::thread Feeder(const Views& v, int per_second, std::atomic<bool>& stop) {
  return std::thread([v, per_second, &stop] {
    int i = 0;
    const auto step = std::chrono::microseconds(1'000'000 / per_second);
    auto next = Clock::now();
    while (!stop.load()) {
      const int64_t id = 1 + i % kMonitors;
      const widgets::HeartbeatData hb = Beat(Time::Now(), i);
      v.dashboard->AddMonitorHeartbeat(id, hb);
      v.detail->AddMonitorHeartbeat(id, hb);
      v.detail->AddMonitorEvent(id, "Heartbeat received - Status: up, Latency: 42ms");
      ++i;
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
}

// frame() returns the milliseconds of its ImGui part (events and drawing up
// to ImGui::Render); the rest of the frame is rendering and the swap.
template <typename FrameFn>
Summary Run(const char* name, const Views& v, int frames, bool live, FrameFn frame) {
  std::atomic<bool> stop{false};
  std::thread feeder;
  if (live) feeder = Feeder(v, 1000, stop);
  for (int i = 0; i < 30; ++i) frame();  // warm-up: fonts, textures, clipper
  std::vector<double> ms, draw_ms;
  ms.reserve(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto t0 = Clock::now();
    draw_ms.push_back(frame());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  stop = true;
  if (feeder.joinable()) feeder.join();
  Summary s = Summarise(std::move(ms));
  Summary d = Summarise(std::move(draw_ms));
  std::printf("%-5s frames=%d  frame p50=%.2f ms p99=%.2f ms max=%.2f ms | imgui part p50=%.2f ms p99=%.2f ms\n", name,
              frames, s.p50_ms, s.p99_ms, s.max_ms, d.p50_ms, d.p99_ms);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  auto window = ui::Window::Create("dashboard_bench", 1400, 900);
  if (window.ok()) {
    std::unique_ptr<ui::Window> win = std::move(*window);
    win->Show();
    GLFWwindow* gw = glfwGetCurrentContext();
    glfwSwapInterval(0);  // time the work, not the display's refresh
    const long rss0 = RssKiB();
    Views v = Build(win.get());
    const long rss1 = RssKiB();
    win->SetContent(std::make_shared<BenchScreen>(v.dashboard));
    auto frame = [&] {
      const auto t0 = Clock::now();
      glfwPollEvents();
      ImGui_ImplOpenGL2_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      win->DrawFrame();
      ImGui::Render();
      const double draw_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      int fw = 0, fh = 0;
      glfwGetFramebufferSize(gw, &fw, &fh);
      glViewport(0, 0, fw, fh);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
      glFinish();
      glfwSwapBuffers(gw);
      return draw_ms;
    };
    std::printf("window 1400x900 (%s), %d monitors x %d heartbeats\n",
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)), kMonitors, kBeatsEach);
    Run("idle", v, frames, false, frame);
    Run("live", v, frames, true, frame);
    std::printf("data RSS +%.1f MiB, peak RSS %.1f MiB\n", static_cast<double>(rss1 - rss0) / 1024,
                static_cast<double>(PeakRssKiB()) / 1024);
    return 0;
  }
  std::printf("no display (%s): headless ImGui, drawing only\n", window.error().Text().c_str());
  ui::HeadlessContext ctx(1400, 900);
  const long rss0 = RssKiB();
  Views v = Build(nullptr);
  const long rss1 = RssKiB();
  auto frame = [&] {
    const auto t0 = Clock::now();
    ctx.Frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1400, 900));
      ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
      v.dashboard->Draw();
      ImGui::End();
    });
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  Run("idle", v, frames, false, frame);
  Run("live", v, frames, true, frame);
  std::printf("data RSS +%.1f MiB, peak RSS %.1f MiB\n", static_cast<double>(rss1 - rss0) / 1024,
              static_cast<double>(PeakRssKiB()) / 1024);
  return 0;
}
