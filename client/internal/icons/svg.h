// A reader for the small SVG subset the client's icons are written in.
//
// Supported: one <svg> root with line, polyline, polygon, rect (rx/ry),
// circle, ellipse and path (M L H V C S Q T A Z, absolute and relative)
// children. Everything else (transforms, styles, fills, groups, text) is
// refused, so a drawing that would not come out as written fails to load.
// Curves and arcs are flattened into polylines in the view box's units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::icons {

struct Point {
  float x = 0, y = 0;
};

struct Polyline {
  std::vector<Point> points;
  bool closed = false;
};

struct Drawing {
  float view_width = 0, view_height = 0;
  std::vector<Polyline> lines;
  // Root attributes as written, for checks of the set's common look.
  std::string fill, stroke, stroke_width, linecap, linejoin;
};

Result<Drawing> ParseSvg(std::string_view text);

// The subpaths of a path's "d" attribute, flattened.
Result<std::vector<Polyline>> ParsePathData(std::string_view d);

}  // namespace ostrel::icons
