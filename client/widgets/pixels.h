// The widgets' pure computations: chart statistics and pixels, the line
// drawer and the code picture. No toolkit, no locks; every pixel write is
// clipped to the image.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/ui/image.h"
#include "client/widgets/heartbeat.h"

namespace ostrel::widgets {

inline constexpr ui::Rgba kChartBackground{26, 32, 44, 255};
inline constexpr ui::Rgba kChartGrid{45, 55, 72, 255};
inline constexpr ui::Rgba kChartArea{72, 187, 120, 40};
inline constexpr ui::Rgba kChartLine{72, 187, 120, 255};
inline constexpr ui::Rgba kCodeLight{255, 255, 255, 255};
inline constexpr ui::Rgba kCodeDark{15, 23, 42, 255};

struct LatencyStats {
  double avg = 0, min = 0, max = 0, p50 = 0, p95 = 0, p99 = 0;
};

// All zero for no samples. The k-th percentile is the sorted entry at
// n*k/100 (integer division).
LatencyStats ComputeLatencyStats(std::span<const double> latencies);
// "Avg: %.1f ms | p50: ... | Max: %.1f ms", or the no-data text.
std::string FormatLatencyStats(std::span<const double> latencies);
inline constexpr char kNoLatencyData[] = "No response time data collected yet";

// A two-pixel-thick Bresenham line: each pixel and the one below it.
void DrawLine(ui::Image& img, int x0, int y0, int x1, int y1, ui::Rgba c);

// The chart's picture of points (oldest first) at w x h pixels.
ui::Image DrawChartPixels(std::span<const LatencyPoint> points, int w, int h);

// n x n modules, row-major, true for dark: three position marks, timing
// modules and the SHA-256 digest of text in the rest. Encodes nothing.
std::vector<std::vector<bool>> GenerateQRMatrix(std::string_view text, int n);

// The code picture of text at w x h pixels (25 modules and a margin of 2).
ui::Image DrawQRPixels(std::string_view text, int w, int h);

}  // namespace ostrel::widgets
