/*
 * Keeps a list of status pages in memory, draws it, and runs the dialogs that add a page, preview
 * one or describe a maintenance window. The two submit dialogs share one shape: Check sets error_
 * and returns an empty function on failure, or a function that owns trimmed copies of the input on
 * success. For a new page that function leads back to AddPage through a weak pointer, and for
 * maintenance to the caller's callback. Once the view is built, the list is read and written under
 * mu_, which is released before a dialog is shown.
 */
#include "client/views/status_page_view.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <optional>

#include "client/ui/controls.h"
#include "client/ui/ui_queue.h"
#include "client/views/incidents_view_kit.h"
#include "client/views/message_dialogs.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {
namespace {

constexpr const char* kServiceRows[] = {"● Public Service API", "● Web Portal Frontend", "● Edge Ingress Gateway"};

// ASCII only: a slug is a path segment of the page's address.
bool IsSlugByte(char c) {
  // The ranges are spelled out so the answer does not depend on the locale, as isalnum would. The
  // bytes of a letter such as "é" fall outside them whether char is signed or not.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

StatusPageRow MakeStatusPageRow(const StatusPageItem& page) {
  // An empty description still leaves its brackets, so "Internal" reads "Internal ()". is_public
  // is shown only for a published page; otherwise a page saved with the box ticked would read as
  // public.
  return {fmt::format("{} ({})", page.title, page.description),
          page.published ? fmt::format("Slug: /status/{} | Public: {}", page.slug, page.is_public)
                         : fmt::format("Slug: /status/{} | {}", page.slug, kPageKeptHere)};
}

std::string PageNotPublishedText(const StatusPageItem& page) {
  return fmt::format(
      "This server offers no status pages, so /status/{} was not published: the page is kept in this window only "
      "and is gone when it closes.",
      page.slug);
}

StatusPageItem SampleStatusPage() {
  return {1, "default", "Ostrel Global Status", "Live operational status of core infrastructure services.", true, true};
}

std::string CheckStatusPageInput(std::string_view slug, std::string_view title) {
  // Outer blanks are forgiven and inner ones are not: "  Status2  " passes, "bad slug" fails. Only
  // the verdict is returned, so a caller has to trim again before it stores the slug.
  slug = TrimSpace(slug);
  // Needed ahead of the loop, which runs zero times on an empty slug and would let it pass.
  if (slug.empty()) return "⚠️ Status page slug cannot be empty.";
  for (char c : slug) {
    if (!IsSlugByte(c)) return "⚠️ Status page slug can only contain letters, numbers, and hyphens.";
  }
  if (TrimSpace(title).empty()) return "⚠️ Status page title cannot be empty.";
  return "";
}

StatusPageView::StatusPageView(ui::Window* window, types::UserRole role)
    : win_(window), user_role_(std::move(role)), pages_{SampleStatusPage()} {}

std::vector<StatusPageItem> StatusPageView::Pages() const {
  // The copy is made under the lock, so a caller can walk the result while another thread appends.
  std::lock_guard<std::mutex> lock(mu_);
  return pages_;
}

StatusPageItem StatusPageView::AddPage(std::string slug, std::string title, std::string description, bool is_public) {
  // is_public keeps what the user asked for, while the last value, published, stays false whatever
  // they chose. The id is a placeholder until the lock is held.
  StatusPageItem page{0, std::move(slug), std::move(title), std::move(description), is_public, false};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Numbering and appending share one lock, so two callers at once cannot get the same id. This
    // relies on pages not being removed: after a removal, count + 1 could repeat an id already in
    // the list.
    page.id = static_cast<int64_t>(pages_.size()) + 1;
    pages_.push_back(page);
  }
  // Runs with mu_ released, since the mutex is not recursive and a path back into Pages() would
  // hang. The text is built from the local copy, which a later append cannot move.
  ShowWarning("New Status Page", PageNotPublishedText(page), win_);
  ui::Wake();
  return page;
}

void StatusPageView::OpenCreateDialog() {
  if (win_ == nullptr) return;
  // The weak pointer keeps an open dialog from holding the view alive. It is set only when a
  // shared_ptr owns the view, as NewStatusPageView arranges; otherwise a save would find no view
  // and add nothing.
  win_->dialogs().Show(std::make_shared<StatusPageCreateDialog>(weak_from_this()));
}

void StatusPageView::OpenPreview(size_t row) {
  std::optional<StatusPageItem> page;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The row is tested and copied under the same lock, so the vector cannot grow in between. The
    // preview then owns its page.
    if (row < pages_.size()) page = pages_[row];
  }
  if (!page || win_ == nullptr) return;
  win_->dialogs().Show(std::make_shared<StatusPagePreviewDialog>(std::move(*page)));
}

void StatusPageView::Draw() {
  // One snapshot serves the whole frame: the row count and pages[i] come from the same vector,
  // even if a page is added meanwhile.
  const std::vector<StatusPageItem> pages = Pages();
  std::vector<ViewButton> header;
  if (shows_new_page_button()) header.push_back({"New Status Page", "add", ui::Importance::kNormal, {}});
  // The header holds at most one button, so a result that is not null is enough to tell which one
  // it was.
  const bool create =
      DrawViewHeader("Status Pages & Public Exposure (STATUS-005)", kStatusPagesSampleNote, header) != nullptr;
  std::optional<size_t> preview;
  DrawRowList("status_pages", {28, 0, 200}, pages.size(), [&](size_t i) {
    const StatusPageRow row = MakeStatusPageRow(pages[i]);
    // Each row's button has the same id, "preview", so the page id is what tells them apart. A
    // slug would not do, since two pages may share one.
    ImGui::PushID(static_cast<int>(pages[i].id));
    ImGui::TableNextColumn();
    DrawLineIcon("status_page");
    ImGui::TableNextColumn();
    ui::Label(row.title, {.bold = true});
    ui::Label(row.slug_line, {.importance = ui::Importance::kLow});
    ImGui::TableNextColumn();
    if (ui::IconButton("refresh", "Preview (Anonymous)", "preview")) preview = i;
    ImGui::PopID();
  });
  // Dialogs open only here, after the table is finished and the ID stack is balanced again.
  if (create) OpenCreateDialog();
  if (preview) OpenPreview(*preview);
}

std::shared_ptr<StatusPageView> NewStatusPageView(ui::Window* window, const types::UserRole& role) {
  return std::make_shared<StatusPageView>(window, role);
}

std::function<void()> StatusPageCreateDialog::Check() {
  // Assigned on each attempt, so a pass also clears the message of an earlier failure.
  error_ = CheckStatusPageInput(input_.slug, input_.title);
  if (!error_.empty()) return {};
  return [view = view_, slug = std::string(TrimSpace(input_.slug)), title = std::string(TrimSpace(input_.title)),
          description = std::string(TrimSpace(input_.description)), expose = input_.expose] {
    // If the view is gone the page is dropped without a message. Otherwise v keeps the view alive
    // until AddPage returns.
    if (auto v = view.lock()) v->AddPage(slug, title, description, expose);
  };
}

bool StatusPageCreateDialog::Save() {
  return SubmitCheckedDialog(*this, [this] { return Check(); });
}

void StatusPageCreateDialog::DrawContent(ui::DialogFrame& frame) {
  DrawFormLabel("Slug (URL Path)");
  // ImGui hides a label that starts with ## and uses it only as the field's id; the visible label
  // is drawn above.
  ImGui::InputTextWithHint("##slug", "e.g. public-services", &input_.slug);
  DrawFormLabel("Page Title");
  ImGui::InputTextWithHint("##title", "e.g. Global Service Status", &input_.title);
  DrawFormLabel("Description");
  ImGui::InputTextMultiline("##description", &input_.description, ImVec2(-1, ImGui::GetTextLineHeight() * 4));
  DrawMultilineHint("Description of the status page...", input_.description.empty());
  ImGui::Checkbox("Expose anonymously (STATUS-005)", &input_.expose);
  DrawDialogErrorLine(error_);
  // A refusal shows on the next frame, because the error line has already been drawn when Save
  // sets error_.
  if (DrawDialogButtons(frame, "add", "Save Status Page")) Save();
}

void StatusPagePreviewDialog::DrawContent(ui::DialogFrame& frame) {
  ui::Label(page_.title, {.bold = true});
  ui::Label(page_.description, {.importance = ui::Importance::kLow, .wrap = true});
  ImGui::Spacing();
  DrawLineIcon("lock");
  ImGui::SameLine();
  ui::Label(DrawableText("🔒 Anonymous Surface Privacy Boundary: Showing public label and mapped Up/Down state only."),
            {.wrap = true});
  ImGui::Separator();
  for (const char* service : kServiceRows) {
    ui::Label(service, {.bold = true});
    ImGui::SameLine();
    ui::Label("[UP]", {.importance = ui::Importance::kSuccess});
  }
  // The width is needed before the button exists, to align it right. With text 36 wide and both
  // paddings 8, w is 52, and a window 460 wide puts the button at x = 400.
  const float w = ImGui::CalcTextSize("Close").x + ImGui::GetStyle().FramePadding.x * 2;
  // Pins the button to the bottom edge, but max keeps it below the rows when they reach further
  // down than that.
  ImGui::SetCursorPosY(std::max(
      ImGui::GetCursorPosY(), ImGui::GetWindowHeight() - ImGui::GetFrameHeight() - ImGui::GetStyle().WindowPadding.y));
  ImGui::SetCursorPosX(ImGui::GetWindowWidth() - w - ImGui::GetStyle().WindowPadding.x);
  if (ImGui::Button("Close##preview")) frame.Close();
}

MaintenanceSchedule CheckMaintenanceSchedule(std::string_view title, std::string_view start_offset,
                                             std::string_view duration, std::string_view description) {
  // Each failure returns with only error set and both offsets still 0, so a caller must look at
  // error before it uses the numbers.
  MaintenanceSchedule out;
  if (TrimSpace(title).empty()) {
    out.error = "⚠️ Maintenance window title cannot be empty.";
    return out;
  }
  const Result<int64_t> start = ParseInt64(TrimSpace(start_offset));
  if (!start.ok() || *start < 0) {
    out.error = "⚠️ Start offset must be a non-negative number of hours.";
    return out;
  }
  const Result<int64_t> hours = ParseInt64(TrimSpace(duration));
  if (!hours.ok() || *hours < 1) {
    out.error = "⚠️ Duration must be at least 1 hour.";
    return out;
  }
  // Signed overflow is undefined: an end past the 64-bit range is refused.
  int64_t end = 0;
  // Both values are non-negative here, so only the upper limit can be crossed. A start of 24 and a
  // duration of 2 give an end of 26.
  if (__builtin_add_overflow(*start, *hours, &end)) {
    out.error = "⚠️ Start offset plus duration is too large.";
    return out;
  }
  out.title = std::string(TrimSpace(title));
  out.description = std::string(TrimSpace(description));
  out.start_offset_hours = *start;
  out.end_offset_hours = end;
  return out;
}

std::function<void()> MaintenanceSchedulingDialog::Check() {
  MaintenanceSchedule s =
      CheckMaintenanceSchedule(input_.title, input_.start_offset, input_.duration, input_.description);
  // Copied before s is moved into the returned function below.
  error_ = s.error;
  if (!error_.empty()) return {};
  // The call may run after the dialog is gone: it holds its own copies.
  return [cb = on_schedule_, s = std::move(s)] {
    // Calling an empty std::function throws, and a caller may pass none.
    if (cb) cb(s.title, s.description, s.start_offset_hours, s.end_offset_hours);
  };
}

bool MaintenanceSchedulingDialog::Schedule() {
  return SubmitCheckedDialog(*this, [this] { return Check(); });
}

void MaintenanceSchedulingDialog::DrawContent(ui::DialogFrame& frame) {
  DrawFormLabel("Title");
  ImGui::InputTextWithHint("##title", "e.g. Database OS Upgrades", &input_.title);
  DrawFormLabel("Strategy");
  ImGui::Combo("##strategy", &input_.strategy, kStrategies, IM_ARRAYSIZE(kStrategies));
  DrawFormLabel("Start Offset (hours)");
  ImGui::InputText("##start", &input_.start_offset);
  DrawFormLabel("Duration (hours)");
  ImGui::InputText("##duration", &input_.duration);
  DrawFormLabel("Description");
  ImGui::InputTextMultiline("##description", &input_.description, ImVec2(-1, ImGui::GetTextLineHeight() * 4));
  DrawMultilineHint("Detailed maintenance plan notes...", input_.description.empty());
  DrawDialogErrorLine(error_);
  DrawCheckedDialogButtons(frame, "verify", "Schedule", [this] { return Check(); });
}

void ShowMaintenanceSchedulingDialog(ui::Window* parent, MaintenanceScheduleCallback on_schedule) {
  if (parent == nullptr) return;
  parent->dialogs().Show(std::make_shared<MaintenanceSchedulingDialog>(std::move(on_schedule)));
}

}  // namespace ostrel::views
