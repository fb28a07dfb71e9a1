// An ImGui context without a display, for tests of drawing code: frames are
// built and rendered into draw lists, never shown. One at a time per thread.
#pragma once

#include <functional>

namespace ostrel::ui {

class HeadlessContext {
 public:
  HeadlessContext(float width = 1024, float height = 700);
  ~HeadlessContext();
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

  // One complete frame: NewFrame, draw(), Render.
  void Frame(const std::function<void()>& draw);
};

}  // namespace ostrel::ui
