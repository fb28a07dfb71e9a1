// The client's one main window and its frame loop.
//
// The loop runs on the main thread: it drains PostToUi work, draws the
// current screen full-window and the dialog stack above it, and sleeps in
// GLFW until input, a Wake(), an animation's next frame or a second has
// passed (see FramePacer). Screens are swapped whole
// (loading, sign-in, main) from any thread; each screen's Draw reads its
// model's state under the model's lock and records clicks, which it acts on
// after drawing with no lock held.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/internal/prefs/prefs.h"
#include "client/ui/clipboard.h"
#include "client/ui/dialogs.h"
#include "client/ui/theme.h"
#include "core/pkg/runtime/error.h"

struct GLFWwindow;

namespace ostrel::ui {

class Screen {
 public:
  virtual ~Screen() = default;
  // UI thread, inside the full-window content area.
  virtual void Draw() = 0;
};

// UI thread, while drawing: asks for the next frame soon (an animation is
// running); without it an unchanged window draws again only after a second.
void KeepAnimating();

class Window : public prefs::Window {
 public:
  // UI thread: opens a hidden window with an OpenGL 2.1 context and ImGui.
  static Result<std::unique_ptr<Window>> Create(const std::string& title, int width, int height);
  // A window without a display, for tests: content and dialogs are kept and
  // DrawFrame draws them into the current ImGui context; no clipboard.
  static std::unique_ptr<Window> Headless();
  ~Window() override;

  // Any thread.
  void SetContent(std::shared_ptr<Screen> screen);
  std::shared_ptr<Screen> Content() const;
  DialogManager& dialogs() { return dialogs_; }
  // Any thread: applied at the start of the next frame.
  void SetTheme(ForcedVariantTheme theme);
  // Any thread: ends the loop as if the user had closed the window.
  void RequestClose();

  // UI thread: the clipboard, or nullptr for a headless window.
  Clipboard* clipboard() { return clipboard_.get(); }
  // UI thread: runs once when the window is about to close.
  void SetOnClose(std::function<void()> fn) { on_close_ = std::move(fn); }
  void Show();
  // UI thread: the frame loop; returns when the window has closed.
  void Run();
  // UI thread: one frame's ImGui drawing (content, then dialogs).
  void DrawFrame();

  // prefs::Window, UI thread.
  void SetResizable(bool on) override;
  void Resize(float width, float height) override;
  void CenterOnScreen() override;
  std::pair<float, float> CanvasSize() const override;

 private:
  Window() = default;
  void ApplyPendingTheme();
  void MaybeScreenshot();
  void WriteScreenshot();

  GLFWwindow* win_ = nullptr;
  std::unique_ptr<Clipboard> clipboard_;
  DialogManager dialogs_{nullptr};
  std::function<void()> on_close_;
  std::atomic<bool> close_requested_{false};
  std::string screenshot_path_;  // test hook: written on SIGUSR1
  int shot_countdown_ = -1;      // frames still to draw before that shot
  // UI thread: keys pressed since the last frame. ImGui 1.86 polls key
  // states once a frame, so a press and release between two frames would
  // go unseen; such keys are shown as held for one frame.
  std::vector<int> pressed_keys_;
  std::vector<int> held_for_frame_;
  // UI thread: whether an event came since the last frame.
  bool input_seen_ = false;
  static void NoteInput(GLFWwindow* w);
  static void OnKey(GLFWwindow* w, int key, int scancode, int action, int mods);
  // UI thread: mouse button changes with the pointer position each came at.
  // ImGui 1.86 samples buttons and pointer once a frame, so a click whose
  // release it sees a frame late would land wherever the pointer is by then
  // (a button acts on release over itself); the changes are fed one a frame
  // instead, each at its own position.
  struct MouseChange {
    int button;
    bool down;
    double x, y;
  };
  std::deque<MouseChange> mouse_changes_;
  bool mouse_down_[5] = {};                           // as ImGui was last shown them
  std::optional<std::pair<double, double>> pointer_;  // from the last pointer event
  std::pair<float, float> fed_pointer_{-1, -1};       // the position ImGui saw last frame
  static void OnMouseButton(GLFWwindow* w, int button, int action, int mods);
  static void OnCursorPos(GLFWwindow* w, double x, double y);
  void FeedMouse();

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<Screen> content_;
  std::optional<ForcedVariantTheme> pending_theme_;
};

}  // namespace ostrel::ui
