#include "client/views/message_dialogs.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ui/headless.h"
#include "client/views/admin_audit_view.h"

namespace ostrel::views {
namespace {

std::shared_ptr<MessageDialog> Top(ui::Window* w) {
  auto stack = w->dialogs().Stack();
  return stack.empty() ? nullptr : std::dynamic_pointer_cast<MessageDialog>(stack.back());
}

TEST(MessageDialogs, InformationAndConfirmationAnswers) {
  auto window = ui::Window::Headless();
  ShowInformation("Acknowledged", "Incident acknowledged successfully.", window.get());
  auto info = Top(window.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Title(), "Acknowledged");
  EXPECT_EQ(info->message(), "Incident acknowledged successfully.");
  EXPECT_FALSE(info->is_confirmation());

  std::optional<bool> answer;
  ShowConfirmation(
      "Delete Monitor", "Are you sure?", [&](bool yes) { answer = yes; }, window.get());
  auto confirm = Top(window.get());
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->is_confirmation());
  confirm->Answer(false);
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(confirm->IsHidden());

  // No window: nothing is shown and nothing breaks.
  ShowInformation("t", "m", nullptr);
  ShowConfirmation(
      "t", "m", [&](bool) { answer = true; }, nullptr);
  EXPECT_EQ(answer, false);
}

// Enter and Escape press OK in a message dialog; Escape answers No in a
// confirmation, and Enter there does nothing, so no key alone confirms.
TEST(MessageDialogs, EnterAndEscape) {
  ui::HeadlessContext ctx;
  ImGuiIO& io = ImGui::GetIO();
  // As the window's back end maps them.
  io.KeyMap[ImGuiKey_Enter] = 1;
  io.KeyMap[ImGuiKey_KeyPadEnter] = 2;
  io.KeyMap[ImGuiKey_Escape] = 3;
  struct Case {
    std::string name;
    bool confirmation;
    ImGuiKey key;
    bool closes;
    std::optional<bool> answer;
  };
  const std::vector<Case> cases = {
      {"message, Enter", false, ImGuiKey_Enter, true, std::nullopt},
      {"message, keypad Enter", false, ImGuiKey_KeyPadEnter, true, std::nullopt},
      {"message, Escape", false, ImGuiKey_Escape, true, std::nullopt},
      {"confirmation, Escape", true, ImGuiKey_Escape, true, false},
      {"confirmation, Enter", true, ImGuiKey_Enter, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto window = ui::Window::Headless();
    std::optional<bool> answer;
    // A dialog beneath the one on top never takes the key.
    ShowInformation("Beneath", "m", window.get());
    if (c.confirmation) {
      ShowConfirmation(
          "Delete Monitor", "Are you sure?", [&](bool yes) { answer = yes; }, window.get());
    } else {
      ShowWarning("Pause", "Nothing was paused.", window.get());
    }
    auto frame = [&] { ctx.Frame([&] { window->DrawFrame(); }); };
    frame();  // the dialog opens and takes the focus
    io.KeysDown[io.KeyMap[c.key]] = true;
    frame();
    io.KeysDown[io.KeyMap[c.key]] = false;
    frame();
    const auto stack = window->dialogs().Stack();
    ASSERT_FALSE(stack.empty()) << c.name;
    EXPECT_EQ(stack.size(), c.closes ? 1u : 2u) << c.name;
    EXPECT_EQ(stack.front()->Title(), "Beneath") << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

// A message of any length shows whole above its button, however many lines
// it wraps to; only one taller than the window scrolls.
TEST(MessageDialogs, TheWholeMessageFitsAboveTheButton) {
  constexpr float kDisplayHeight = 700;
  ui::HeadlessContext ctx(1024, kDisplayHeight);
  auto sentences = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "A sentence that wraps onto lines of its own. ";
    return out;
  };
  struct Case {
    std::string name, message;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"one line", "Nothing was paused.", true},
      {"several lines", std::string(kAuditVerificationMessage), true},
      {"a paragraph", sentences(12), true},
      {"taller than the window", sentences(200), false},
  };
  for (const auto& c : cases) {
    auto window = ui::Window::Headless();
    ShowWarning("Title", c.message, window.get());
    // The first frame lays the dialog out; the next measures what it holds.
    for (int i = 0; i < 3; ++i) ctx.Frame([&] { window->DrawFrame(); });
    const ImGuiWindow* dialog = nullptr;
    for (const ImGuiWindow* w : GImGui->Windows)
      if (std::string_view(w->Name).find("###dialog") != std::string_view::npos) dialog = w;
    ASSERT_NE(dialog, nullptr) << c.name;
    EXPECT_EQ(dialog->ScrollMax.y == 0, c.fits) << c.name << ": scrolls by " << dialog->ScrollMax.y;
    EXPECT_LE(dialog->Size.y, kDisplayHeight) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::views
