// The toolkit's plain information and confirmation dialogs. Show* may be
// called from any thread; nothing is shown without a window. Tests read an
// open dialog's title and message through the dialog manager's stack.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/ui/dialogs.h"
#include "client/ui/window.h"

namespace ostrel::views {

// What a one-button dialog reports, which its icon shows: something done
// (a check mark), or a warning sign: nothing was done, or what was done
// found a fault.
enum class MessageKind { kDone, kWarning };

class MessageDialog : public ui::Dialog {
 public:
  // Without on_answer the dialog has one "OK" button, which Enter and Escape
  // press too; with it, "No" and "Yes", and on_answer learns which was
  // pressed (after the dialog closed). Escape answers No; Enter answers
  // nothing, so that no key alone confirms what may delete.
  MessageDialog(std::string title, std::string message, std::function<void(bool)> on_answer = {},
                MessageKind kind = MessageKind::kDone);
  std::string Title() const override { return title_; }
  // 420 wide, and tall enough for the whole message above the buttons.
  ImVec2 Size() const override;
  void DrawContent(ui::DialogFrame& frame) override;

  const std::string& message() const { return message_; }
  bool is_confirmation() const { return static_cast<bool>(on_answer_); }
  MessageKind kind() const { return kind_; }
  // Presses a button as a user would (tests drive dialogs through this).
  void Answer(bool yes);

 private:
  const std::string title_, message_;
  const std::function<void(bool)> on_answer_;
  const MessageKind kind_;
};

void ShowInformation(const std::string& title, const std::string& message, ui::Window* parent);
// Under a warning sign, never the check mark of a success: for an action
// that made no change and says why, or a result that is not what was hoped.
void ShowWarning(const std::string& title, const std::string& message, ui::Window* parent);
void ShowConfirmation(const std::string& title, const std::string& message, std::function<void(bool)> on_answer,
                      ui::Window* parent);

}  // namespace ostrel::views
