/*
 * Turns the newest heartbeat statuses into the colours of a fixed number of slots and draws these
 * as small rounded rectangles. SetPings rewrites all slots under the lock, and Draw uses a copy of
 * them, so no lock is held while drawing.
 */
#include "client/widgets/multipart_bar.h"

#include <imgui.h>

#include <mutex>

namespace ostrel::widgets {

MultipartBarWidget::MultipartBarWidget(int n)
    : bars_count_(n > 0 ? n : 20), rects_(static_cast<size_t>(bars_count_), kEmptySlotColor) {}

void MultipartBarWidget::SetPings(std::span<const HeartbeatData> pings) {
  std::unique_lock lock(mu_);
  const size_t slots = rects_.size();
  const size_t m = std::min(pings.size(), slots);
  // With 20 slots, 25 pings lose their first 5, while 5 pings are all kept and fill slots 15 to
  // 19.
  const auto kept = pings.subspan(pings.size() - m);
  for (size_t i = 0; i < slots - m; ++i) rects_[i] = kEmptySlotColor;
  for (size_t i = 0; i < m; ++i) rects_[slots - m + i] = StatusColor(kept[i].status);
}

// Needs no lock, since the count is const.
int MultipartBarWidget::BarsCount() const { return bars_count_; }

std::vector<ui::Rgba> MultipartBarWidget::Rectangles() const {
  std::shared_lock lock(mu_);
  return rects_;
}

void MultipartBarWidget::Draw() {
  const std::vector<ui::Rgba> rects = Rectangles();
  const float gap = 3;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < rects.size(); ++i) {
    const float x = p.x + static_cast<float>(i) * (kSlotWidth + gap);
    dl->AddRectFilled(ImVec2(x, p.y), ImVec2(x + kSlotWidth, p.y + kSlotHeight), rects[i].Packed(), kRadius);
  }
  // One gap fewer than slots: 20 slots take 20 * 12 - 3 = 237 units.
  const float width = static_cast<float>(rects.size()) * (kSlotWidth + gap) - gap;
  // Draw list calls do not move the layout cursor, so this reserves the row's space.
  ImGui::Dummy(ImVec2(std::max(width, 0.0f), kSlotHeight));
}

}  // namespace ostrel::widgets
