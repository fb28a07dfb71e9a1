// A scrollable row of status blocks, one per recent heartbeat (newest on the
// right), with an information line under it that a tapped block fills in.
// Setters may be called from any thread; Draw runs on the UI thread.
#pragma once

#include <functional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "client/ui/image.h"
#include "client/ui/theme.h"
#include "client/widgets/heartbeat.h"

namespace ostrel::widgets {

// One block: its colour and what a tap on it does.
class HeartbeatBarItem {
 public:
  HeartbeatBarItem(ui::Rgba color, std::function<void()> on_tapped) : color_(color), on_tapped_(std::move(on_tapped)) {}
  ui::Rgba color() const { return color_; }
  // Runs the tap action when there is one.
  void Tapped() const {
    if (on_tapped_) on_tapped_();
  }
  void TriggerTap() const { Tapped(); }

  static constexpr float kMinWidth = 8, kMinHeight = 28, kRadius = 2;

 private:
  ui::Rgba color_;
  std::function<void()> on_tapped_;
};

// "[15:04:05] down | Latency: 120 ms | HTTP status 503 not accepted", or
// "[15:04:05] down | no response after 10000 ms | i/o timeout", the time of
// day in the heartbeat's own zone.
std::string FormatHeartbeatInfo(const HeartbeatData& hb);
inline constexpr char kStripHint[] = "Hover or click a block to view heartbeat details (Timestamp & Latency)";

class HeartbeatStripWidget {
 public:
  // Keeps max_bars blocks; 50 when max_bars <= 0.
  explicit HeartbeatStripWidget(int max_bars);
  // Blocks point back at their strip.
  HeartbeatStripWidget(const HeartbeatStripWidget&) = delete;
  HeartbeatStripWidget& operator=(const HeartbeatStripWidget&) = delete;

  int MaxBars() const;
  // Keeps only the newest n (50 when n <= 0).
  void SetMaxBars(int n);
  // The newest MaxBars() of hbs (oldest first) replace what is held.
  void SetHeartbeats(std::span<const HeartbeatData> hbs);
  // Appends one, dropping the oldest beyond MaxBars().
  void AddHeartbeat(const HeartbeatData& hb);

  std::vector<HeartbeatData> Heartbeats() const;
  // The blocks as last rebuilt, oldest first.
  std::vector<HeartbeatBarItem> Blocks() const;
  struct InfoLine {
    std::string text;
    ui::Importance importance;
  };
  InfoLine Info() const;
  // The information line goes back to the hint (another monitor is shown).
  void ShowHint();

  // UI thread.
  void Draw();

 private:
  void RebuildLocked();
  void ShowInfo(const HeartbeatData& hb);

  mutable std::shared_mutex mu_;  // guards the fields below
  std::vector<HeartbeatData> heartbeats_;
  int max_bars_;
  std::vector<HeartbeatBarItem> blocks_;
  InfoLine info_{kStripHint, ui::Importance::kLow};
};

}  // namespace ostrel::widgets
