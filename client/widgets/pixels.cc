/*
 * Computes latency statistics and paints the chart and the code picture into plain images.
 * DrawChartPixels works from back to front, with background, grid, area and then the line through
 * DrawLine. DrawQRPixels gets its modules from GenerateQRMatrix and paints each dark one as a
 * square of pixels. The functions share no changing state, so the order of calls does not matter.
 */
#include "client/widgets/pixels.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ostrel::widgets {

// The match is exact and case-sensitive; any other text, the empty one included, gets the last
// colour.
ui::Rgba StatusColor(std::string_view status) {
  if (status == "up") return {40, 167, 69, 255};
  if (status == "down") return {220, 53, 69, 255};
  if (status == "pending") return {255, 193, 7, 255};
  if (status == "maintenance") return {23, 162, 184, 255};
  return {108, 117, 125, 255};
}

LatencyStats ComputeLatencyStats(std::span<const double> latencies) {
  LatencyStats st;
  if (latencies.empty()) return st;
  // Sorting needs a copy, since the caller's samples are read-only and keep their time order.
  std::vector<double> s(latencies.begin(), latencies.end());
  double sum = 0;
  for (double v : s) sum += v;
  const size_t n = s.size();
  st.avg = sum / static_cast<double>(n);
  std::sort(s.begin(), s.end());
  st.min = s.front();
  st.max = s.back();
  // With a factor below 100 the index stays below n: 60 samples give entries 30, 57 and 59, and a
  // single sample gives entry 0 each time.
  st.p50 = s[n * 50 / 100];
  st.p95 = s[n * 95 / 100];
  st.p99 = s[n * 99 / 100];
  return st;
}

std::string FormatLatencyStats(std::span<const double> latencies) {
  if (latencies.empty()) return kNoLatencyData;
  const LatencyStats s = ComputeLatencyStats(latencies);
  return fmt::format(
      "Avg: {:.1f} ms | p50: {:.1f} ms | p95: {:.1f} ms | p99: {:.1f} ms | Min: {:.1f} ms | Max: {:.1f} ms", s.avg,
      s.p50, s.p95, s.p99, s.min, s.max);
}

void DrawLine(ui::Image& img, int x0, int y0, int x1, int y1, ui::Rgba c) {
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // The error decides when to step in y. From (2, 3) to (12, 8), dx is 10, dy is 5 and err starts
  // at 5; after two columns and one row it is 5 again.
  int err = dx - dy;
  int x = x0, y = y0;
  for (;;) {
    img.Set(x, y, c);  // Set drops pixels outside the image
    img.Set(x, y + 1, c);
    // Tested after painting, so a line whose ends are equal still paints its point.
    if (x == x1 && y == y1) break;
    // Taken once, so that both tests see the same error and one pass can step in x and y together.
    const int e2 = 2 * err;
    if (e2 > -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 < dx) {
      err += dx;
      y += sy;
    }
  }
}

ui::Image DrawChartPixels(std::span<const LatencyPoint> points, int w, int h) {
  ui::Image img(w, h, kChartBackground);
  // Before the grid: with h below 4 the grid step would be 0.
  if (w < 10 || h < 10) return img;
  const int step = h / 4;
  // A height of 40 gives rows 10, 20 and 30; a height of 42 also gives row 40, because the step is
  // rounded down.
  for (int y = step; y < h; y += step) {
    for (int x = 0; x < w; ++x) img.Set(x, y, kChartGrid);
  }
  // Before the scale: one sample would divide by n - 1 = 0.
  const size_t n = points.size();
  if (n < 2) return img;
  // Starting at 1 keeps the scale above zero when all samples are zero.
  double top = 1.0;
  for (const auto& p : points) top = std::max(top, p.latency_ms);
  const double scale = top * 1.2;
  struct Px {
    int x, y;
  };
  std::vector<Px> pts;
  pts.reserve(n);
  // Leaves 10 pixels on each side: three samples at width 200 lie at x = 10, 100 and 190.
  const double dx = static_cast<double>(w - 20) / static_cast<double>(n - 1);
  for (size_t i = 0; i < n; ++i) {
    const int x = static_cast<int>(static_cast<double>(i) * dx + 10);
    const double r = std::min(points[i].latency_ms / scale, 1.0);
    const int y = (h - 10) - static_cast<int>(r * (h - 20));
    pts.push_back({x, y});
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    const Px a = pts[i], b = pts[i + 1];
    for (int x = a.x; x <= b.x; ++x) {
      // The + 1 avoids a division by zero when two samples fall in the same column, as happens
      // with more samples than pixels.
      const double t = static_cast<double>(x - a.x) / static_cast<double>(b.x - a.x + 1);
      // a.y + t * (b.y - a.y) rather than (1 - t) * a.y + t * b.y: the latter
      // truncates 49.999... to 49 on a flat line and paints a stray area row.
      const int y_top = static_cast<int>(a.y + t * (b.y - a.y));
      // The area ends one row above the baseline at h - 10, so a zero sample paints none.
      for (int y = y_top; y <= h - 11; ++y) img.Set(x, y, kChartArea);
    }
  }
  // A second pass, because the next segment's area starts in the column where this one ends and
  // would paint over the line there.
  for (size_t i = 0; i + 1 < n; ++i) DrawLine(img, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y, kChartLine);
  return img;
}

std::vector<std::vector<bool>> GenerateQRMatrix(std::string_view text, int n) {
  // A negative count would become a huge size in the casts below.
  if (n < 0) n = 0;
  std::vector<std::vector<bool>> m(static_cast<size_t>(n), std::vector<bool>(static_cast<size_t>(n), false));
  // Drops modules outside the matrix, which the marks reach when n is below 7.
  auto set = [&](int r, int c, bool v) {
    if (r >= 0 && c >= 0 && r < n && c < n) m[static_cast<size_t>(r)][static_cast<size_t>(c)] = v;
  };
  for (auto [r0, c0] : {std::pair{0, 0}, std::pair{0, n - 7}, std::pair{n - 7, 0}}) {
    for (int a = 0; a < 7; ++a) {
      for (int b = 0; b < 7; ++b) {
        const bool ring = a == 0 || a == 6 || b == 0 || b == 6;
        const bool core = a >= 2 && a <= 4 && b >= 2 && b <= 4;
        set(r0 + a, c0 + b, ring || core);
      }
    }
  }
  for (int i = 8; i <= n - 9; ++i) {
    set(6, i, i % 2 == 0);
    set(i, 6, i % 2 == 0);
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Counts only the modules that take a digest bit. At n = 25 there are 415 of them, so after 256
  // the digest starts over.
  size_t k = 0;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      // Eight rather than seven, so that a light row and column stay beside each mark.
      const bool corner = (r < 8 && c < 8) || (r < 8 && c >= n - 8) || (r >= n - 8 && c < 8);
      if (corner || r == 6 || c == 6) continue;
      set(r, c, ((digest[(k / 8) % 32] >> (k % 8)) & 1) != 0);
      ++k;
    }
  }
  return m;
}

ui::Image DrawQRPixels(std::string_view text, int w, int h) {
  ui::Image img(w, h, kCodeLight);
  const auto m = GenerateQRMatrix(text, 25);
  // 29 is 25 modules plus a margin of 2 on both sides. A width of 180 gives cells of 6 pixels, a
  // code of 150 and an offset of 15.
  const int c = std::max(w / 29, 1);
  const int ox = (w - 25 * c) / 2, oy = (h - 25 * c) / 2;
  for (int row = 0; row < 25; ++row) {
    for (int col = 0; col < 25; ++col) {
      if (!m[static_cast<size_t>(row)][static_cast<size_t>(col)]) continue;
      for (int y = 0; y < c; ++y) {
        for (int x = 0; x < c; ++x) img.Set(col * c + ox + x, row * c + oy + y, kCodeDark);
      }
    }
  }
  return img;
}

}  // namespace ostrel::widgets
