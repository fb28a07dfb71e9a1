#include "client/ui/dialogs.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <thread>
#include <vector>

#include "client/ui/headless.h"

namespace ostrel::ui {
namespace {

// A dialog that presses its own button on the frame it is told to.
class ScriptedDialog : public Dialog {
 public:
  ScriptedDialog(std::string title, std::function<void(DialogFrame&)> on_draw)
      : title_(std::move(title)), on_draw_(std::move(on_draw)) {}
  std::string Title() const override { return title_; }
  ImVec2 Size() const override { return ImVec2(300, 200); }
  void DrawContent(DialogFrame& f) override {
    ++frames;
    ImGui::TextUnformatted(title_.c_str());
    if (on_draw_) on_draw_(f);
  }
  int frames = 0;

 private:
  std::string title_;
  std::function<void(DialogFrame&)> on_draw_;
};

TEST(DialogManager, ClosesTheDialogBeforeRunningItsContinuation) {
  HeadlessContext ctx;
  DialogManager dm;
  std::vector<std::string> seen;
  auto d = std::make_shared<ScriptedDialog>("Confirm", [&](DialogFrame& f) {
    f.Close([&] {
      // The dialog is already gone, and the continuation may open another.
      EXPECT_TRUE(dm.Empty());
      seen.push_back("continued");
      dm.Show(std::make_shared<ScriptedDialog>("Next", nullptr));
    });
    f.Close([&] { seen.push_back("second close ignored"); });
  });
  dm.Show(d);
  ctx.Frame([&] { dm.Draw(); });
  EXPECT_EQ(seen, std::vector<std::string>{"continued"});
  ASSERT_EQ(dm.Stack().size(), 1u);
  EXPECT_EQ(dm.Stack()[0]->Title(), "Next");
  ctx.Frame([&] { dm.Draw(); });
  EXPECT_EQ(d->frames, 1);
}

TEST(DialogManager, ShowAndHideWorkFromOtherThreads) {
  HeadlessContext ctx;
  DialogManager dm;
  auto a = std::make_shared<ScriptedDialog>("Error", nullptr);
  auto b = std::make_shared<ScriptedDialog>("Error", nullptr);  // same title, separate state
  std::thread([&] {
    dm.Show(a);
    dm.Show(b);
  }).join();
  ctx.Frame([&] { dm.Draw(); });
  EXPECT_EQ(a->frames, 1);
  EXPECT_EQ(b->frames, 1);
  std::thread([&] { a->Hide(); }).join();
  ctx.Frame([&] { dm.Draw(); });
  EXPECT_EQ(a->frames, 1);
  EXPECT_EQ(b->frames, 2);
  ASSERT_EQ(dm.Stack().size(), 1u);
  EXPECT_EQ(dm.Stack()[0], b);
}

// A drop-down inside a dialog opens a pop-up above it; the dialog must not
// take the focus back while it is open, which would close it at once.
TEST(DialogManager, APopupInsideTheTopDialogStaysOpen) {
  HeadlessContext ctx;
  DialogManager dm;
  int frame = 0;
  bool popup_shown = false, focused = false;
  auto form = std::make_shared<ScriptedDialog>("Form", [&](DialogFrame&) {
    focused = ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
    if (frame == 2) ImGui::OpenPopup("choices");
    popup_shown = ImGui::BeginPopup("choices");
    if (popup_shown) {
      ImGui::TextUnformatted("tcp");
      ImGui::EndPopup();
    }
  });
  dm.Show(form);
  for (frame = 0; frame < 8; ++frame) ctx.Frame([&] { dm.Draw(); });
  EXPECT_TRUE(popup_shown);

  // A dialog over it takes the focus; once it closes, the form has it again.
  auto over = std::make_shared<ScriptedDialog>("Error", nullptr);
  dm.Show(over);
  ctx.Frame([&] { dm.Draw(); });
  over->Hide();
  for (int i = 0; i < 2; ++i) ctx.Frame([&] { dm.Draw(); });
  EXPECT_TRUE(focused);
}

}  // namespace
}  // namespace ostrel::ui
