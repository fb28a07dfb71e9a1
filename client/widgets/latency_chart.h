// A line chart of recent latencies with a statistics line under it.
// Setters may be called from any thread; Draw runs on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "client/ui/texture.h"
#include "client/widgets/pixels.h"

namespace ostrel::widgets {

class LatencyChartWidget {
 public:
  static constexpr size_t kMaxPoints = 60;  // kept by AddPoint
  static constexpr float kMinWidth = 400, kMinHeight = 140;

  LatencyChartWidget();

  // Holds a copy of all of points (no limit here), oldest first.
  void SetPoints(std::span<const LatencyPoint> points);
  // Appends one sample, keeping the newest kMaxPoints.
  void AddPoint(const LatencyPoint& p);
  void Clear() { SetPoints({}); }

  std::vector<LatencyPoint> Points() const;
  // Average, minimum, maximum and percentiles of the held samples.
  LatencyStats Percentiles() const;
  std::string StatsLine() const;

  // UI thread.
  void Draw();

 private:
  void UpdateStats();

  mutable std::shared_mutex mu_;  // guards the fields below
  std::vector<LatencyPoint> points_;
  std::string stats_;
  uint64_t version_ = 0;  // bumped on every change

  // UI thread only.
  ui::Texture texture_;
  uint64_t drawn_version_ = UINT64_MAX;
  int drawn_w_ = 0, drawn_h_ = 0;
};

}  // namespace ostrel::widgets
