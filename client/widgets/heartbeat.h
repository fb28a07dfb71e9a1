// The records the custom widgets draw and the status colours they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/ui/image.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::widgets {

// One heartbeat as the client keeps and draws it.
struct HeartbeatData {
  Time timestamp;  // with the zone it was reported in
  int64_t latency_ms = 0;
  std::string status;  // "up", "down", "pending", "maintenance" or anything else
  std::string message;
};

// One latency sample of the chart.
struct LatencyPoint {
  Time timestamp;
  double latency_ms = 0;
};

// The colour of a status, compared exactly: "Up" and "" are "other".
ui::Rgba StatusColor(std::string_view status);
// A bar slot without a heartbeat.
inline constexpr ui::Rgba kEmptySlotColor{108, 117, 125, 80};

}  // namespace ostrel::widgets
