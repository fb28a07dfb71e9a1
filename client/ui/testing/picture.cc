/*
 * Loads a screenshot into plain RGBA bytes and offers simple measures on them: a region cut out,
 * and a count of its light pixels.
 */
#include "client/ui/testing/picture.h"

#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace ostrel::ui::testing {

int Picture::Brightness(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * w + x) * 4;
  return (px[i] + px[i + 1] + px[i + 2]) / 3;
}

Picture LoadPicture(const std::string& path) {
  Picture p;
  int n = 0;
  // The 4 asks for RGBA whatever the file holds; n receives the file's own channel count.
  unsigned char* data = stbi_load(path.c_str(), &p.w, &p.h, &n, 4);
  if (data == nullptr) return Picture{};
  p.px.assign(data, data + static_cast<size_t>(p.w) * p.h * 4);
  stbi_image_free(data);
  return p;
}

// Only x1 and y1 are cut to the picture, so x0 and y0 must lie inside it. In a picture 10 wide, x
// from 8 to 12 gives 2 pixels a row.
std::vector<unsigned char> Region(const Picture& p, int x0, int y0, int x1, int y1) {
  std::vector<unsigned char> out;
  for (int y = y0; y < y1 && y < p.h; ++y) {
    const auto row = p.px.begin() + (static_cast<ptrdiff_t>(y) * p.w + x0) * 4;
    out.insert(out.end(), row, row + static_cast<ptrdiff_t>(std::min(x1, p.w) - x0) * 4);
  }
  return out;
}

size_t CountBright(const std::vector<unsigned char>& rgba) {
  size_t n = 0;
  // The mean is a whole number: a sum of 542 gives 180 and is not counted, 543 gives 181 and is.
  for (size_t k = 0; k + 3 < rgba.size(); k += 4) n += (rgba[k] + rgba[k + 1] + rgba[k + 2]) / 3 > 180;
  return n;
}

void KeepForALook(const std::string& path, const std::string& name) {
  const char* keep = std::getenv("OSTREL_SHOT_DIR");
  if (keep == nullptr || keep[0] == '\0') return;
  std::filesystem::copy_file(path, std::string(keep) + "/" + name, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace ostrel::ui::testing
