// Modal dialogs over the main window, openable from any thread.
//
// Dialogs stack: the topmost takes input, those beneath are drawn disabled.
// The top dialog takes the focus when it opens or becomes the top, and again
// only when something else took it while no pop-up is open: focusing a
// window closes the pop-ups above it (a drop-down would shut at once).
// A dialog closes itself through DialogFrame::Close, which marks it closed
// and runs the given continuation after the frame's drawing, so the
// continuation may open dialogs, block or replace the window's content.
// Show and Hide are thread-safe; Draw belongs to the UI thread.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ui/clipboard.h"

namespace ostrel::ui {

class DialogFrame;

class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual std::string Title() const = 0;
  // Fixed size in window units.
  virtual ImVec2 Size() const = 0;
  // UI thread: draws the content inside the dialog's window.
  virtual void DrawContent(DialogFrame& frame) = 0;

  // Any thread: closes the dialog at the next frame; no continuation runs.
  void Hide();
  bool IsHidden() const { return hidden_.load(); }

 private:
  std::atomic<bool> hidden_{false};
};

// Handed to Dialog::DrawContent.
class DialogFrame {
 public:
  // Closes the dialog, then runs then (when set) once the frame is drawn.
  void Close(std::function<void()> then = {});
  // The window's clipboard, or nullptr.
  Clipboard* clipboard() const { return clipboard_; }
  bool closed() const { return closed_; }
  // Whether key (ImGuiKey_Enter, ImGuiKey_Escape, ...) went down this frame
  // for this dialog: it is the top one, holds the focus, and no text entry
  // takes the key instead. Only inside DrawContent.
  bool KeyPressed(ImGuiKey key) const;

 private:
  friend class DialogManager;
  DialogFrame(Clipboard* clipboard, std::vector<std::function<void()>>& after, bool top)
      : clipboard_(clipboard), after_(after), top_(top) {}
  Clipboard* clipboard_;
  std::vector<std::function<void()>>& after_;
  const bool top_;
  bool closed_ = false;
};

class DialogManager {
 public:
  explicit DialogManager(Clipboard* clipboard = nullptr) : clipboard_(clipboard) {}
  // UI thread, before the first Draw.
  void SetClipboard(Clipboard* clipboard) { clipboard_ = clipboard; }

  // Any thread: puts d on top of the stack.
  void Show(std::shared_ptr<Dialog> d);
  // UI thread, inside a frame and outside any window: draws the stack, then
  // drops closed dialogs and runs their continuations, no lock held.
  void Draw();
  // The open dialogs, bottom first (hidden ones until the next Draw).
  std::vector<std::shared_ptr<Dialog>> Stack() const;
  bool Empty() const;

 private:
  struct Entry {
    std::shared_ptr<Dialog> dialog;
    uint64_t id;
  };
  Clipboard* clipboard_;      // UI thread
  uint64_t focused_id_ = 0;   // UI thread: the dialog last given the focus
  bool top_focused_ = false;  // UI thread: whether the top held it last frame
  mutable std::mutex mu_;     // guards the fields below
  std::vector<Entry> stack_;
  uint64_t next_id_ = 1;
};

}  // namespace ostrel::ui
