/*
 * Keeps a locked stack of open dialogs and draws it as ImGui windows. Show and Hide change shared
 * state and then call Wake; Draw drops hidden dialogs, copies the stack, and draws the copy
 * without the lock. DialogFrame collects what a dialog asked for while drawing: the close and its
 * continuation. Draw removes closed dialogs first and runs the continuations last.
 */
#include "client/ui/dialogs.h"

#include <algorithm>
#include <utility>

#include "client/ui/theme.h"
#include "client/ui/ui_queue.h"

namespace ostrel::ui {

void Dialog::Hide() {
  // The flag is set before Wake, so the frame it causes already sees it.
  hidden_.store(true);
  Wake();
}

void DialogFrame::Close(std::function<void()> then) {
  if (closed_) return;  // a second press in the same frame does nothing
  closed_ = true;
  if (then) after_.push_back(std::move(then));
}

bool DialogFrame::KeyPressed(ImGuiKey key) const {
  if (!top_ || !ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) return false;
  if (ImGui::GetIO().WantTextInput) return false;  // Enter and Escape belong to the entry
  const int index = ImGui::GetKeyIndex(key);
  // false ignores key repeat, so an Enter held down does not also press the next dialog.
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

void DialogManager::Show(std::shared_ptr<Dialog> d) {
  if (!d) return;
  {
    std::lock_guard lock(mu_);
    stack_.push_back({std::move(d), next_id_++});
  }
  Wake();
}

std::vector<std::shared_ptr<Dialog>> DialogManager::Stack() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Dialog>> out;
  for (const auto& e : stack_) out.push_back(e.dialog);
  return out;
}

bool DialogManager::Empty() const {
  std::lock_guard lock(mu_);
  return stack_.empty();
}

void DialogManager::Draw() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    std::erase_if(stack_, [](const Entry& e) { return e.dialog->IsHidden(); });
    // DrawContent may call Show, which takes mu_, so the lock cannot be held while drawing; the
    // copied pointers also keep the dialogs alive.
    entries = stack_;
  }
  std::vector<std::function<void()>> after;
  std::vector<uint64_t> closed;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Outside every window: any pop-up of any dialog counts.
  const bool popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    const bool top = i + 1 == entries.size();
    const ImVec2 size = e.dialog->Size();
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    // When dialog 2 closes over dialog 1, focused_id_ is still 2, so 1 takes the focus on the next
    // Draw.
    if (top && (e.id != focused_id_ || (!top_focused_ && !popup_open))) {
      ImGui::SetNextWindowFocus();
      focused_id_ = e.id;
    }
    // "###id" keeps two dialogs with one title apart.
    const std::string name = e.dialog->Title() + "###dialog" + std::to_string(e.id);
    ImGui::Begin(name.c_str(), nullptr,
                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings);
    if (top) top_focused_ = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    ImGui::BeginDisabled(!top);
    DialogFrame frame(clipboard_, after, top);
    e.dialog->DrawContent(frame);
    if (frame.closed()) closed.push_back(e.id);
    ImGui::EndDisabled();
    // Drawn after the content on the same draw list, so the shade covers it.
    if (!top) {
      const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
      ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + s.x, p.y + s.y), IM_COL32(0, 0, 0, 90));
    }
    ImGui::End();
  }
  if (!closed.empty()) {
    std::lock_guard lock(mu_);
    // Matched by id, not index: Show may have pushed entries from another thread since the copy.
    std::erase_if(stack_,
                  [&](const Entry& e) { return std::find(closed.begin(), closed.end(), e.id) != closed.end(); });
  }
  for (auto& fn : after) fn();
}

}  // namespace ostrel::ui
