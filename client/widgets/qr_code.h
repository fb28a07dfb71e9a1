// A square picture in the style of a QR symbol, derived from a text's
// SHA-256 digest; it encodes nothing. SetContent from any thread; Draw on
// the UI thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "client/ui/texture.h"

namespace ostrel::widgets {

class QRCodeWidget {
 public:
  // size units square, 180 when size <= 0.
  QRCodeWidget(std::string content, float size);

  void SetContent(std::string content);
  std::string Content() const;
  float size() const { return size_; }

  // UI thread.
  void Draw();

 private:
  const float size_;
  mutable std::shared_mutex mu_;  // guards the fields below
  std::string content_;
  uint64_t version_ = 0;

  // UI thread only.
  ui::Texture texture_;
  uint64_t drawn_version_ = UINT64_MAX;
  int drawn_px_ = 0;
};

}  // namespace ostrel::widgets
