// The window's entry from the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::gui {

// Whether args (without the program name) set the flag name themselves, as
// "-name v", "--name v", "-name=v" or "--name=v", before the first argument
// that is not a flag. value_flags names the flags that take a separate value.
bool FlagGiven(const std::vector<std::string>& args, std::string_view name,
               const std::vector<std::string_view>& value_flags);

// Opens the window and runs it until it is closed or the process is asked to
// stop (interrupt, terminate). server and user are empty when the command line
// did not give them, so the saved ones fill in. Main thread; call before any
// other thread starts.
Error RunWindow(const std::string& server, const std::string& user, const std::string& password);

}  // namespace ostrel::gui
