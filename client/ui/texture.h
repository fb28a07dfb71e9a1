// An OpenGL texture holding one Image, for drawing pixels with ImGui::Image.
// Create, upload and draw on the UI thread only; destroying one elsewhere
// hands the deletion to the UI thread.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "client/ui/image.h"

namespace ostrel::ui {

class Texture {
 public:
  Texture() = default;
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Replaces the pixels (and size) of the texture, creating it on first use.
  // Does nothing without a current GL context (headless frames).
  void Upload(const Image& img);
  ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(name_)); }
  bool valid() const { return name_ != 0; }

 private:
  unsigned int name_ = 0;
};

// Whether a GL context is current on this thread (false in headless tests).
bool HaveGlContext();

}  // namespace ostrel::ui
