// The client's one error dialog: the failure's full text, copyable.
//
// The Show functions may be called from any thread (the dialog manager takes
// the dialog); the content is drawn and copied on the UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/ui/clipboard.h"
#include "client/ui/dialogs.h"
#include "client/ui/window.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::views {

inline constexpr char kNoErrorText[] = "An unexpected error occurred.";
inline constexpr size_t kUnscrolledMessageBytes = 120;

// What the dialog shows; UI thread only once shown.
struct ErrorDialogContent {
  std::string title;      // "Error" when given empty
  std::string message;    // the fallback text when given empty
  bool scrolled = false;  // longer than 120 bytes or more than one line
  std::string copy_label = "Copy Error to Clipboard";
  std::string status;  // the copy status line, empty at first

  // Puts the message on the clipboard and says so; without one, nothing.
  void Copy(ui::Clipboard* clipboard);
  void Draw(ui::Clipboard* clipboard);
};

ErrorDialogContent BuildErrorDialogContent(std::string_view title, std::string_view message);

class ErrorDialog : public ui::Dialog {
 public:
  explicit ErrorDialog(ErrorDialogContent content) : content_(std::move(content)) {}
  std::string Title() const override { return content_.title; }
  ImVec2 Size() const override { return ImVec2(460, 260); }
  void DrawContent(ui::DialogFrame& frame) override;
  const ErrorDialogContent& content() const { return content_; }

 private:
  ErrorDialogContent content_;
};

// nullptr without a window.
std::shared_ptr<ErrorDialog> NewErrorDialog(std::string_view title, std::string_view message, ui::Window* parent);
void ShowErrorMessageDialog(std::string_view title, std::string_view message, ui::Window* parent);
// Shows err's full text under the title "Error"; nothing for no error or no window.
void ShowErrorDialog(const Error& err, ui::Window* parent);

}  // namespace ostrel::views
