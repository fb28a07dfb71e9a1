/*
 * Keeps latency samples and their statistics text, and draws a picture of the samples with the
 * text under it. The setters change the samples and raise the version in one locked step, then
 * UpdateStats computes the text under locks of its own. Draw copies samples, text and version
 * together and paints again only when the version or the pixel size differs from the last painted
 * one.
 */
#include "client/widgets/latency_chart.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include "client/ui/controls.h"

namespace ostrel::widgets {

// Puts the no-data text in place, so the line is not blank before the first sample.
LatencyChartWidget::LatencyChartWidget() { UpdateStats(); }

void LatencyChartWidget::SetPoints(std::span<const LatencyPoint> points) {
  {
    std::unique_lock lock(mu_);
    points_.assign(points.begin(), points.end());
    ++version_;
  }
  // UpdateStats locks mu_ itself, so the block above must have released it.
  UpdateStats();
}

void LatencyChartWidget::AddPoint(const LatencyPoint& p) {
  {
    std::unique_lock lock(mu_);
    points_.push_back(p);
    // May drop many at once: after SetPoints with 100 samples, one more makes 101 and the oldest
    // 41 go.
    if (points_.size() > kMaxPoints) points_.erase(points_.begin(), points_.end() - kMaxPoints);
    ++version_;
  }
  UpdateStats();
}

std::vector<LatencyPoint> LatencyChartWidget::Points() const {
  std::shared_lock lock(mu_);
  return points_;
}

LatencyStats LatencyChartWidget::Percentiles() const {
  std::vector<double> lat;
  {
    std::shared_lock lock(mu_);
    for (const auto& p : points_) lat.push_back(p.latency_ms);
  }
  return ComputeLatencyStats(lat);
}

std::string LatencyChartWidget::StatsLine() const {
  std::shared_lock lock(mu_);
  return stats_;
}

void LatencyChartWidget::UpdateStats() {
  std::vector<double> lat;
  {
    std::shared_lock lock(mu_);
    for (const auto& p : points_) lat.push_back(p.latency_ms);
  }
  std::string line = FormatLatencyStats(lat);
  std::unique_lock lock(mu_);
  stats_ = std::move(line);
}

void LatencyChartWidget::Draw() {
  std::vector<LatencyPoint> points;
  std::string stats;
  uint64_t version;
  {
    std::shared_lock lock(mu_);
    points = points_;
    stats = stats_;
    version = version_;
  }
  const float w_units = std::max(kMinWidth, ImGui::GetContentRegionAvail().x);
  const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
  // Pixels are units times the framebuffer scale: at scale 2, 400 x 140 units become 800 x 280
  // pixels.
  const int w_px = static_cast<int>(w_units * scale.x), h_px = static_cast<int>(kMinHeight * scale.y);
  // Regenerated whenever the samples or the pixel size change.
  if (version != drawn_version_ || w_px != drawn_w_ || h_px != drawn_h_) {
    texture_.Upload(DrawChartPixels(points, w_px, h_px));
    drawn_version_ = version;
    drawn_w_ = w_px;
    drawn_h_ = h_px;
  }
  if (texture_.valid()) {
    ImGui::Image(texture_.id(), ImVec2(w_units, kMinHeight));
  } else {
    // Takes the picture's space, so the text below keeps its place without a texture.
    ImGui::Dummy(ImVec2(w_units, kMinHeight));
  }
  ui::Label(stats, {.importance = ui::Importance::kLow, .wrap = true});
}

}  // namespace ostrel::widgets
