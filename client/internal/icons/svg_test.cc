#include "client/internal/icons/svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ostrel::icons {
namespace {

struct Pt {
  float x, y;
};

void ExpectNear(const Point& got, Pt want, const std::string& where) {
  EXPECT_NEAR(got.x, want.x, 1e-3) << where;
  EXPECT_NEAR(got.y, want.y, 1e-3) << where;
}

TEST(ParsePathData, LinePathsFollowTheGrammarsTraps) {
  struct Case {
    std::string d;
    std::vector<Pt> want;  // the points of the one subpath
    bool closed;
  };
  const std::vector<Case> cases = {
      {"M1 2L3 4", {{1, 2}, {3, 4}}, false},
      // Extra pairs after M are lines; after m relative lines.
      {"M1 1 2 2 3 3", {{1, 1}, {2, 2}, {3, 3}}, false},
      {"m1 1 2 2", {{1, 1}, {3, 3}}, false},
      // Numbers run together without separators.
      {"M1.5.5L-1-2", {{1.5f, 0.5f}, {-1, -2}}, false},
      {"M0,0l1e1 2E-1", {{0, 0}, {10, 0.2f}}, false},
      {"M2 2H5V7h-1v-2", {{2, 2}, {5, 2}, {5, 7}, {4, 7}, {4, 5}}, false},
      // Z goes back to the start; a closing point on the start is dropped.
      {"M0 0L4 0L4 4L0 0Z", {{0, 0}, {4, 0}, {4, 4}}, true},
  };
  for (const auto& c : cases) {
    auto got = ParsePathData(c.d);
    ASSERT_TRUE(got.ok()) << c.d << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << c.d;
    const auto& line = (*got)[0];
    EXPECT_EQ(line.closed, c.closed) << c.d;
    ASSERT_EQ(line.points.size(), c.want.size()) << c.d;
    for (size_t i = 0; i < c.want.size(); ++i) ExpectNear(line.points[i], c.want[i], c.d);
  }
}

TEST(ParsePathData, CurvesEndWhereTheyShould) {
  struct Case {
    std::string d;
    Pt end;
    Pt probe;  // a point the curve must pass near (its midpoint)
  };
  const std::vector<Case> cases = {
      // A half circle of radius 5 from (0,5) to (10,5) through (5,0) (sweep 1 is clockwise on screen).
      {"M0 5A5 5 0 0 1 10 5", {10, 5}, {5, 0}},
      // Flags run together and radii too small are scaled up: same half circle.
      {"M0 5a1 1 0 0110 0", {10, 5}, {5, 0}},
      {"M0 5A5 5 0 0 0 10 5", {10, 5}, {5, 10}},
      // S reflects the previous C's second control point.
      {"M0 0C0 10 10 10 10 0S20 -10 20 0", {20, 0}, {10, 0}},
      // T after Q reflects; the symmetric wave crosses y=0 at x=10.
      {"M0 0Q5 10 10 0T20 0", {20, 0}, {10, 0}},
  };
  for (const auto& c : cases) {
    auto got = ParsePathData(c.d);
    ASSERT_TRUE(got.ok()) << c.d << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << c.d;
    const auto& pts = (*got)[0].points;
    ExpectNear(pts.back(), c.end, c.d);
    float best = 1e9f;
    for (const auto& p : pts) best = std::min(best, std::hypot(p.x - c.probe.x, p.y - c.probe.y));
    EXPECT_LT(best, 0.35f) << c.d;
  }
}

TEST(ParsePathData, SWithoutAPreviousCurveUsesTheCurrentPoint) {
  // S after L takes the current point as its first control point, so the
  // curve never bulges beyond its second control point's side.
  auto got = ParsePathData("M0 0L10 0S20 10 20 0");
  ASSERT_TRUE(got.ok());
  for (const auto& p : (*got)[0].points) EXPECT_GE(p.y, -1e-3);
}

TEST(ParsePathData, RefusesWhatItCannotDraw) {
  for (const char* d : {"", "L1 1", "M1", "M1 1X2 2", "M0 0A1 1 0 2 1 3 3", "M0 0C1 1 2 2"}) {
    EXPECT_FALSE(ParsePathData(d).ok()) << d;
  }
}

TEST(ParseSvg, RefusesUnsupportedMarkup) {
  const std::string head = R"(<svg viewBox="0 0 24 24" fill="none" stroke="#ffffff" stroke-width="2">)";
  for (const std::string body :
       {R"(<g/>)", R"x(<path d="M0 0L1 1" transform="scale(2)"/>)x", R"(<path d="M0 0L1 1" style="fill:red"/>)",
        R"(<text x="1" y="1"/>)", R"(<line x1="1" y1="1" x2="2" y2="2">)"}) {
    EXPECT_FALSE(ParseSvg(head + body + "</svg>").ok()) << body;
  }
  EXPECT_FALSE(ParseSvg(R"(<svg viewBox="0 0 24 24" fill="red"><line x1="1" y1="1" x2="2" y2="2"/></svg>)").ok());
  EXPECT_FALSE(ParseSvg(head + R"(<line x1="1" y1="1" x2="2" y2="2"/>)").ok());  // no </svg>
  EXPECT_TRUE(ParseSvg(head + R"(<line x1="1" y1="1" x2="2" y2="2"/></svg>)").ok());
}

TEST(ParseSvg, RoundedRectKeepsItsCornersInsideTheBox) {
  auto d = ParseSvg(R"(<svg viewBox="0 0 24 24" fill="none"><rect x="2" y="4" width="6" height="6" rx="3"/></svg>)");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  ASSERT_EQ(d->lines.size(), 1u);
  const auto& pts = d->lines[0].points;
  EXPECT_TRUE(d->lines[0].closed);
  for (const auto& p : pts) {
    // rx 3 on a 6-wide square is a circle of radius 3 around (5, 7).
    EXPECT_NEAR(std::hypot(p.x - 5, p.y - 7), 3.0f, 1e-3);
  }
}

}  // namespace
}  // namespace ostrel::icons
