/*
 * Holds the newest heartbeats with one block for each, and draws them as a row of coloured buttons
 * above an information line. A change to the heartbeats or to the limit takes the exclusive lock
 * and rebuilds the blocks before releasing it, so both lists keep the same length and order. Draw
 * copies that state under the shared lock and works from the copies. A tap runs last and writes
 * the information line through ShowInfo, so its text appears in the next frame.
 */
#include "client/widgets/heartbeat_strip.h"

#include <fmt/format.h>
#include <imgui.h>

#include <mutex>

#include "client/ui/controls.h"

namespace ostrel::widgets {
namespace {

constexpr int kDefaultBars = 50;

}  // namespace

std::string FormatHeartbeatInfo(const HeartbeatData& hb) {
  const Time::Civil c = hb.timestamp.ToCivil();
  return fmt::format("[{:02d}:{:02d}:{:02d}] {} | {} | {}", c.hour, c.minute, c.second, hb.status,
                     LatencyText(hb, "Latency", " ms"), hb.message);
}

HeartbeatStripWidget::HeartbeatStripWidget(int max_bars) : max_bars_(max_bars > 0 ? max_bars : kDefaultBars) {}

int HeartbeatStripWidget::MaxBars() const {
  std::shared_lock lock(mu_);
  return max_bars_;
}

void HeartbeatStripWidget::SetMaxBars(int n) {
  std::unique_lock lock(mu_);
  max_bars_ = n > 0 ? n : kDefaultBars;
  if (heartbeats_.size() > static_cast<size_t>(max_bars_)) {
    // The oldest entries are at the front, so the cut is made there: 50 held with a new limit of
    // 30 loses the first 20.
    heartbeats_.erase(heartbeats_.begin(), heartbeats_.end() - max_bars_);
  }
  RebuildLocked();
}

void HeartbeatStripWidget::SetHeartbeats(std::span<const HeartbeatData> hbs) {
  std::unique_lock lock(mu_);
  // Without the minimum, a short input would make the start iterator below point before hbs
  // begins.
  const size_t keep = std::min(hbs.size(), static_cast<size_t>(max_bars_));
  heartbeats_.assign(hbs.end() - static_cast<std::ptrdiff_t>(keep), hbs.end());
  RebuildLocked();
}

void HeartbeatStripWidget::AddHeartbeat(const HeartbeatData& hb) {
  std::unique_lock lock(mu_);
  heartbeats_.push_back(hb);
  // One erase is enough, because the list was within the limit before the push.
  if (heartbeats_.size() > static_cast<size_t>(max_bars_)) heartbeats_.erase(heartbeats_.begin());
  RebuildLocked();
}

std::vector<HeartbeatData> HeartbeatStripWidget::Heartbeats() const {
  std::shared_lock lock(mu_);
  return heartbeats_;
}

std::vector<HeartbeatBarItem> HeartbeatStripWidget::Blocks() const {
  std::shared_lock lock(mu_);
  return blocks_;
}

HeartbeatStripWidget::InfoLine HeartbeatStripWidget::Info() const {
  std::shared_lock lock(mu_);
  return info_;
}

void HeartbeatStripWidget::ShowHint() {
  std::unique_lock lock(mu_);
  info_ = {kStripHint, ui::Importance::kLow};
}

// The caller must hold mu_ exclusively. The lock is not recursive, so this method cannot take it
// itself.
void HeartbeatStripWidget::RebuildLocked() {
  blocks_.clear();
  for (const auto& hb : heartbeats_) {
    // Each block keeps its own copy: a tap after a refill shows what was drawn.
    blocks_.emplace_back(StatusColor(hb.status), [this, hb] { ShowInfo(hb); });
  }
}

// Takes mu_ exclusively, so it must not be called with the lock held. The text is formatted first
// to keep the locked part short.
void HeartbeatStripWidget::ShowInfo(const HeartbeatData& hb) {
  std::string text = FormatHeartbeatInfo(hb);
  std::unique_lock lock(mu_);
  info_ = {std::move(text), ui::Importance::kNormal};
}

void HeartbeatStripWidget::Draw() {
  std::vector<HeartbeatBarItem> blocks;
  std::vector<Time> stamps;
  InfoLine info;
  {
    std::shared_lock lock(mu_);
    blocks = blocks_;
    // Copied under the same lock as the blocks, so that stamps[i] belongs to blocks[i].
    for (const auto& hb : heartbeats_) stamps.push_back(hb.timestamp);
    info = info_;
  }
  const float spacing = ImGui::GetStyle().ItemSpacing.x * 0.5f;
  const float height = HeartbeatBarItem::kMinHeight + ImGui::GetStyle().ScrollbarSize + 6;
  const HeartbeatBarItem* tapped = nullptr;
  ImGui::PushID(this);
  if (ImGui::BeginChild("##strip", ImVec2(0, height), false, ImGuiWindowFlags_HorizontalScrollbar)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) ImGui::SameLine(0, spacing);
      // Ids from the heartbeat's time, not its position in the strip.
      ImGui::PushID(static_cast<int>(stamps[i].Unix() ^ stamps[i].Nanos()));
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::InvisibleButton("##hb", ImVec2(HeartbeatBarItem::kMinWidth, HeartbeatBarItem::kMinHeight))) {
        // Points into the local copy, which does not change again before the tap runs.
        tapped = &blocks[i];
      }
      ImGui::PopID();
      ImGui::PopID();
      // The rectangle is that of the last item, so this must come before the next button is
      // submitted.
      dl->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), blocks[i].color().Packed(),
                        HeartbeatBarItem::kRadius);
    }
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stays outside the if.
  ImGui::EndChild();
  ImGui::PopID();
  ui::Label(info.text, {.importance = info.importance, .wrap = true});
  // The block's action is ShowInfo, which would deadlock if the shared lock above were still held.
  if (tapped != nullptr) tapped->Tapped();  // after drawing, no lock held
}

}  // namespace ostrel::widgets
