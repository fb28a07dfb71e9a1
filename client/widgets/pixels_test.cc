/*
 * Checks the statistics, the line drawer, the chart and the code picture against exact numbers and
 * single pixels. The expected places follow from the chart's margin of 10 pixels, its headroom
 * factor of 1.2 and the 25-module layout, so changing one of these in the drawing code means
 * working out the numbers here again. Nothing here needs a window or a texture.
 */
#include "client/widgets/pixels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::widgets {
namespace {

// All samples share one default time, which is enough because the chart spaces them by index.
std::vector<LatencyPoint> Points(std::vector<double> lat) {
  std::vector<LatencyPoint> out;
  for (double v : lat) out.push_back({Time(), v});
  return out;
}

TEST(LatencyStats, PercentilesTakeTheSortedEntryAtNTimesKOver100) {
  // Sorted, these are 10, 20, 30. Index 3 * 50 / 100 = 1 gives 20, and both 3 * 95 / 100 and 3 *
  // 99 / 100 give 2, hence 30.
  EXPECT_EQ(FormatLatencyStats(std::vector<double>{30, 10, 20}),
            "Avg: 20.0 ms | p50: 20.0 ms | p95: 30.0 ms | p99: 30.0 ms | Min: 10.0 ms | Max: 30.0 ms");
  EXPECT_EQ(FormatLatencyStats({}), "No response time data collected yet");
  const LatencyStats one = ComputeLatencyStats(std::vector<double>{7.25});
  EXPECT_EQ(one.p50, 7.25);
  EXPECT_EQ(one.p99, 7.25);
  EXPECT_EQ(one.avg, 7.25);
  // Index 2 * 50 / 100 = 1 picks the larger entry; there is no averaging to 7.
  const LatencyStats two = ComputeLatencyStats(std::vector<double>{5, 9});
  EXPECT_EQ(two.p50, 9);
  EXPECT_EQ(two.p95, 9);
  std::vector<double> sixty;
  // Once sorted, each entry equals its index, so the expected percentiles are the indices
  // themselves.
  for (int i = 59; i >= 0; --i) sixty.push_back(i);  // unsorted on purpose
  const LatencyStats s = ComputeLatencyStats(sixty);
  EXPECT_EQ(s.p50, 30);
  EXPECT_EQ(s.p95, 57);
  EXPECT_EQ(s.p99, 59);
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.max, 59);
  EXPECT_EQ(ComputeLatencyStats({}).avg, 0);
}

TEST(DrawLine, IsTwoPixelsThickFromEndToEndAndClipped) {
  ui::Image img(20, 20);
  const ui::Rgba c{1, 2, 3, 255};
  // Ten columns across and five rows down, so y steps once for every two columns.
  DrawLine(img, 2, 3, 12, 8, c);
  EXPECT_EQ(img.At(2, 3), c);
  EXPECT_EQ(img.At(2, 4), c);
  EXPECT_EQ(img.At(12, 8), c);
  EXPECT_EQ(img.At(12, 9), c);
  EXPECT_NE(img.At(13, 8), c);
  // Each column of a shallow line holds exactly two pixels.
  for (int x = 2; x <= 12; ++x) {
    int n = 0;
    // Each comparison adds 0 or 1. A shallow line moves on in x with every step, so it visits a
    // column once and leaves a pixel and the one below it.
    for (int y = 0; y < 20; ++y) n += img.At(x, y) == c;
    EXPECT_EQ(n, 2) << "column " << x;
  }
  // The diagonal passes through both corners, which shows that clipping drops single pixels and
  // does not end the line early.
  DrawLine(img, -50, -50, 70, 70, c);  // runs far outside; must not write there
  EXPECT_EQ(img.At(0, 0), c);
  EXPECT_EQ(img.At(19, 19), c);
}

TEST(ChartPixels, TooSmallRastersShowOnlyTheBackground) {
  // Nine is one below the limit, tried for each side in turn. The 0 x 0 case has no pixels to
  // compare and only shows that the call returns.
  for (auto [w, h] : {std::pair{9, 200}, std::pair{200, 9}, std::pair{0, 0}}) {
    const ui::Image img = DrawChartPixels(Points({1, 50, 3}), w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(img.At(x, y), kChartBackground) << w << "x" << h;
  }
}

TEST(ChartPixels, FewerThanTwoSamplesDrawOnlyTheGrid) {
  // The grid step is 40 / 4 = 10, and column 50 stands for the whole width.
  const ui::Image img = DrawChartPixels(Points({42}), 100, 40);
  for (int y = 0; y < 40; ++y) {
    const ui::Rgba want = (y == 10 || y == 20 || y == 30) ? kChartGrid : kChartBackground;
    EXPECT_EQ(img.At(50, y), want) << "row " << y;
  }
}

TEST(ChartPixels, ZeroLatenciesLieOnTheBaselineWithNoArea) {
  const int w = 120, h = 60;
  // The top stays at 1, so each sample has y = 60 - 10 = 50. The line covers rows 50 and 51, and
  // the area, which must end at row 49, has nothing to fill.
  const ui::Image img = DrawChartPixels(Points({0, 0, 0}), w, h);
  for (int x = 10; x <= w - 10; ++x) {
    EXPECT_EQ(img.At(x, h - 10), kChartLine) << x;
    EXPECT_EQ(img.At(x, h - 9), kChartLine) << x;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_NE(img.At(x, y), kChartArea);
}

TEST(ChartPixels, ScalesTheLargestSampleToFiveSixthsAndFillsBelow) {
  const int w = 200, h = 140;
  const ui::Image img = DrawChartPixels(Points({100, 100}), w, h);
  // r = 100 / 120; y = 130 - trunc(0.8333 * 120) = 30.
  EXPECT_EQ(img.At(10, 30), kChartLine);
  EXPECT_EQ(img.At(10, 31), kChartLine);
  EXPECT_EQ(img.At(190, 30), kChartLine);
  // The probed rows avoid the grid, which lies at 35, 70 and 105 for this height.
  EXPECT_EQ(img.At(100, 29), kChartBackground);
  EXPECT_EQ(img.At(100, 60), kChartArea);
  EXPECT_EQ(img.At(100, h - 11), kChartArea);
  EXPECT_EQ(img.At(100, h - 10), kChartBackground);
}

TEST(QRMatrix, HasMarksSeparatorsTimingAndDigestBits) {
  const auto m = GenerateQRMatrix("", 25);
  ASSERT_EQ(m.size(), 25u);
  // Position marks: ring and core dark, the ring's inside light.
  for (auto [r0, c0] : {std::pair{0, 0}, std::pair{0, 18}, std::pair{18, 0}}) {
    EXPECT_TRUE(m[r0][c0]);
    EXPECT_TRUE(m[r0 + 6][c0 + 6]);
    EXPECT_TRUE(m[r0 + 3][c0 + 3]);
    EXPECT_FALSE(m[r0 + 1][c0 + 1]);
    EXPECT_FALSE(m[r0 + 1][c0 + 3]);
  }
  // Separators beside the marks.
  for (int i = 0; i < 8; ++i) {
    // These stay light because the digest loop skips them and the matrix starts out light. Index
    // 17 is 25 - 8, the near side of the far marks.
    EXPECT_FALSE(m[7][i]);
    EXPECT_FALSE(m[i][7]);
    EXPECT_FALSE(m[7][24 - i]);
    EXPECT_FALSE(m[i][17]);
    EXPECT_FALSE(m[17][i]);
    EXPECT_FALSE(m[24 - i][7]);
  }
  for (int i = 8; i <= 16; ++i) {
    EXPECT_EQ(m[6][i], i % 2 == 0) << i;
    EXPECT_EQ(m[i][6], i % 2 == 0) << i;
  }
  // SHA-256("") begins e3 b0: row 0 columns 8..15 hold 0xe3 from bit 0 up,
  // column 16 bit 0 of 0xb0.
  const bool e3[] = {true, true, false, false, false, true, true, true};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m[0][8 + i], e3[i]) << "bit " << i;
  EXPECT_FALSE(m[0][16]);
  // Equal texts give equal pictures; others differ.
  EXPECT_EQ(GenerateQRMatrix("topic", 25), GenerateQRMatrix("topic", 25));
  EXPECT_NE(GenerateQRMatrix("topic", 25), GenerateQRMatrix("topid", 25));
}

TEST(QRPixels, NarrowRastersUseOnePixelCellsCutAtTheEdges) {
  const ui::Image img = DrawQRPixels("x", 20, 20);    // cell 1, offset (20 - 25) / 2 = -2
  EXPECT_EQ(img.At(0, 0), kCodeDark);                 // module (2, 2), core of a mark
  // At takes x first, while modules are named row first: y = 1 less the offset of -2 is row 3.
  EXPECT_EQ(img.At(0, 1), kCodeDark);                 // module (3, 2)
  EXPECT_EQ(img.At(0, 5), kCodeLight);                // module (7, 2), separator
  const ui::Image big = DrawQRPixels("x", 290, 290);  // cell 10, offset 20
  // Pixel 19 is the last of the margin, and 20 to 29 are the first module.
  EXPECT_EQ(big.At(19, 19), kCodeLight);
  EXPECT_EQ(big.At(20, 20), kCodeDark);
  EXPECT_EQ(big.At(29, 29), kCodeDark);
  // (35 - 20) / 10 rounds down to 1, between the ring and the core.
  EXPECT_EQ(big.At(35, 35), kCodeLight);  // module (1, 1)
}

}  // namespace
}  // namespace ostrel::widgets
