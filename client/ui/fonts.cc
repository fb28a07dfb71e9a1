#include "client/ui/fonts.h"

#include <unistd.h>

namespace ostrel::ui {
namespace {

constexpr char kRegularPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kBoldPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Latin, Greek and Cyrillic, general punctuation through dingbats (arrows,
// shapes, ⚠, ✓), the emoji variation selector (drawn as nothing) and the
// replacement character that astral code points decode to.
const ImWchar kRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000,
                           0x27BF, 0xFE0F, 0xFE0F, 0xFFFD, 0xFFFD, 0};

ImFont* g_bold = nullptr;  // UI thread only; owned by the atlas

ImFont* AddFace(const char* path, float size) {
  ImGuiIO& io = ImGui::GetIO();
  if (access(path, R_OK) != 0) return nullptr;
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  return io.Fonts->AddFontFromFileTTF(path, size, &cfg, kRanges);
}

}  // namespace

void LoadFonts(float size) {
  ImGuiIO& io = ImGui::GetIO();
  ImFont* regular = AddFace(kRegularPath, size);
  if (regular == nullptr) regular = io.Fonts->AddFontDefault();
  g_bold = AddFace(kBoldPath, size);
  if (g_bold == nullptr) g_bold = regular;
  io.FontDefault = regular;
}

ImFont* BoldFont() { return g_bold != nullptr ? g_bold : ImGui::GetFont(); }

}  // namespace ostrel::ui
