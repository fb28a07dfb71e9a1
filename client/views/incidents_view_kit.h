// Pieces the sample-list views (incidents, maintenance, status pages, audit
// log, notification providers) and their dialogs share. Formatting helpers
// are plain functions usable from any thread; Draw* belong to the UI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/ui/dialogs.h"
#include "client/ui/theme.h"
#include "client/views/view.h"

namespace ostrel::views {

using SystemTime = std::chrono::system_clock::time_point;

// A button of a view's header. Fixed when the view is built, so Draw reads
// the list without a lock; on_press runs after the frame's drawing.
struct ViewButton {
  std::string label;
  std::string icon;
  ui::Importance importance = ui::Importance::kNormal;
  std::function<void()> on_press;  // empty: the button does nothing
};

// What every sample-list view keeps: its callbacks, the header's buttons
// (set by the view's constructor, then fixed) and the entries behind the
// view's lock.
template <typename Item, typename Callbacks>
class SampleListView : public View {
 public:
  // The header's buttons, left to right.
  const std::vector<ViewButton>& header_buttons() const { return header_; }

 protected:
  SampleListView(Callbacks cb, std::vector<Item> items) : callbacks_(std::move(cb)), items_(std::move(items)) {}

  // A copy of the entries: drawing and callbacks never run under the lock.
  std::vector<Item> Items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

  const Callbacks callbacks_;
  std::vector<ViewButton> header_;

 private:
  mutable std::mutex mu_;  // guards items_
  std::vector<Item> items_;
};

// The button of buttons labelled label, or nullptr.
const ViewButton* FindViewButton(const std::vector<ViewButton>& buttons, std::string_view label);

// t in the local zone through strftime's format (no zone name).
std::string FormatLocalTime(SystemTime t, const char* format);

// UI thread: the bold title on the left and the buttons on the right, in a
// padded band, with sample_note in one subdued line under them: the entries
// are built-in samples, and a user must not take them for the server's.
// Returns the pressed button, or nullptr; the caller runs its on_press once
// the view is drawn.
const ViewButton* DrawViewHeader(std::string_view title, std::string_view sample_note,
                                 const std::vector<ViewButton>& buttons);

// UI thread: a scrolling list filling the rest of the region, one table row
// per entry; widths of 0 stretch. draw_row(i) fills row i's columns after
// TableNextColumn; it draws from a copy, never under a view lock.
void DrawRowList(std::string_view id, const std::vector<float>& widths, size_t rows,
                 const std::function<void(size_t)>& draw_row);

// UI thread: an icon of the set at the cursor, one line high.
void DrawLineIcon(std::string_view name);

// UI thread: a form row's label; the next input fills the rest of the line.
void DrawFormLabel(const char* label);

// UI thread: the hint over the multi-line input just drawn, while it is
// empty (ImGui 1.86 has no hints for multi-line inputs).
void DrawMultilineHint(const char* hint, bool empty);

// UI thread: "Cancel" (closes the dialog) and the dialog's main button of
// high importance, at the right. Returns whether the main button was pressed.
bool DrawDialogButtons(ui::DialogFrame& frame, std::string_view icon, std::string_view label);

// A form dialog's check: on success the call to make once the dialog is
// closed; on failure an empty function (the check sets the error line).
using DialogCheck = std::function<std::function<void()>()>;

// A form dialog's submit pressed by code: nothing once the dialog is hidden
// (the result goes out once) or when check fails; otherwise hides the
// dialog, then makes check's call. Returns success.
bool SubmitCheckedDialog(ui::Dialog& dialog, const DialogCheck& check);

// UI thread: DrawDialogButtons; a press of the main button closes the dialog
// with check's call when the check passes.
void DrawCheckedDialogButtons(ui::DialogFrame& frame, std::string_view icon, std::string_view label,
                              const DialogCheck& check);

// UI thread: a dialog's error line (danger, wrapped); nothing when empty.
void DrawDialogErrorLine(const std::string& error);

// Text as ImGui's 16-bit glyph range can draw it: characters beyond the
// basic plane and emoji variation selectors are replaced or dropped. Models
// keep the exact text; only drawing goes through this.
std::string DrawableText(std::string_view text);

}  // namespace ostrel::views
