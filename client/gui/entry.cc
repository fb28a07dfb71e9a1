/*
 * Looks for a flag in raw arguments and runs one window session from signal setup to the last
 * joined task. A stop signal does not end the process directly: it cancels a context whose
 * callback asks the window to close, so it takes the same closing path as a user does.
 */
#include "client/gui/entry.h"

#include <algorithm>
#include <memory>

#include "client/gui/gui_app.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/process.h"

namespace ostrel::gui {

bool FlagGiven(const std::vector<std::string>& args, std::string_view name,
               const std::vector<std::string_view>& value_flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    const size_t eq = a.find('=');
    const std::string_view flag = a.substr(0, eq);
    if (flag == name) return true;
    const bool takes_value = std::find(value_flags.begin(), value_flags.end(), flag) != value_flags.end();
    // With "server" in value_flags, "-server -user x" does not give "user": "-user" is skipped as
    // the value, and "x" then ends the scan. "-server=a" carries its own value, so nothing is
    // skipped.
    if (takes_value && eq == std::string_view::npos) ++i;  // skip its value, whatever it looks like
  }
  return false;
}

Error RunWindow(const std::string& server, const std::string& user, const std::string& password) {
  PrepareProcessSignals();
  auto app = GUIApp::NewGUIApp();
  if (!app) return app.error();
  const Context stop = Context::Background().WithCancel();
  SignalWatcher watcher(stop);
  ui::Window* window = (*app)->window();
  auto on_stop = stop.OnCancel([window] { window->RequestClose(); });
  (*app)->RunGUI(server, user, password);
  // Must come before the cancel below, which would otherwise run the callback and ask an already
  // closed window to close.
  on_stop.reset();
  stop.Cancel();  // ends the watcher's thread
  return {};
}

}  // namespace ostrel::gui
