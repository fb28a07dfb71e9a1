// A fixed row of small status rectangles for the most recent heartbeats,
// newest on the right. Setters from any thread; Draw on the UI thread.
#pragma once

#include <shared_mutex>
#include <span>
#include <vector>

#include "client/ui/image.h"
#include "client/widgets/heartbeat.h"

namespace ostrel::widgets {

class MultipartBarWidget {
 public:
  static constexpr float kSlotWidth = 9, kSlotHeight = 13, kRadius = 2;

  // n slots, 20 when n <= 0, all empty.
  explicit MultipartBarWidget(int n);

  // Colours the slots from the newest BarsCount() entries of pings (oldest
  // first), right-aligned; slots to their left are empty.
  void SetPings(std::span<const HeartbeatData> pings);
  int BarsCount() const;
  // The slot colours, left to right.
  std::vector<ui::Rgba> Rectangles() const;

  // UI thread.
  void Draw();

 private:
  mutable std::shared_mutex mu_;  // guards rects_
  const int bars_count_;
  std::vector<ui::Rgba> rects_;
};

}  // namespace ostrel::widgets
