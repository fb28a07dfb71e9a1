// The window's clipboard. UI thread only (X11 serves a selection only while
// its owner pumps events).
#pragma once

#include <string>

namespace ostrel::ui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual std::string GetText() = 0;
};

}  // namespace ostrel::ui
