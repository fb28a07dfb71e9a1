/*
 * Stores pixels row by row in one byte vector, where both accessors check Contains before they
 * compute an index.
 */
#include "client/ui/image.h"

#include <algorithm>
#include <cstddef>

namespace ostrel::ui {

Image::Image(int w, int h, Rgba fill) : w_(std::max(w, 0)), h_(std::max(h, 0)) {
  // Each side is widened before multiplying, so the product is not computed in int.
  px_.resize(static_cast<size_t>(w_) * static_cast<size_t>(h_) * 4);
  for (size_t i = 0; i < px_.size(); i += 4) {
    px_[i] = fill.r;
    px_[i + 1] = fill.g;
    px_[i + 2] = fill.b;
    px_[i + 3] = fill.a;
  }
}

Rgba Image::At(int x, int y) const {
  if (!Contains(x, y)) return {};
  // In an image 10 wide, (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 4;
  return {px_[i], px_[i + 1], px_[i + 2], px_[i + 3]};
}

void Image::Set(int x, int y, Rgba c) {
  if (!Contains(x, y)) return;
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)) * 4;
  px_[i] = c.r;
  px_[i + 1] = c.g;
  px_[i + 2] = c.b;
  px_[i + 3] = c.a;
}

}  // namespace ostrel::ui
