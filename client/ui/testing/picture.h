// Test support: screenshots read back from PNG files, for checks of their
// size and look (never pixel by pixel).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::ui::testing {

struct Picture {
  int w = 0, h = 0;
  std::vector<unsigned char> px;  // RGBA, row by row

  // The mean of the red, green and blue of the pixel at (x, y), which must
  // lie inside the picture.
  int Brightness(int x, int y) const;
};

// The picture in the PNG file at path; an empty one (0 x 0) when it cannot
// be read.
Picture LoadPicture(const std::string& path);

// The RGBA pixels of the rectangle from (x0, y0) to before (x1, y1), row by
// row, cut at the picture's right and bottom edges.
std::vector<unsigned char> Region(const Picture& p, int x0, int y0, int x1, int y1);

// How many of the RGBA pixels are light (brightness above 180): text on the
// dark theme.
size_t CountBright(const std::vector<unsigned char>& rgba);

// Copies the file at path to name in the folder OSTREL_SHOT_DIR names, when
// that variable is set, for a person to look at.
void KeepForALook(const std::string& path, const std::string& name);

}  // namespace ostrel::ui::testing
