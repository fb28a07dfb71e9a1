/*
 * Holds a text and draws a square picture computed from it. SetContent replaces the text and
 * raises the version in one locked step. Draw copies both together and paints again only when the
 * version or the pixel size has changed.
 */
#include "client/widgets/qr_code.h"

#include <imgui.h>

#include <mutex>

#include "client/widgets/pixels.h"

namespace ostrel::widgets {

QRCodeWidget::QRCodeWidget(std::string content, float size)
    : size_(size > 0 ? size : 180), content_(std::move(content)) {}

void QRCodeWidget::SetContent(std::string content) {
  std::unique_lock lock(mu_);
  content_ = std::move(content);
  ++version_;
}

std::string QRCodeWidget::Content() const {
  std::shared_lock lock(mu_);
  return content_;
}

void QRCodeWidget::Draw() {
  std::string content;
  uint64_t version;
  {
    std::shared_lock lock(mu_);
    content = content_;
    version = version_;
  }
  const int px = static_cast<int>(size_ * ImGui::GetIO().DisplayFramebufferScale.x);
  // The first frame always paints, since drawn_version_ starts at the largest value and version_
  // at 0.
  if (version != drawn_version_ || px != drawn_px_) {
    texture_.Upload(DrawQRPixels(content, px, px));
    drawn_version_ = version;
    drawn_px_ = px;
  }
  if (texture_.valid()) {
    // Shown in units, not pixels: at scale 2 a size of 180 is painted with 360 pixels a side.
    ImGui::Image(texture_.id(), ImVec2(size_, size_));
  } else {
    ImGui::Dummy(ImVec2(size_, size_));
  }
}

}  // namespace ostrel::widgets
