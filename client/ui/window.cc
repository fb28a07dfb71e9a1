#include "client/ui/window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <vector>

#include "client/ui/fonts.h"
#include "client/ui/frame_pacer.h"
#include "client/ui/ui_queue.h"

namespace ostrel::ui {
namespace {

constexpr float kFontSize = 15.0f;
// Frames drawn after a screenshot request before the one captured.
constexpr int kShotSettleFrames = 3;

bool g_animating = false;                       // UI thread only
std::atomic<bool> g_woken{false};               // set by the loop's waker, from any thread
volatile sig_atomic_t g_screenshot_wanted = 0;  // set by SIGUSR1
// The screenshot hook's signal cannot wake the loop (posting an event is
// not safe in a signal handler), so while the hook is armed the loop looks
// for it this often.
constexpr double kShotPollWait = 0.1;

void OnScreenshotSignal(int) { g_screenshot_wanted = 1; }

class GlfwClipboard : public Clipboard {
 public:
  explicit GlfwClipboard(GLFWwindow* w) : w_(w) {}
  void SetText(const std::string& text) override { glfwSetClipboardString(w_, text.c_str()); }
  std::string GetText() override {
    const char* t = glfwGetClipboardString(w_);
    return t ? t : "";
  }

 private:
  GLFWwindow* w_;
};

// The window system's last complaint, kept for the error that start-up
// returns: the client prints only its final error.
std::string g_glfw_error;  // UI thread only

void OnGlfwError(int /*code*/, const char* text) { g_glfw_error = text != nullptr ? text : ""; }

// The blink clock of the text cursor ImGui shows, when an entry has the
// keyboard focus (1.86 keeps it in its internal state only).
std::optional<float> CursorBlinkClock() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (!g.IO.ConfigInputTextCursorBlink || g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId) return std::nullopt;
  return g.InputTextState.CursorAnim;
}

Error OpenError(std::string_view fallback) {
  return Error::New("opening the window: " + (g_glfw_error.empty() ? std::string(fallback) : g_glfw_error));
}

}  // namespace

void KeepAnimating() { g_animating = true; }

Result<std::unique_ptr<Window>> Window::Create(const std::string& title, int width, int height) {
  // Armed before the window exists: a test that sees the window may ask for
  // a screenshot at once, and SIGUSR1 would otherwise end the process.
  std::string screenshot_path;
  if (const char* shot = std::getenv("OSTREL_TEST_SCREENSHOT"); shot != nullptr && shot[0] != '\0') {
    screenshot_path = shot;
    struct sigaction sa {};
    sa.sa_handler = OnScreenshotSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
  }
  glfwSetErrorCallback(OnGlfwError);
  if (!glfwInit()) return OpenError("no display could be opened");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  GLFWwindow* win = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (win == nullptr) {
    Error err = OpenError("no OpenGL 2.1 context");
    glfwTerminate();
    return err;
  }
  glfwMakeContextCurrent(win);
  glfwSwapInterval(1);

  std::unique_ptr<Window> w(new Window());
  w->win_ = win;
  w->screenshot_path_ = screenshot_path;
  w->clipboard_ = std::make_unique<GlfwClipboard>(win);
  w->dialogs_.SetClipboard(w->clipboard_.get());

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // geometry lives in the preference store
  LoadFonts(kFontSize);
  // Installed before the back end, which then calls it ahead of its own.
  glfwSetWindowUserPointer(win, w.get());
  glfwSetKeyCallback(win, &Window::OnKey);
  glfwSetMouseButtonCallback(win, &Window::OnMouseButton);
  glfwSetCursorPosCallback(win, &Window::OnCursorPos);
  // Every other event that changes what the window shows or how, so that
  // the loop draws at once; the back end chains the ones it also uses.
  glfwSetScrollCallback(win, [](GLFWwindow* g, double, double) { NoteInput(g); });
  glfwSetCharCallback(win, [](GLFWwindow* g, unsigned int) { NoteInput(g); });
  glfwSetCursorEnterCallback(win, [](GLFWwindow* g, int) { NoteInput(g); });
  glfwSetWindowFocusCallback(win, [](GLFWwindow* g, int) { NoteInput(g); });
  glfwSetWindowSizeCallback(win, [](GLFWwindow* g, int, int) { NoteInput(g); });
  glfwSetFramebufferSizeCallback(win, [](GLFWwindow* g, int, int) { NoteInput(g); });
  glfwSetWindowRefreshCallback(win, [](GLFWwindow* g) { NoteInput(g); });
  glfwSetWindowIconifyCallback(win, [](GLFWwindow* g, int) { NoteInput(g); });
  ImGui_ImplGlfw_InitForOpenGL(win, true);
  ImGui_ImplOpenGL2_Init();
  ForcedVariantTheme(kVariantDark).Apply();

  return w;
}

std::unique_ptr<Window> Window::Headless() { return std::unique_ptr<Window>(new Window()); }

Window::~Window() {
  if (win_ == nullptr) return;
  InstallWaker({});
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(win_);
  glfwTerminate();
}

void Window::SetContent(std::shared_ptr<Screen> screen) {
  {
    std::lock_guard lock(mu_);
    content_ = std::move(screen);
  }
  Wake();
}

std::shared_ptr<Screen> Window::Content() const {
  std::lock_guard lock(mu_);
  return content_;
}

void Window::SetTheme(ForcedVariantTheme theme) {
  {
    std::lock_guard lock(mu_);
    pending_theme_ = theme;
  }
  Wake();
}

void Window::RequestClose() {
  close_requested_.store(true);
  Wake();
}

void Window::Show() {
  if (win_ != nullptr) glfwShowWindow(win_);
}

void Window::ApplyPendingTheme() {
  std::optional<ForcedVariantTheme> theme;
  {
    std::lock_guard lock(mu_);
    theme.swap(pending_theme_);
  }
  if (theme) theme->Apply();
}

void Window::DrawFrame() {
  ApplyPendingTheme();
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##content", nullptr, flags);
  const bool modal = !dialogs_.Empty();
  ImGui::BeginDisabled(modal);
  if (auto screen = Content()) screen->Draw();
  ImGui::EndDisabled();
  if (modal) {  // dim what lies beneath the dialogs
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, IM_COL32(0, 0, 0, 110));
  }
  ImGui::End();
  dialogs_.Draw();
}

void Window::NoteInput(GLFWwindow* w) {
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(w));
  if (self != nullptr) self->input_seen_ = true;
}

void Window::OnKey(GLFWwindow* w, int key, int /*scancode*/, int action, int /*mods*/) {
  NoteInput(w);
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(w));
  if (self != nullptr && action == GLFW_PRESS && key >= 0) self->pressed_keys_.push_back(key);
}

void Window::OnMouseButton(GLFWwindow* w, int button, int action, int /*mods*/) {
  NoteInput(w);
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(w));
  if (self == nullptr || button < 0 || button >= static_cast<int>(std::size(self->mouse_down_))) return;
  double x = 0, y = 0;
  if (self->pointer_) {
    std::tie(x, y) = *self->pointer_;
  } else {
    glfwGetCursorPos(w, &x, &y);
  }
  self->mouse_changes_.push_back({button, action == GLFW_PRESS, x, y});
}

void Window::OnCursorPos(GLFWwindow* w, double x, double y) {
  NoteInput(w);
  auto* self = static_cast<Window*>(glfwGetWindowUserPointer(w));
  if (self != nullptr) self->pointer_ = {x, y};
}

void Window::FeedMouse() {
  ImGuiIO& io = ImGui::GetIO();
  for (size_t b = 0; b < std::size(mouse_down_); ++b) io.MouseDown[b] = mouse_down_[b];
  if (!mouse_changes_.empty()) {
    const MouseChange& c = mouse_changes_.front();
    const ImVec2 at(static_cast<float>(c.x), static_cast<float>(c.y));
    io.MousePos = at;
    // ImGui decides hovering from the frame before, so a pointer that moved
    // gets a frame of its own before the button changes there.
    if (at.x == fed_pointer_.first && at.y == fed_pointer_.second) {
      mouse_down_[c.button] = c.down;
      io.MouseDown[c.button] = c.down;
      mouse_changes_.pop_front();
    }
    if (!mouse_changes_.empty()) KeepAnimating();
  }
  fed_pointer_ = {io.MousePos.x, io.MousePos.y};
}

void Window::Run() {
  if (win_ == nullptr) return;
  // The flag is raised before the event is posted: the loop, woken by the
  // event, always finds it (a wake during a frame is seen after that frame).
  // While it stays raised (a wake the pacer holds back) no further event is
  // posted: fifty live messages a second need not wake the loop fifty times.
  InstallWaker([] {
    if (!g_woken.exchange(true)) glfwPostEmptyEvent();
  });
  FramePacer pacer;
  double wait = FramePacer::kFrameWait;
  input_seen_ = true;  // a window just shown settles as after input
  for (;;) {
    if (wait > 0) {
      glfwWaitEventsTimeout(wait);
    } else {
      glfwPollEvents();
    }
    if (glfwWindowShouldClose(win_) || close_requested_.load()) {
      if (on_close_) on_close_();
      break;
    }
    const bool shot_wanted = !screenshot_path_.empty() && g_screenshot_wanted != 0;
    const bool woken = g_woken.load();
    const double woke_at = glfwGetTime();
    wait = pacer.UntilDraw(input_seen_ || shot_wanted, woken, woke_at);
    if (wait > 0) {
      if (!screenshot_path_.empty()) wait = std::min(wait, kShotPollWait);
      continue;
    }
    g_animating = false;
    FramePacer::Frame why{.input = input_seen_, .woken = woken && pacer.WakeDue(woke_at)};
    if (why.woken) g_woken.store(false);  // before drawing: a wake during the frame posts again
    input_seen_ = false;
    RunPostedTasks();
    ImGuiIO& io = ImGui::GetIO();
    for (int key : held_for_frame_) {
      // A new press since then leaves the back end's state in charge.
      if (std::find(pressed_keys_.begin(), pressed_keys_.end(), key) == pressed_keys_.end()) io.KeysDown[key] = false;
    }
    held_for_frame_.clear();
    for (int key : pressed_keys_) {
      if (key < IM_ARRAYSIZE(io.KeysDown) && !io.KeysDown[key]) {  // already released
        io.KeysDown[key] = true;
        held_for_frame_.push_back(key);
      }
    }
    pressed_keys_.clear();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    FeedMouse();
    ImGui::NewFrame();
    DrawFrame();
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(win_, &fw, &fh);
    glViewport(0, 0, fw, fh);
    const ImVec4 bg = ThemeColor(ColorName::kBackground);
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    MaybeScreenshot();
    glfwSwapBuffers(win_);
    why.animating = g_animating;
    why.cursor_anim = CursorBlinkClock();
    const double drawn_at = glfwGetTime();
    wait = pacer.NextWait(why, drawn_at);
    // A wake this frame came too early to answer posts nothing more: the
    // loop must come back for it by itself.
    if (g_woken.load()) wait = pacer.UntilDraw(false, true, drawn_at);
    if (!screenshot_path_.empty()) wait = std::min(wait, kShotPollWait);
  }
  glfwHideWindow(win_);
  InstallWaker({});
  // Work posted while closing still runs: a task's last change may own data.
  RunPostedTasks();
}

void Window::MaybeScreenshot() {
  if (screenshot_path_.empty() || g_screenshot_wanted == 0) return;
  // What the input before the request changed shows only a frame or two
  // later (a chosen tab, an intent run after its frame), so the shot is
  // taken from a later frame and the loop keeps drawing until then.
  if (shot_countdown_ < 0) shot_countdown_ = kShotSettleFrames;
  if (shot_countdown_ > 0) {
    --shot_countdown_;
    KeepAnimating();
    return;
  }
  shot_countdown_ = -1;
  WriteScreenshot();
  // Cleared only once the file is in place: a driver that repeats its
  // request until the file appears must not leave one pending, which would
  // capture a later frame under the name it waits on next.
  g_screenshot_wanted = 0;
}

void Window::WriteScreenshot() {
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(win_, &fw, &fh);
  if (fw <= 0 || fh <= 0) return;
  std::vector<unsigned char> px(static_cast<size_t>(fw) * static_cast<size_t>(fh) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  // GL rows run bottom-up; PNG rows top-down.
  stbi_flip_vertically_on_write(1);
  const std::string tmp = screenshot_path_ + ".tmp";
  if (stbi_write_png(tmp.c_str(), fw, fh, 4, px.data(), fw * 4) != 0) {
    std::rename(tmp.c_str(), screenshot_path_.c_str());
  }
}

void Window::SetResizable(bool on) {
  if (win_ != nullptr) glfwSetWindowAttrib(win_, GLFW_RESIZABLE, on ? GLFW_TRUE : GLFW_FALSE);
}

void Window::Resize(float width, float height) {
  if (win_ != nullptr) glfwSetWindowSize(win_, static_cast<int>(width), static_cast<int>(height));
}

void Window::CenterOnScreen() {
  if (win_ == nullptr) return;
  GLFWmonitor* mon = glfwGetPrimaryMonitor();
  if (mon == nullptr) return;
  int mx = 0, my = 0, mw = 0, mh = 0, w = 0, h = 0;
  glfwGetMonitorWorkarea(mon, &mx, &my, &mw, &mh);
  glfwGetWindowSize(win_, &w, &h);
  glfwSetWindowPos(win_, mx + (mw - w) / 2, my + (mh - h) / 2);
}

std::pair<float, float> Window::CanvasSize() const {
  if (win_ == nullptr) return {0, 0};
  int w = 0, h = 0;
  glfwGetWindowSize(win_, &w, &h);
  return {static_cast<float>(w), static_cast<float>(h)};
}

}  // namespace ostrel::ui
