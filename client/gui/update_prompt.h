// The prompt that offers a newer client: the release's facts, "Open Download
// Page" and "Later".
#pragma once

#include <functional>
#include <string>

#include "client/ui/dialogs.h"
#include "core/pkg/updater/updater.h"

namespace ostrel::gui {

std::string UpdatePromptText(const updater::UpdateResult& r);

class UpdatePromptDialog : public ui::Dialog {
 public:
  // on_open receives the downloads page when the user confirms.
  UpdatePromptDialog(const updater::UpdateResult& r, std::function<void(const std::string& url)> on_open);
  std::string Title() const override { return "Software Update Available"; }
  ImVec2 Size() const override { return ImVec2(480, 340); }
  void DrawContent(ui::DialogFrame& frame) override;

  const std::string& text() const { return text_; }
  // Presses "Open Download Page" (true) or "Later" (false).
  void Answer(bool open);

 private:
  const std::string text_, url_;
  const std::function<void(const std::string&)> on_open_;
};

}  // namespace ostrel::gui
