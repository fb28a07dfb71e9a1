// What every view of the main window shares.
//
// A view owns its data behind its own lock: setters may be called from any
// task, Draw only on the UI thread, where it draws the view's whole content
// into the current ImGui region (a tab's body, the dashboard's detail pane).
// Callbacks a view was given run after its drawing, with no view lock held.
#pragma once

namespace ostrel::views {

class View {
 public:
  virtual ~View() = default;
  // UI thread: the view's root container.
  virtual void Draw() = 0;
};

}  // namespace ostrel::views
