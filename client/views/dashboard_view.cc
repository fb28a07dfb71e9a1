/*
 * Keeps the monitor list with its filters, counts, heartbeats and selection, and draws it beside a
 * detail pane. The shared state sits behind mu_: a setter changes it under the lock, rebuilds what
 * depends on it, releases the lock and then wakes the UI. filtered_ holds indexes into all_, so
 * both must change under the same lock. Draw works on copies and only notes what was pressed; the
 * matching actions run after drawing, so callbacks are called without the lock. The statistics at
 * the top are plain functions that Rows applies to the visible monitors in each frame.
 */
#include "client/views/dashboard_view.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "client/ui/controls.h"
#include "client/ui/fonts.h"
#include "client/ui/ui_queue.h"
#include "client/views/view_text.h"
#include "client/widgets/multipart_bar.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {

// The beats must be ordered oldest first, as the back is taken for the newest. A zero ref means
// now, and a beat later than ref moves ref forward, so that the newest check is not placed in the
// future.
MonitorStats ComputeMonitorStats(std::span<const widgets::HeartbeatData> beats, Time ref, const HeldSpan& held) {
  MonitorStats s;
  if (ref.IsZero()) ref = Time::Now();
  if (!beats.empty() && beats.back().timestamp > ref) ref = beats.back().timestamp;
  s.covered = 0;
  // Goes from the shortest window up and stops at the first one not covered, so covered is also
  // the number of leading windows that can be shown. If 60 and 3600 are covered but 86400 is not,
  // it is 2 and span is filled in below.
  for (int64_t seconds : {60, 3600, 86400}) {
    if (!held.Covers(ref, seconds)) break;
    ++s.covered;
  }
  if (s.covered < 3) s.span = held.Text(ref);
  // Returns only after covered and span are set, as the formatted line needs them even without any
  // beats.
  if (beats.empty()) {
    s.last_status = types::kHealthUnknown;
    return s;
  }
  s.held = FiguresOf(beats);
  s.last_status = beats.back().status;
  // With 5 beats all 5 are kept, with 50 the last 20; the minimum keeps the start from falling
  // before the first element.
  const size_t keep = std::min<size_t>(beats.size(), 20);
  s.last_20_pings.assign(beats.end() - static_cast<std::ptrdiff_t>(keep), beats.end());

  s.last_1m = FiguresSince(beats, ref, 60);
  s.last_60m = FiguresSince(beats, ref, 3600);
  s.last_24h = FiguresSince(beats, ref, 86400);
  return s;
}

// Whole numbers lose the decimal, so 0 gives "0%" and 33.33 gives "33.3%". The test comes before
// rounding, so 99.96 prints as "100.0%", not "100%".
std::string FormatLoss(double loss) {
  if (std::trunc(loss) == loss) return fmt::format("{:.0f}%", loss);
  return fmt::format("{:.1f}%", loss);
}

// With covered at 1 the line holds the 1m figures, then the span with the figures of everything
// held, and ends there. With 0 only the span part appears. A window that had checks but no
// responses shows "--" for the latency and still gives its loss.
std::string FormatMonitorStats(const MonitorStats& s) {
  auto figures = [](const WindowFigures& f) {
    // Nothing measured, nothing lost: a window without heartbeats has no figure.
    if (f.count == 0) return std::string("--");
    const std::string latency = f.responses == 0 ? "--" : fmt::format("{:.0f}ms", f.avg_ms);
    return fmt::format("{} ({} loss)", latency, FormatLoss(f.loss));
  };
  const std::pair<const char*, const WindowFigures*> windows[] = {
      {"1m", &s.last_1m}, {"60m", &s.last_60m}, {"24h", &s.last_24h}};
  std::string line;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) line += " | ";
    // A window the heartbeats do not reach across would claim a span it
    // never saw: the rest name what they cover instead.
    if (i >= s.covered) return line + s.span + ": " + figures(s.held);
    line += std::string(windows[i].first) + ": " + figures(*windows[i].second);
  }
  return line;
}

DashboardView::DashboardView(types::UserRole role, DashboardCallbacks cb)
    : role_(std::move(role)), cb_(std::move(cb)) {}

// The caller must hold mu_. A monitor without heartbeats is judged by its record alone.
std::string DashboardView::HealthLocked(const types::MonitorDTO& m) const {
  auto it = beats_.find(m.id);
  return it == beats_.end() ? KnownHealth(m, {}) : KnownHealth(m, it->second.beats);
}

namespace {

// The monitors a filter button lists: those of one class, or every one.
std::optional<MonitorClass> ListedClass(StatusFilter f) {
  switch (f) {
    case StatusFilter::kAll: return std::nullopt;
    case StatusFilter::kUp: return MonitorClass::kUp;
    case StatusFilter::kDown: return MonitorClass::kDown;
    case StatusFilter::kMaint: return MonitorClass::kMaint;
    case StatusFilter::kPaused: return MonitorClass::kPaused;
  }
  return std::nullopt;
}

}  // namespace

// The caller must hold mu_. Indexes are added in ascending order, so the list keeps the order of
// all_. search_keys_ runs parallel to all_, and both keys and search text are lower case, so a
// plain substring test ignores case. A monitor has to pass both the search and the status filter.
void DashboardView::ApplyFilterLocked() {
  filtered_.clear();
  const std::optional<MonitorClass> listed = ListedClass(status_filter_);
  for (size_t i = 0; i < all_.size(); ++i) {
    const types::MonitorDTO& m = all_[i];
    const auto& [name, type] = search_keys_[i];
    if (!search_.empty() && !Contains(name, search_) && !Contains(type, search_)) continue;
    if (listed && ClassifyMonitor(m, HealthLocked(m)) != *listed) continue;
    filtered_.push_back(i);
  }
}

// The caller must hold mu_. Counts cover all monitors whatever the filter shows. One of class
// kNone is counted only in the total, so the four states can add up to less than it.
void DashboardView::RecountLocked() {
  DashboardCounts c;
  c.all = static_cast<int>(all_.size());
  for (const auto& m : all_) {
    switch (ClassifyMonitor(m, HealthLocked(m))) {
      case MonitorClass::kUp: ++c.up; break;
      case MonitorClass::kDown: ++c.down; break;
      case MonitorClass::kMaint: ++c.maint; break;
      case MonitorClass::kPaused: ++c.paused; break;
      case MonitorClass::kNone: break;
    }
  }
  counts_ = c;
}

void DashboardView::SetDetail(std::shared_ptr<View> detail) {
  {
    std::lock_guard lock(mu_);
    detail_ = std::move(detail);
  }
  ui::Wake();
}

void DashboardView::FocusSearch() {
  // DrawLeftPane takes the flag back as it reads it, so one request moves the focus once.
  focus_search_ = true;
  ui::Wake();
}

void DashboardView::SetMonitors(std::vector<types::MonitorDTO> monitors) {
  {
    std::lock_guard lock(mu_);
    // The old indexes in filtered_ no longer fit the new list, so it is rebuilt before the lock is
    // released. Heartbeats and the selected id are kept, which lets a refreshed monitor carry on
    // with its history.
    all_ = std::move(monitors);
    search_keys_.clear();
    // Lower-cased once here, so that filtering again on each heartbeat does not have to convert
    // every name.
    for (const auto& m : all_) search_keys_.emplace_back(UnicodeToLower(m.name), UnicodeToLower(m.type));
    ApplyFilterLocked();
    RecountLocked();
  }
  ui::Wake();
}

void DashboardView::AddMonitorHeartbeat(int64_t monitor_id, const widgets::HeartbeatData& hb) {
  {
    std::lock_guard lock(mu_);
    // The first heartbeat of an id creates its history here, even for a monitor not in the list. A
    // beat already held changes nothing, so the rebuild and the redraw are skipped; a new one may
    // move the monitor to another class, which affects both filter and counts.
    if (!beats_[monitor_id].Add(hb)) return;  // this check is held already
    ApplyFilterLocked();
    RecountLocked();
  }
  ui::Wake();
}

void DashboardView::SetLive(bool live) {
  {
    std::lock_guard lock(mu_);
    live_ = live;
  }
  ui::Wake();
}

bool DashboardView::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

void DashboardView::SetStatusFilter(StatusFilter filter) {
  {
    std::lock_guard lock(mu_);
    // Choosing the active filter again switches back to all monitors. The counts do not depend on
    // the filter and need no update.
    status_filter_ = filter == status_filter_ ? StatusFilter::kAll : filter;
    ApplyFilterLocked();
  }
  ui::Wake();
}

void DashboardView::SetSearch(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    // Stored trimmed and in lower case to match search_keys_, so SearchFilter returns this form
    // and not the text as typed.
    search_ = UnicodeToLower(TrimSpace(text));
    ApplyFilterLocked();
  }
  ui::Wake();
}

// Only a monitor that passes the current filter can be chosen; for other ids nothing changes and
// no callback runs. The record is copied under the lock, so the callback can run after its release
// and may call back into this view without a deadlock.
void DashboardView::SelectMonitor(int64_t id) {
  std::optional<types::MonitorDTO> chosen;
  {
    std::lock_guard lock(mu_);
    for (size_t i : filtered_) {
      if (all_[i].id != id) continue;
      chosen = all_[i];
      selected_id_ = id;
      break;
    }
  }
  if (chosen && cb_.OnSelectMonitor) cb_.OnSelectMonitor(*chosen);
}

// Moves the highlight without a callback and without checking the id against the list, unlike
// SelectMonitor.
void DashboardView::MarkSelected(int64_t id) {
  {
    std::lock_guard lock(mu_);
    selected_id_ = id;
  }
  ui::Wake();
}

void DashboardView::PressAddMonitor() {
  // The condition is checked here as well as when drawing, so a direct call cannot get past it.
  if (ShowsAddMonitor() && cb_.OnAddMonitor) cb_.OnAddMonitor();
}

StatusFilter DashboardView::ActiveStatusFilter() const {
  std::lock_guard lock(mu_);
  return status_filter_;
}

std::string DashboardView::SearchFilter() const {
  std::lock_guard lock(mu_);
  return search_;
}

DashboardCounts DashboardView::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

int64_t DashboardView::SelectedID() const {
  std::lock_guard lock(mu_);
  return selected_id_;
}

std::vector<types::MonitorDTO> DashboardView::FilteredMonitors() const {
  std::lock_guard lock(mu_);
  std::vector<types::MonitorDTO> out;
  out.reserve(filtered_.size());
  for (size_t i : filtered_) out.push_back(all_[i]);
  return out;
}

std::vector<widgets::HeartbeatData> DashboardView::Heartbeats(int64_t monitor_id) const {
  std::lock_guard lock(mu_);
  auto it = beats_.find(monitor_id);
  return it == beats_.end() ? std::vector<widgets::HeartbeatData>{} : it->second.beats;
}

size_t DashboardView::RowCount() const {
  std::lock_guard lock(mu_);
  return filtered_.size();
}

// Returns up to count rows from position first, or none when first is past the end. Comparing k -
// first with count avoids the overflow that first + count could have with a very large count.
std::vector<DashboardRow> DashboardView::Rows(size_t first, size_t count, Time now) const {
  std::lock_guard lock(mu_);
  std::vector<DashboardRow> rows;
  for (size_t k = first; k < filtered_.size() && k - first < count; ++k) {
    const types::MonitorDTO& m = all_[filtered_[k]];
    auto it = beats_.find(m.id);
    // The span points into beats_ and is valid only while the lock is held; the rows returned own
    // copies of their data.
    const std::span<const widgets::HeartbeatData> beats =
        it == beats_.end() ? std::span<const widgets::HeartbeatData>{} : std::span(it->second.beats);
    // Without any heartbeats the span is made from signed_in_ alone.
    const HeldSpan held = it == beats_.end() ? HeldSpan{signed_in_} : it->second.Span(signed_in_);
    MonitorStats stats = ComputeMonitorStats(beats, now, held);
    DashboardRow row;
    row.monitor = m;
    row.status = RowStatusFor(m, KnownHealth(m, beats));
    row.type_upper = UnicodeToUpper(m.type);
    row.stats_line = FormatMonitorStats(stats);
    row.last_20_pings = std::move(stats.last_20_pings);
    row.selected = m.id == selected_id_;
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// A button whose text stands out in an importance's colour.
bool StyledButton(const std::string& label, ui::Importance importance) {
  if (importance == ui::Importance::kHigh) {
    ImGui::PushStyleColor(ImGuiCol_Button, ui::ThemeColor(ui::ColorName::kPrimary));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  } else {
    // Pushes the button colour unchanged so that both branches push two colours and the single
    // PopStyleColor(2) fits either.
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_Button));
    ImGui::PushStyleColor(ImGuiCol_Text, ui::ImportanceColor(importance));
  }
  const bool pressed = ImGui::Button(label.c_str());
  ImGui::PopStyleColor(2);
  return pressed;
}

}  // namespace

void DashboardView::DrawFilterRow(std::optional<StatusFilter>& pressed_filter) {
  DashboardCounts c;
  {
    // The counts are copied so that the lock is not held while drawing.
    std::lock_guard lock(mu_);
    c = counts_;
  }
  struct FilterButton {
    std::string label;
    StatusFilter filter;
    ui::Importance importance;
  };
  const FilterButton buttons[] = {
      {fmt::format("All: {}##filter", c.all), StatusFilter::kAll, ui::Importance::kHigh},
      {fmt::format("● Up: {}##filter", c.up), StatusFilter::kUp, ui::Importance::kSuccess},
      {fmt::format("■ Down: {}##filter", c.down), StatusFilter::kDown, ui::Importance::kDanger},
      {fmt::format("▲ Maint: {}##filter", c.maint), StatusFilter::kMaint, ui::Importance::kWarning},
      {fmt::format("❚❚ Paused: {}##filter", c.paused), StatusFilter::kPaused, ui::Importance::kLow},
  };
  bool first = true;
  for (const auto& b : buttons) {
    if (!first) ImGui::SameLine();
    // The press is only noted; Draw applies it once the frame's widgets are done.
    if (StyledButton(b.label, b.importance)) pressed_filter = b.filter;
    if (first) {
      ImGui::SameLine();
      ImGui::TextUnformatted(" | ");
    }
    first = false;
  }
}

namespace {

// The figures take one line where the widest they usually get fits, else two.
int StatsLines(float width) {
  constexpr char kWide[] = "1m: 999ms (0% loss) | 60m: 999ms (0% loss) | 24h: 999ms (0% loss)";
  return ImGui::CalcTextSize(kWide).x > width ? 2 : 1;
}

// Has to agree with the layout in DrawRow: one line for status and name, the figures, then the
// ping bar or its caption, whichever is taller. With two figure lines that is three text lines
// plus the bar and 8 pixels. The list clipper relies on every row having this height.
float RowHeight(int stats_lines) {
  const float line = ImGui::GetTextLineHeightWithSpacing();
  return line * static_cast<float>(1 + stats_lines) + std::max(line, widgets::MultipartBarWidget::kSlotHeight) + 8;
}

}  // namespace

void DashboardView::DrawRow(const DashboardRow& row, int stats_lines, bool live, std::optional<int64_t>& clicked_id) {
  // ImGui takes an int here, so the upper half of the 64-bit id is folded into the lower. Small
  // ids stay as they are: 42 ^ 0 is 42.
  ImGui::PushID(static_cast<int>(row.monitor.id ^ (row.monitor.id >> 32)));
  const ImVec2 start = ImGui::GetCursorPos();
  const float row_height = RowHeight(stats_lines);
  // The selectable spans the whole row and the texts are drawn over it, so a click anywhere
  // selects. The cursor position after it is saved and put back at the end, so the overlaid items
  // do not add to the row's height.
  if (ImGui::Selectable("##row", row.selected, ImGuiSelectableFlags_AllowItemOverlap, ImVec2(0, row_height))) {
    clicked_id = row.monitor.id;
  }
  const ImVec2 after = ImGui::GetCursorPos();
  const float pad = ImGui::GetStyle().FramePadding.x;
  ImGui::SetCursorPos(ImVec2(start.x + pad, start.y + 2));
  const float width = ImGui::GetContentRegionAvail().x - pad;
  const ImVec4 low = ui::ImportanceColor(ui::Importance::kLow);

  ImGui::PushFont(ui::BoldFont());
  const std::string status = row.status.pill + " " + row.status.word;
  // Without live updates the state is the last one known, not a fresh one.
  ImVec4 status_color = ui::ImportanceColor(row.status.importance);
  if (!live) status_color.w *= 0.55f;
  ImGui::TextColored(status_color, "%s", status.c_str());
  // Measured while the bold font is still pushed, as CalcTextSize uses the current font.
  const float status_w = ImGui::CalcTextSize(status.c_str()).x;
  ImGui::PopFont();
  // Refers to the last item drawn, the status text, so it must come before the name is drawn.
  if (ImGui::IsItemHovered()) {
    if (!ServerChecksType(row.monitor.type)) {
      ImGui::SetTooltip("%s", kNotCheckedNote);
    } else if (!live) {
      ImGui::SetTooltip("Last known state: live updates are down");
    }
  }
  const float type_w = ImGui::CalcTextSize(row.type_upper.c_str()).x;
  const float name_x = start.x + pad + status_w + 12;
  const float name_w = std::max(10.0f, width - status_w - type_w - 36);
  ImGui::SameLine(name_x);
  ImGui::PushFont(ui::BoldFont());
  ui::FittedText(row.monitor.name, name_w, ImGui::GetStyleColorVec4(ImGuiCol_Text));
  ImGui::PopFont();
  // Sets the type flush right, but never left of where the name begins in a narrow pane.
  ImGui::SameLine(std::max(name_x, start.x + pad + width - type_w));
  ImGui::TextColored(low, "%s", row.type_upper.c_str());

  const float line = ImGui::GetTextLineHeightWithSpacing();
  ImGui::SetCursorPos(ImVec2(start.x + pad, start.y + 2 + line));
  ImGui::BeginGroup();
  ui::PartsText(row.stats_line, " | ", low, width);
  ImGui::EndGroup();
  ImGui::SetCursorPos(ImVec2(start.x + pad, start.y + 2 + line * static_cast<float>(1 + stats_lines)));
  ImGui::TextColored(low, "Last 20 pings:");
  ImGui::SameLine();
  // The 20 slots match the number of beats that ComputeMonitorStats keeps.
  widgets::MultipartBarWidget bar(20);
  bar.SetPings(row.last_20_pings);
  bar.Draw();
  ImGui::SetCursorPos(after);
  ImGui::PopID();
}

void DashboardView::DrawLeftPane(std::optional<int64_t>& clicked_id, bool& add_pressed) {
  const bool admin = ShowsAddMonitor();
  // The button's width is reserved only when it will be drawn; otherwise the search field takes
  // the whole line.
  const float add_w = admin ? ImGui::CalcTextSize("      Add Monitor").x + ImGui::GetStyle().FramePadding.x * 2 +
                                  ImGui::GetStyle().ItemSpacing.x
                            : 0;
  ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x - add_w));
  // Must come directly before the input, as the focus goes to the next widget. The exchange clears
  // the request in the same step.
  if (focus_search_.exchange(false)) ImGui::SetKeyboardFocusHere();
  if (ImGui::InputTextWithHint("##search", kDashboardSearchHint, search_buffer_.data(), search_buffer_.size())) {
    SetSearch(search_buffer_.data());
  }
  if (admin) {
    ImGui::SameLine();
    if (ui::IconButton("add", "Add Monitor", "add_monitor")) add_pressed = true;
  }

  // The header says when the stream is down; the rows then dim their state.
  const bool live = Live();
  ImGui::BeginChild("monitor_list", ImVec2(0, 0), false);
  // Decided once for the frame, since all rows must have the same height for the clipper's
  // arithmetic.
  const int stats_lines = StatsLines(ImGui::GetContentRegionAvail().x - ImGui::GetStyle().FramePadding.x * 2);
  const float row_step = RowHeight(stats_lines) + ImGui::GetStyle().ItemSpacing.y;
  // The stock hover and press fills are bright enough to hide the rows' grey
  // figures; the selection's own fill, a shade stronger, shows the hover.
  ImVec4 hovered = ImGui::GetStyleColorVec4(ImGuiCol_Header);
  hovered.w = std::min(1.0f, hovered.w + 0.14f);
  ImGui::PushStyleColor(ImGuiCol_HeaderHovered, hovered);
  ImGui::PushStyleColor(ImGuiCol_HeaderActive, hovered);
  ImGuiListClipper clipper;
  // Only the rows scrolled into view are computed. RowCount and Rows each take the lock on their
  // own, so the list can change between the two calls.
  clipper.Begin(static_cast<int>(RowCount()), row_step);
  while (clipper.Step()) {
    const size_t first = static_cast<size_t>(clipper.DisplayStart);
    const size_t count = static_cast<size_t>(clipper.DisplayEnd - clipper.DisplayStart);
    // Statistics move with the clock, so visible rows are computed each frame.
    const std::vector<DashboardRow> rows = Rows(first, count, Time::Now());
    for (const auto& row : rows) DrawRow(row, stats_lines, live, clicked_id);
    // The list shrank since it was counted: keep the clipper's layout.
    for (size_t k = rows.size(); k < count; ++k) ImGui::Dummy(ImVec2(0, RowHeight(stats_lines)));
  }
  ImGui::PopStyleColor(2);
  ImGui::EndChild();
}

void DashboardView::Draw() {
  std::optional<StatusFilter> pressed_filter;
  std::optional<int64_t> clicked_id;
  bool add_pressed = false;

  DrawFilterRow(pressed_filter);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float left_w = std::floor(avail.x * 0.38f);
  ImGui::BeginChild("dashboard_left", ImVec2(left_w, 0), true);
  DrawLeftPane(clicked_id, add_pressed);
  ImGui::EndChild();

  ImGui::SameLine();
  ImGui::BeginChild("dashboard_detail", ImVec2(0, 0), true);
  std::shared_ptr<View> detail;
  {
    // The copied pointer keeps the detail view alive while it draws, even if SetDetail replaces it
    // meanwhile, and the lock is not held during its Draw.
    std::lock_guard lock(mu_);
    detail = detail_;
  }
  if (detail) {
    detail->Draw();
  } else {
    ImGui::SetCursorPosY(ImGui::GetContentRegionAvail().y * 0.5f);
    ui::Label(kDashboardDetailHint, {.importance = ui::Importance::kLow, .centered = true});
  }
  ImGui::EndChild();

  // Intents run after drawing, no lock held.
  if (pressed_filter) SetStatusFilter(*pressed_filter);
  if (clicked_id) SelectMonitor(*clicked_id);
  if (add_pressed) PressAddMonitor();
}

std::shared_ptr<DashboardView> NewDashboardView(const types::UserRole& role, DashboardCallbacks cb) {
  return std::make_shared<DashboardView>(role, std::move(cb));
}

}  // namespace ostrel::views
