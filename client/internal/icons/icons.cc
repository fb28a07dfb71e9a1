#include "client/internal/icons/icons.h"

#include <map>
#include <mutex>
#include <string>

#include "client/internal/icons/icon_texts.h"

namespace ostrel::icons {
namespace {

struct Parsed {
  std::once_flag once;
  std::map<std::string, Drawing, std::less<>> by_name;  // without ".svg"
};
Parsed* const g_parsed = new Parsed;  // never destroyed: drawn until exit

std::string_view Stem(std::string_view name) {
  constexpr std::string_view kExt = ".svg";
  if (name.size() > kExt.size() && name.substr(name.size() - kExt.size()) == kExt) {
    name.remove_suffix(kExt.size());
  }
  return name;
}

}  // namespace

const Drawing* Find(std::string_view name) {
  std::call_once(g_parsed->once, [] {
    for (const auto& t : IconTexts()) {
      auto d = ParseSvg(t.svg);
      if (d) g_parsed->by_name.emplace(std::string(Stem(t.file_name)), std::move(*d));
    }
  });
  auto it = g_parsed->by_name.find(Stem(name));
  return it == g_parsed->by_name.end() ? nullptr : &it->second;
}

void DrawIcon(ImDrawList* dl, std::string_view name, ImVec2 pos, float size, ImU32 col) {
  const Drawing* d = Find(name);
  if (d == nullptr || dl == nullptr || d->view_width <= 0) return;
  const float k = size / d->view_width;
  const float thickness = 2.0f * k;
  auto map = [&](Point p) { return ImVec2(pos.x + p.x * k, pos.y + p.y * k); };
  for (const auto& line : d->lines) {
    // Segment by segment: ImGui joins polylines with mitres, which spike out
    // at sharp corners; separate segments plus a disc at every vertex give
    // the round caps and joins the drawings are made for.
    const size_t n = line.points.size();
    for (size_t i = 0; i + 1 < n; ++i) dl->AddLine(map(line.points[i]), map(line.points[i + 1]), col, thickness);
    if (line.closed && n > 2) dl->AddLine(map(line.points[n - 1]), map(line.points[0]), col, thickness);
    for (const auto& p : line.points) dl->AddCircleFilled(map(p), thickness / 2, col, 8);
  }
}

}  // namespace ostrel::icons
