/*
 * Turns patterns and request paths into segment lists with the same splitter, so the two can be
 * compared position by position. Registration parses each pattern once. Serving then scores every
 * route against the request, runs the best one whose method fits, and collects the methods of
 * routes that fit by path alone, which decide between 405 and 404. The route list has no lock, so
 * registration must be finished before the first request.
 */
#include "server/internal/api/mux.h"

#include <algorithm>

namespace ostrel::api {

namespace {

// Empty pieces are kept: "/" gives one empty part, and "/a/" gives "a" and "", so it does not
// match the pattern "/a". The views point into path, whose storage must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path = path.substr(slash + 1);
  }
}

}  // namespace

void Mux::Handle(std::string_view method, std::string_view pattern, httpd::Handler handler) {
  Route r{std::string(method), std::string(pattern), {}, std::move(handler)};
  for (std::string_view part : SplitPath(pattern)) {
    if (part == "*") {
      r.segments.push_back({Segment::kRest, "", ""});
    } else if (part.size() > 2 && part[0] == '{' && part.find('}') != std::string_view::npos) {
      // For "{public_id}.svg" close is 10: the name is the 9 characters after the brace and the
      // suffix is ".svg".
      size_t close = part.find('}');
      r.segments.push_back(
          {Segment::kParam, std::string(part.substr(close + 1)), std::string(part.substr(1, close - 1))});
    } else {
      r.segments.push_back({Segment::kLiteral, std::string(part), ""});
    }
  }
  routes_.push_back(std::move(r));
}

int Mux::Match(const Route& route, const std::vector<std::string_view>& parts,
               std::vector<std::pair<std::string, std::string>>& values) {
  values.clear();
  int literals = 0;
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& seg = route.segments[i];
    if (seg.kind == Segment::kRest) return i < parts.size() ? literals : -1;
    if (i >= parts.size()) return -1;
    std::string_view part = parts[i];
    if (seg.kind == Segment::kLiteral) {
      if (part != seg.literal) return -1;
      ++literals;
    } else {
      // The parameter itself must not be empty: with the suffix ".svg", "abc.svg" yields "abc" and
      // ".svg" alone fails.
      if (part.size() <= seg.literal.size() || !part.ends_with(seg.literal)) return -1;
      values.emplace_back(seg.name, std::string(part.substr(0, part.size() - seg.literal.size())));
    }
  }
  return parts.size() == route.segments.size() ? literals : -1;
}

httpd::Response Mux::Serve(httpd::Request& req) const {
  auto parts = SplitPath(req.path);
  const Route* best = nullptr;
  int best_score = -1;
  std::vector<std::pair<std::string, std::string>> values, best_values;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    int score = Match(r, parts, values);
    if (score < 0) continue;
    if (r.method != req.method) {
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
      continue;
    }
    // The strict comparison lets the route registered first win a tie.
    if (score > best_score) {
      best = &r;
      best_score = score;
      best_values = values;
    }
  }
  if (best == nullptr) {
    if (allowed.empty()) return httpd::Response::Text(404, "404 page not found");
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    httpd::Response resp = httpd::Response::Text(405, "405 method not allowed");
    resp.headers.Set("Allow", allow);
    return resp;
  }
  req.pattern = best->pattern;
  for (auto& [k, v] : best_values) req.SetPathValue(k, v);
  return best->handler(req);
}

}  // namespace ostrel::api
