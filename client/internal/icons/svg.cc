/*
 * Turns a small, strict subset of SVG into polylines in view box units. ParseSvg pulls one tag at
 * a time from XmlReader and converts each shape to outlines; path data goes through ParsePathData,
 * where PathBuilder takes its numbers from a PathReader that also serves plain number attributes.
 * Curves are flattened during parsing, so drawing needs only points and a closed flag. An element,
 * attribute or path command outside the subset fails the whole parse instead of being skipped. The
 * readers only view their text, which must outlive them, while the resulting drawing owns its
 * data.
 */
#include "client/internal/icons/svg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numbers>
#include <optional>
#include <string>

namespace ostrel::icons {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr int kCubicSegments = 16;
constexpr int kQuadSegments = 12;
constexpr int kCircleSegments = 48;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// ---- path data ----

class PathReader {
 public:
  explicit PathReader(std::string_view d) : d_(d) {}

  void SkipSeparators() {
    while (i_ < d_.size() && (IsSpace(d_[i_]) || d_[i_] == ',')) ++i_;
  }
  // Trailing blanks and commas are consumed first, so they count as the end.
  bool AtEnd() {
    SkipSeparators();
    return i_ >= d_.size();
  }
  // The next command letter, if one comes next.
  std::optional<char> Command() {
    SkipSeparators();
    // The letter e is left alone because it belongs to a number's exponent and is no path command.
    // The cast matters: isalpha is undefined for negative char values.
    if (i_ < d_.size() && std::isalpha(static_cast<unsigned char>(d_[i_])) && d_[i_] != 'e' && d_[i_] != 'E') {
      return d_[i_++];
    }
    return std::nullopt;
  }
  // Looks at one character without consuming it. A lone "-" therefore answers true, and the Number
  // call that follows reports the failure.
  bool NumberNext() {
    SkipSeparators();
    if (i_ >= d_.size()) return false;
    const char c = d_[i_];
    return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
  }
  // Numbers need no separator between them: "1.5.5" is 1.5 then .5 and
  // "-1-2" is -1 then -2.
  std::optional<float> Number() {
    SkipSeparators();
    // Remembered so that a failed read can go back, which leaves the position in error messages at
    // the start of the bad token.
    const size_t start = i_;
    if (i_ < d_.size() && (d_[i_] == '-' || d_[i_] == '+')) ++i_;
    bool digits = false, dot = false;
    while (i_ < d_.size()) {
      const char c = d_[i_];
      if (std::isdigit(static_cast<unsigned char>(c))) {
        digits = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      ++i_;
    }
    if (!digits) {
      i_ = start;
      return std::nullopt;
    }
    // The exponent is taken only if a digit follows it, so j runs ahead on trial: "2e3" is read
    // whole, while "2em" gives 2 and leaves "em" unread.
    if (i_ < d_.size() && (d_[i_] == 'e' || d_[i_] == 'E')) {
      size_t j = i_ + 1;
      if (j < d_.size() && (d_[j] == '-' || d_[j] == '+')) ++j;
      if (j < d_.size() && std::isdigit(static_cast<unsigned char>(d_[j]))) {
        while (j < d_.size() && std::isdigit(static_cast<unsigned char>(d_[j]))) ++j;
        i_ = j;
      }
    }
    // strtof needs a terminated string and the view has no terminator, so it gets a copy of
    // exactly the accepted characters.
    return std::strtof(std::string(d_.substr(start, i_ - start)).c_str(), nullptr);
  }
  // Arc flags are single digits and may run together ("a2 2 0 011 1").
  std::optional<bool> Flag() {
    // Reads a single character where Number would take the whole run: "011" gives the flags 0 and
    // 1 and leaves 1 as the x coordinate.
    SkipSeparators();
    if (i_ < d_.size() && (d_[i_] == '0' || d_[i_] == '1')) return d_[i_++] == '1';
    return std::nullopt;
  }
  size_t pos() const { return i_; }

 private:
  std::string_view d_;
  size_t i_ = 0;
};

// The signed angle from u to v, between -pi and pi, from their cross and dot products. From (1, 0)
// to (0, 1) it is pi/2, which is clockwise on screen because y points down.
float VecAngle(float ux, float uy, float vx, float vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); }

// Appends the arc from p0 to p1 without p0, after the endpoint-to-centre
// conversion of the SVG implementation notes (radii scaled up when too small).
void AppendArc(std::vector<Point>& out, Point p0, float rx, float ry, float angle_deg, bool large, bool sweep,
               Point p1) {
  if (p0.x == p1.x && p0.y == p1.y) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  // An ellipse without a radius is drawn as a straight line, which also keeps the divisions by rx
  // and ry below away from zero.
  if (rx == 0 || ry == 0) {
    out.push_back(p1);
    return;
  }
  const float phi = angle_deg * kPi / 180.0f;
  const float c = std::cos(phi), s = std::sin(phi);
  // Half the chord, turned by -phi, gives the start point in a frame aligned with the ellipse's
  // axes and centred on the chord's midpoint.
  const float dx2 = (p0.x - p1.x) / 2, dy2 = (p0.y - p1.y) / 2;
  const float x1p = c * dx2 + s * dy2, y1p = -s * dx2 + c * dy2;
  // Above 1 the chord is too long for the radii. With a chord of 10 and radii of 3, lambda is
  // 25/9, so both radii grow by 5/3 to 5 and the arc becomes a half circle.
  const float lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const float num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  const float den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  // After scaling, num should be zero but rounding can make it slightly negative; without the
  // clamp the square root would be NaN and spoil every inner point.
  float coef = den == 0 ? 0 : std::sqrt(std::max(0.0f, num / den));
  // Two ellipses of this size pass through both end points, and the sign picks the centre that
  // fits the two flags.
  if (large == sweep) coef = -coef;
  const float cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
  const float cx = c * cxp - s * cyp + (p0.x + p1.x) / 2, cy = s * cxp + c * cyp + (p0.y + p1.y) / 2;
  const float ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const float vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
  const float theta1 = VecAngle(1, 0, ux, uy);
  float dtheta = VecAngle(ux, uy, vx, vy);
  // VecAngle gives the short way round, so the sweep flag may require a full turn more or less:
  // -90 degrees with sweep set becomes 270.
  if (!sweep && dtheta > 0) dtheta -= 2 * kPi;
  if (sweep && dtheta < 0) dtheta += 2 * kPi;
  // Steps are at most 11.25 degrees, so an arc of 100 degrees takes 9; even a tiny arc gets one
  // inner point.
  const int n = std::max(2, static_cast<int>(std::ceil(std::fabs(dtheta) / (kPi / 16))));
  for (int k = 1; k < n; ++k) {
    const float t = theta1 + dtheta * static_cast<float>(k) / static_cast<float>(n);
    // The point is computed on the axis-aligned ellipse, then turned back by phi and moved to the
    // centre.
    const float ex = rx * std::cos(t), ey = ry * std::sin(t);
    out.push_back({c * ex - s * ey + cx, s * ex + c * ey + cy});
  }
  out.push_back(p1);  // exact end point, free of rounding
}

// Starts at k = 1 because the outline already ends with p0. At the last step t is exactly 1, so
// the curve ends on p1 without rounding.
void AppendCubic(std::vector<Point>& out, Point p0, Point c1, Point c2, Point p1) {
  for (int k = 1; k <= kCubicSegments; ++k) {
    const float t = static_cast<float>(k) / kCubicSegments, u = 1 - t;
    out.push_back({u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p1.x,
                   u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p1.y});
  }
}

// Follows the same scheme as AppendCubic. From (0, 0) to (12, 0) with the control point at (6,
// 12), step 6 has t = 0.5 and gives (6, 6).
void AppendQuad(std::vector<Point>& out, Point p0, Point c1, Point p1) {
  for (int k = 1; k <= kQuadSegments; ++k) {
    const float t = static_cast<float>(k) / kQuadSegments, u = 1 - t;
    out.push_back({u * u * p0.x + 2 * u * t * c1.x + t * t * p1.x, u * u * p0.y + 2 * u * t * c1.y + t * t * p1.y});
  }
}

Polyline Ellipse(float cx, float cy, float rx, float ry) {
  Polyline p;
  p.closed = true;
  // The first point is not repeated at the end; the closed flag supplies the last edge.
  for (int k = 0; k < kCircleSegments; ++k) {
    const float t = 2 * kPi * static_cast<float>(k) / kCircleSegments;
    p.points.push_back({cx + rx * std::cos(t), cy + ry * std::sin(t)});
  }
  return p;
}

// ---- XML ----

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  bool closing = false;       // </name>
  bool self_closing = false;  // <name ... />
};

// Reads tags and nothing else: character data between them, comments and declarations are errors,
// and entities in values stay as written. It does not track nesting, which is left to ParseSvg.
class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  bool AtEnd() {
    Skip();
    return i_ >= s_.size();
  }

  Result<Element> Next() {
    Skip();
    if (i_ >= s_.size() || s_[i_] != '<') return Fail("expected '<'");
    ++i_;
    Element e;
    if (i_ < s_.size() && s_[i_] == '/') {
      e.closing = true;
      ++i_;
    }
    e.name = Name();
    if (e.name.empty()) return Fail("expected an element name");
    for (;;) {
      Skip();
      if (i_ >= s_.size()) return Fail("unterminated element");
      if (s_[i_] == '>') {
        ++i_;
        return e;
      }
      if (s_[i_] == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
        i_ += 2;
        e.self_closing = true;
        return e;
      }
      // A closing tag may hold blanks after its name but no attributes.
      if (e.closing) return Fail("unexpected text in a closing tag");
      std::string key = Name();
      if (key.empty()) return Fail("expected an attribute name");
      Skip();
      if (i_ >= s_.size() || s_[i_] != '=') return Fail("expected '=' after " + key);
      ++i_;
      Skip();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return Fail("expected a quoted value");
      const char q = s_[i_++];
      // Only the quote that opened the value ends it, so the other kind may appear inside.
      const size_t end = s_.find(q, i_);
      if (end == std::string_view::npos) return Fail("unterminated attribute value");
      // emplace keeps the first value and reports a repeat, which is made an error so that neither
      // value is dropped silently.
      if (!e.attrs.emplace(key, std::string(s_.substr(i_, end - i_))).second) return Fail("repeated attribute " + key);
      i_ = end + 1;
    }
  }

 private:
  void Skip() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  // May return an empty string, which callers must check. Colons are accepted so that a prefixed
  // name is read whole and CheckAttrs can name it in its error.
  std::string Name() {
    const size_t start = i_;
    while (i_ < s_.size() &&
           (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' || s_[i_] == ':' || s_[i_] == '_')) {
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }
  Error Fail(const std::string& what) const { return Error::New(fmt::format("svg: {} at byte {}", what, i_)); }

  std::string_view s_;
  size_t i_ = 0;
};

// The fallback applies only to a missing attribute, never to a malformed one. The number must fill
// the whole value, so "24px" is refused.
Result<float> NumberAttr(const Element& e, const std::string& key, std::optional<float> fallback = std::nullopt) {
  auto it = e.attrs.find(key);
  if (it == e.attrs.end()) {
    if (fallback) return *fallback;
    return Error::New(fmt::format("svg: <{}> lacks {}", e.name, key));
  }
  PathReader r(it->second);
  auto v = r.Number();
  if (!v || !r.AtEnd()) return Error::New(fmt::format("svg: <{}> has a bad {} \"{}\"", e.name, key, it->second));
  return *v;
}

Result<std::vector<Point>> PointList(const Element& e) {
  auto it = e.attrs.find("points");
  if (it == e.attrs.end()) return Error::New(fmt::format("svg: <{}> lacks points", e.name));
  PathReader r(it->second);
  std::vector<Point> pts;
  while (!r.AtEnd()) {
    auto x = r.Number();
    auto y = r.Number();
    // An odd count ends here: in "0,0 5,5 7" the 7 is read as x and finds no y.
    if (!x || !y) return Error::New(fmt::format("svg: <{}> has bad points", e.name));
    pts.push_back({*x, *y});
  }
  if (pts.size() < 2) return Error::New(fmt::format("svg: <{}> needs two points", e.name));
  return pts;
}

Result<Polyline> RoundedRect(const Element& e) {
  auto x = NumberAttr(e, "x", 0.0f), y = NumberAttr(e, "y", 0.0f);
  auto w = NumberAttr(e, "width"), h = NumberAttr(e, "height");
  if (!x) return x.error();
  if (!y) return y.error();
  if (!w) return w.error();
  if (!h) return h.error();
  const bool has_rx = e.attrs.count("rx") != 0, has_ry = e.attrs.count("ry") != 0;
  auto rx = NumberAttr(e, "rx", 0.0f), ry = NumberAttr(e, "ry", 0.0f);
  if (!rx) return rx.error();
  if (!ry) return ry.error();
  float rxv = *rx, ryv = *ry;
  // One given radius stands for both, so rx="2" alone gives corners of 2 by 2.
  if (has_rx && !has_ry) ryv = rxv;
  if (has_ry && !has_rx) rxv = ryv;
  // Radii stop at half the side, so opposite corners cannot overlap: a width of 10 with rx="8"
  // gets 5.
  rxv = std::min(std::fabs(rxv), *w / 2);
  ryv = std::min(std::fabs(ryv), *h / 2);
  Polyline p;
  p.closed = true;
  const float x0 = *x, y0 = *y, x1 = *x + *w, y1 = *y + *h;
  if (rxv == 0 || ryv == 0) {
    p.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    return p;
  }
  // The outline runs clockwise from the left end of the top edge; each push ends a straight side
  // and each arc turns the corner to the next.
  p.points.push_back({x0 + rxv, y0});
  p.points.push_back({x1 - rxv, y0});
  // back() refers into the vector that AppendArc grows. This works because p0 is taken by value;
  // as a reference it could dangle after a reallocation.
  AppendArc(p.points, p.points.back(), rxv, ryv, 0, false, true, {x1, y0 + ryv});
  p.points.push_back({x1, y1 - ryv});
  AppendArc(p.points, p.points.back(), rxv, ryv, 0, false, true, {x1 - rxv, y1});
  p.points.push_back({x0 + rxv, y1});
  AppendArc(p.points, p.points.back(), rxv, ryv, 0, false, true, {x0, y1 - ryv});
  p.points.push_back({x0, y0 + ryv});
  AppendArc(p.points, p.points.back(), rxv, ryv, 0, false, true, {x0 + rxv, y0});
  p.points.pop_back();  // the start again; the outline is closed
  return p;
}

// Refuses attributes such as transform or style, since ignoring them would give a drawing that
// differs from the text.
Error CheckAttrs(const Element& e, std::initializer_list<const char*> allowed) {
  for (const auto& [k, v] : e.attrs) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || k == a;
    if (!ok) return Error::New(fmt::format("svg: <{}> has unsupported attribute {}", e.name, k));
  }
  return {};
}

}  // namespace

namespace {

// The outlines of one path's data, one drawing command at a time. Each step
// reads its numbers from the reader and fails naming what was missing.
class PathBuilder {
 public:
  // The reader is shared with ParsePathData, so numbers read here move the position from which the
  // next command is read.
  explicit PathBuilder(PathReader& r) : r_(r) {}

  // One set of coordinates of command c (lower case: relative); first for
  // the set right after the letter.
  Error Step(char c, bool first) {
    const bool rel = std::islower(static_cast<unsigned char>(c)) != 0;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Absolute commands get a zero base, so handlers can add it either way: from (3, 4), "l2 1"
    // leads to (5, 5) and "L2 1" to (2, 1).
    const Point base = rel ? cur_ : Point{};
    Error err;
    switch (up) {
      case 'M': err = Move(base, first); break;
      case 'L': err = Line(base); break;
      case 'H': err = Horizontal(rel); break;
      case 'V': err = Vertical(rel); break;
      case 'C':
      case 'S': err = Cubic(base, up == 'S'); break;
      case 'Q':
      case 'T': err = Quad(base, up == 'T'); break;
      case 'A': err = Arc(base); break;
      case 'Z': Close(); break;
      default: return Fail(fmt::format("unsupported command '{}'", c));
    }
    // Set after the handler has run, because Reflected must still see the command before this one.
    prev_ = up;
    return err;
  }

  Error Fail(std::string_view what) const { return Error::New(fmt::format("svg path: {} at byte {}", what, r_.pos())); }

  // Drops outlines that never got beyond their move. The result is moved out, so this is the
  // builder's last call.
  std::vector<Polyline> Take() {
    std::erase_if(out_, [](const Polyline& p) { return p.points.size() < 2; });
    return std::move(out_);
  }

 private:
  Error Move(Point base, bool first) {
    auto x = r_.Number(), y = r_.Number();
    if (!x || !y) return Fail("M needs x y");
    const Point p{base.x + *x, base.y + *y};
    if (first) {
      Begin(p);
      // start_ is kept apart from cur_ because Z has to return to it after further drawing.
      cur_ = start_ = p;
    } else {
      LineTo(p);  // extra pairs after M are lines
    }
    return {};
  }

  Error Line(Point base) {
    auto x = r_.Number(), y = r_.Number();
    if (!x || !y) return Fail("L needs x y");
    LineTo({base.x + *x, base.y + *y});
    return {};
  }

  Error Horizontal(bool rel) {
    auto x = r_.Number();
    if (!x) return Fail("H needs x");
    // Only x changes, so the base point cannot be used: an absolute H must still keep the current
    // y. From (3, 4), "h2" leads to (5, 4) and "H2" to (2, 4).
    LineTo({(rel ? cur_.x : 0) + *x, cur_.y});
    return {};
  }

  Error Vertical(bool rel) {
    auto y = r_.Number();
    if (!y) return Fail("V needs y");
    LineTo({cur_.x, (rel ? cur_.y : 0) + *y});
    return {};
  }

  // The first control point of a smooth curve mirrors the last one of the
  // curve before it, if that was of the same kind.
  Point Reflected(char kind, char smooth) const {
    // last_ctrl_ survives lines and moves, so the kind check keeps a stale point out and falls
    // back to the current point.
    if (prev_ != kind && prev_ != smooth) return cur_;
    // With the current point at (10, 10) and the last control point at (8, 6), the mirror is (12,
    // 14).
    return {2 * cur_.x - last_ctrl_.x, 2 * cur_.y - last_ctrl_.y};
  }

  Error Cubic(Point base, bool smooth) {
    Point c1 = Reflected('C', 'S');
    if (!smooth) {
      auto x1 = r_.Number(), y1 = r_.Number();
      if (!x1 || !y1) return Fail("C needs six numbers");
      c1 = {base.x + *x1, base.y + *y1};
    }
    // Each declarator is complete before the next begins, so the numbers are read in the written
    // order; as arguments of one call their order would be unspecified.
    auto x2 = r_.Number(), y2 = r_.Number(), x = r_.Number(), y = r_.Number();
    if (!x2 || !y2 || !x || !y) return Fail("curve needs its control and end points");
    // In a relative curve both points are offsets from the curve's start, not from each other.
    const Point c2{base.x + *x2, base.y + *y2}, p{base.x + *x, base.y + *y};
    AppendCubic(Open(), cur_, c1, c2, p);
    last_ctrl_ = c2;
    cur_ = p;
    return {};
  }

  Error Quad(Point base, bool smooth) {
    Point c1 = Reflected('Q', 'T');
    if (!smooth) {
      auto x1 = r_.Number(), y1 = r_.Number();
      if (!x1 || !y1) return Fail("Q needs four numbers");
      c1 = {base.x + *x1, base.y + *y1};
    }
    auto x = r_.Number(), y = r_.Number();
    if (!x || !y) return Fail("curve needs its end point");
    const Point p{base.x + *x, base.y + *y};
    AppendQuad(Open(), cur_, c1, p);
    // A smooth curve stores its mirrored point too, so a run of T commands keeps mirroring from
    // one to the next.
    last_ctrl_ = c1;
    cur_ = p;
    return {};
  }

  Error Arc(Point base) {
    auto rx = r_.Number(), ry = r_.Number(), rot = r_.Number();
    auto large = r_.Flag(), sweep = r_.Flag();
    auto x = r_.Number(), y = r_.Number();
    if (!rx || !ry || !rot || !large || !sweep || !x || !y) return Fail("A needs rx ry angle flags x y");
    // Only the end point is relative; the radii and the angle are used as read.
    const Point p{base.x + *x, base.y + *y};
    AppendArc(Open(), cur_, *rx, *ry, *rot, *large, *sweep, p);
    cur_ = p;
    return {};
  }

  void Close() {
    // Nothing is open after an earlier Z, so a second one in a row changes no outline.
    if (open_ != nullptr) {
      open_->closed = true;
      // A closing point equal to the start would draw a zero-length edge.
      if (open_->points.size() > 1 && open_->points.back().x == start_.x && open_->points.back().y == start_.y) {
        open_->points.pop_back();
      }
    }
    open_ = nullptr;
    // Drawing may go on without a new M; Open then begins another outline at this point.
    cur_ = start_;
  }

  void Begin(Point p) {
    out_.push_back({});
    out_.back().points.push_back(p);
    // Growing out_ can move its elements, so the pointer is taken afresh after each push.
    open_ = &out_.back();
  }
  // The open outline's points, starting one at the current point if none is open.
  std::vector<Point>& Open() {
    if (open_ == nullptr) Begin(cur_);
    return open_->points;
  }
  void LineTo(Point p) {
    // Open must run before cur_ changes, since a new outline begins at the old current point.
    Open().push_back(p);
    cur_ = p;
  }

  PathReader& r_;
  std::vector<Polyline> out_;
  Point cur_, start_, last_ctrl_;
  char prev_ = 0;             // the previous command, upper case
  Polyline* open_ = nullptr;  // into out_, which only grows while it is set
};

}  // namespace

// Traced for "M0 0 10 0v5z": the move begins at (0, 0), the extra pair draws to (10, 0), v adds
// (10, 5) and z closes the outline of three points. Empty data is an error.
Result<std::vector<Polyline>> ParsePathData(std::string_view d) {
  PathReader r(d);
  PathBuilder b(r);
  std::optional<char> cmd = r.Command();
  if (!cmd || (*cmd != 'M' && *cmd != 'm')) return b.Fail("path must begin with a move");
  while (cmd) {
    const char c = *cmd;
    bool first = true;
    // Each command repeats for as many coordinate sets as follow it.
    do {
      if (Error err = b.Step(c, first)) return err;
      // Z reads no numbers, so the loop condition has to exclude it: "z1" would otherwise repeat
      // without end. The stray number is reported below as a missing command.
      first = false;
    } while (c != 'Z' && c != 'z' && r.NumberNext());
    if (r.AtEnd()) break;
    cmd = r.Command();
    if (!cmd) return b.Fail("expected a command");
  }
  return b.Take();
}

Result<Drawing> ParseSvg(std::string_view text) {
  XmlReader xml(text);
  auto root = xml.Next();
  if (!root) return root.error();
  // A self-closing root is refused, but an <svg> pair with no shapes between gives a drawing
  // without lines.
  if (root->name != "svg" || root->closing || root->self_closing) return Error::New("svg: expected an <svg> root");
  if (auto err = CheckAttrs(*root, {"xmlns", "width", "height", "viewBox", "fill", "stroke", "stroke-width",
                                    "stroke-linecap", "stroke-linejoin"})) {
    return err;
  }
  Drawing d;
  auto attr = [&](const char* k) {
    auto it = root->attrs.find(k);
    return it == root->attrs.end() ? std::string() : it->second;
  };
  // The stroke settings are passed on as text without a check. Absent ones are empty strings, so a
  // missing fill fails the "none" test below.
  d.fill = attr("fill");
  d.stroke = attr("stroke");
  d.stroke_width = attr("stroke-width");
  d.linecap = attr("stroke-linecap");
  d.linejoin = attr("stroke-linejoin");
  {
    // The string needs a name because PathReader only views it; a temporary would be gone before
    // the first read.
    const std::string view_box = attr("viewBox");
    PathReader vb(view_box);
    auto x = vb.Number(), y = vb.Number(), w = vb.Number(), h = vb.Number();
    // The origin must be 0 because drawings carry no offset, and the width must be positive
    // because DrawIcon divides by it.
    if (!x || !y || !w || !h || *x != 0 || *y != 0 || *w <= 0 || *h <= 0 || !vb.AtEnd()) {
      return Error::New("svg: viewBox must be \"0 0 w h\"");
    }
    d.view_width = *w;
    d.view_height = *h;
  }
  if (d.fill != "none") return Error::New("svg: only unfilled drawings are supported");
  for (;;) {
    if (xml.AtEnd()) return Error::New("svg: missing </svg>");
    auto e = xml.Next();
    if (!e) return e.error();
    if (e->closing) {
      // Children close themselves, so the first closing tag has to be the root's, with only blanks
      // after it.
      if (e->name != "svg" || !xml.AtEnd()) return Error::New("svg: unexpected </" + e->name + ">");
      break;
    }
    if (!e->self_closing) return Error::New("svg: <" + e->name + "> must be self-closing");
    if (e->name == "line") {
      if (auto err = CheckAttrs(*e, {"x1", "y1", "x2", "y2"})) return err;
      auto x1 = NumberAttr(*e, "x1", 0.0f), y1 = NumberAttr(*e, "y1", 0.0f);
      auto x2 = NumberAttr(*e, "x2", 0.0f), y2 = NumberAttr(*e, "y2", 0.0f);
      // Missing coordinates default to 0, so only malformed values arrive here.
      if (!x1 || !y1 || !x2 || !y2) return Error::New("svg: <line> has a bad coordinate");
      d.lines.push_back({{{*x1, *y1}, {*x2, *y2}}, false});
    } else if (e->name == "polyline" || e->name == "polygon") {
      if (auto err = CheckAttrs(*e, {"points"})) return err;
      auto pts = PointList(*e);
      if (!pts) return pts.error();
      d.lines.push_back({std::move(*pts), e->name == "polygon"});
    } else if (e->name == "rect") {
      if (auto err = CheckAttrs(*e, {"x", "y", "width", "height", "rx", "ry"})) return err;
      auto p = RoundedRect(*e);
      if (!p) return p.error();
      d.lines.push_back(std::move(*p));
    } else if (e->name == "circle" || e->name == "ellipse") {
      const bool circle = e->name == "circle";
      if (auto err = circle ? CheckAttrs(*e, {"cx", "cy", "r"}) : CheckAttrs(*e, {"cx", "cy", "rx", "ry"})) return err;
      auto cx = NumberAttr(*e, "cx", 0.0f), cy = NumberAttr(*e, "cy", 0.0f);
      // A circle reads r for both radii. No fallback is given, so a missing radius is an error,
      // unlike a missing centre.
      auto rx = NumberAttr(*e, circle ? "r" : "rx"), ry = NumberAttr(*e, circle ? "r" : "ry");
      if (!cx || !cy || !rx || !ry) return Error::New("svg: <" + e->name + "> has a bad coordinate");
      d.lines.push_back(Ellipse(*cx, *cy, *rx, *ry));
    } else if (e->name == "path") {
      if (auto err = CheckAttrs(*e, {"d"})) return err;
      auto it = e->attrs.find("d");
      if (it == e->attrs.end()) return Error::New("svg: <path> lacks d");
      auto lines = ParsePathData(it->second);
      if (!lines) return lines.error();
      // One path can hold several outlines; each becomes its own entry, in the order written.
      for (auto& l : *lines) d.lines.push_back(std::move(l));
    } else {
      return Error::New("svg: unsupported element <" + e->name + ">");
    }
  }
  return d;
}

}  // namespace ostrel::icons
