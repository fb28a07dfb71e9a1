// 8-bit RGBA colours and pixel images drawn by the client's own code.
//
// Plain values with no toolkit behind them, so pixel generators are testable
// without a display. Writes outside an image are dropped, never performed.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::ui {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
  // Packed for ImGui's draw lists (IM_COL32 layout: a, b, g, r from high to low).
  uint32_t Packed() const {
    return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(a) << 24;
  }
};

class Image {
 public:
  Image() = default;
  // A w x h image filled with fill; negative sizes count as 0.
  Image(int w, int h, Rgba fill = {});

  int width() const { return w_; }
  int height() const { return h_; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }
  // Pixel at (x, y); a transparent black outside the image.
  Rgba At(int x, int y) const;
  // Replaces the pixel; does nothing outside the image.
  void Set(int x, int y, Rgba c);
  // Rows top to bottom, 4 bytes a pixel.
  const std::vector<uint8_t>& Bytes() const { return px_; }

 private:
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> px_;
};

}  // namespace ostrel::ui
