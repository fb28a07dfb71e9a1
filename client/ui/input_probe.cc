// A window that shows what reaches ImGui: four choice buttons whose choice
// fills the body with its colour from the next frame on (an intent run after
// its frame, as the views do), and counts of clicks, typed 'a's and Return
// presses. The counts are rewritten to the file named by the first argument
// whenever they change, so a driver can compare what it sent with what the
// widgets saw; OSTREL_TEST_SCREENSHOT shows what was drawn. Each frame takes
// at least kFrameTime, as a sanitised client's do on a busy machine, so
// input and requests arrive while a frame is being drawn.
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/ui/window.h"

namespace {

constexpr auto kFrameTime = std::chrono::milliseconds(120);

// Choice k's button spans x 50+150k .. 170+150k, y 50 .. 110 (window
// coordinates); the body below shows kColors[chosen].
constexpr ImU32 kColors[] = {IM_COL32(220, 40, 40, 255), IM_COL32(40, 200, 40, 255), IM_COL32(40, 40, 220, 255),
                             IM_COL32(220, 200, 40, 255)};

class ProbeScreen : public ostrel::ui::Screen {
 public:
  explicit ProbeScreen(std::string path) : path_(std::move(path)) {}

  void Draw() override {
    std::optional<int> picked;
    for (int k = 0; k < 4; ++k) {
      ImGui::SetCursorScreenPos(ImVec2(50.0f + 150.0f * k, 50));
      ImGui::PushID(k);
      if (ImGui::Button("choose", ImVec2(120, 60))) {
        ++clicks_;
        picked = k;
      }
      ImGui::PopID();
    }
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(50, 200), ImVec2(950, 650), kColors[chosen_]);
    for (ImWchar c : ImGui::GetIO().InputQueueCharacters) {
      if (c == 'a') ++chars_;
    }
    if (ImGui::IsKeyPressed(GLFW_KEY_ENTER, false)) ++returns_;
    ImGui::SetCursorScreenPos(ImVec2(50, 150));
    ImGui::Text("clicks %d chars %d returns %d", clicks_, chars_, returns_);
    if (picked) chosen_ = *picked;
    Save();
    std::this_thread::sleep_for(kFrameTime);
  }

 private:
  void Save() {
    const std::string text = "clicks=" + std::to_string(clicks_) + " chars=" + std::to_string(chars_) +
                             " returns=" + std::to_string(returns_);
    if (text == saved_) return;
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << text << "\n";
    }
    std::rename(tmp.c_str(), path_.c_str());
    saved_ = text;
  }

  std::string path_, saved_;
  int chosen_ = 0, clicks_ = 0, chars_ = 0, returns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <counts file>\n", argv[0]);
    return 2;
  }
  auto window = ostrel::ui::Window::Create("Input probe", 1024, 700);
  if (!window.ok()) {
    std::fprintf(stderr, "%s\n", window.error().Text().c_str());
    return 1;
  }
  (*window)->SetContent(std::make_shared<ProbeScreen>(argv[1]));
  (*window)->Show();
  (*window)->Run();
  return 0;
}
