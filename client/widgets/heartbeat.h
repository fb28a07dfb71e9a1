// The records the custom widgets draw and the status colours they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/ui/image.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::widgets {

// Which reports of one check a held heartbeat stands for. The server sends
// every check live, and the answer to a manual check reports that same
// check once more; the views keep one heartbeat for both (kPaired).
enum class CheckReport : uint8_t { kLive, kManualResult, kPaired };

// One heartbeat as the client keeps and draws it.
struct HeartbeatData {
  Time timestamp;  // with the zone it was reported in
  int64_t latency_ms = 0;
  std::string status;  // "up", "down", "pending", "maintenance" or anything else
  std::string message;
  CheckReport report = CheckReport::kLive;
};

// One latency sample of the chart.
struct LatencyPoint {
  Time timestamp;
  double latency_ms = 0;
};

// Whether the check got no answer from its target: it is not up, and its
// message (outside quoted text, which may be the user's own words) reports
// a connection that failed or a wait that ran out. Its latency is then how
// long the check took to give up, not a response time. A failed check whose
// message tells what the target answered ("HTTP status 503 not accepted")
// did get a response, however fast.
bool GotNoResponse(const HeartbeatData& hb);
// How a heartbeat's latency reads: "<word>: 12<unit>" ("Latency: 12 ms"),
// or for a check that got no response "no response", with "after
// 10000<unit>" when it waited for one.
std::string LatencyText(const HeartbeatData& hb, std::string_view word, std::string_view unit);

// The colour of a status, compared exactly: "Up" and "" are "other".
ui::Rgba StatusColor(std::string_view status);
// A bar slot without a heartbeat.
inline constexpr ui::Rgba kEmptySlotColor{108, 117, 125, 80};

}  // namespace ostrel::widgets
