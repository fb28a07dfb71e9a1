// Opening an address in the user's browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::ui {

// Whether text is an absolute http or https address that parses; only those
// are ever handed to the system's opener.
bool IsOpenableUrl(std::string_view text);

// Starts the desktop's opener (xdg-open) on url, without a shell, and does
// not wait for it. Anything but an openable address is refused.
Error OpenURL(std::string_view url);

}  // namespace ostrel::ui
