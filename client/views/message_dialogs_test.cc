#include "client/views/message_dialogs.h"

#include <gtest/gtest.h>

#include <optional>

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

}  // namespace
}  // namespace ostrel::views
