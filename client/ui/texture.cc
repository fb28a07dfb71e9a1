/*
 * Manages one GL texture name, made at the first upload and deleted where a GL context is current.
 */
#include "client/ui/texture.h"

#include <GLFW/glfw3.h>

#include "client/ui/ui_queue.h"

namespace ostrel::ui {

bool HaveGlContext() { return glfwGetCurrentContext() != nullptr; }

Texture::~Texture() {
  if (name_ == 0) return;
  // The posted task may run after this object is gone, so it captures a copy of the name.
  const GLuint name = name_;
  if (OnUiThread() && HaveGlContext()) {
    glDeleteTextures(1, &name);
  } else {
    PostToUi([name] {
      if (HaveGlContext()) glDeleteTextures(1, &name);
    });
  }
}

void Texture::Upload(const Image& img) {
  if (!HaveGlContext() || img.width() == 0 || img.height() == 0) return;
  if (name_ == 0) {
    GLuint name = 0;
    glGenTextures(1, &name);
    name_ = name;
    glBindTexture(GL_TEXTURE_2D, name_);
    // There are no mipmaps, and GL's default minifying filter would need them for the texture to
    // be usable.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  }
  glBindTexture(GL_TEXTURE_2D, name_);
  // Unpack settings belong to the context, not the texture, so they are set on each upload to
  // match the tightly packed rows.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width(), img.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, img.Bytes().data());
}

}  // namespace ostrel::ui
