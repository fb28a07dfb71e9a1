// The signed-in main window: it builds the views of each session, keeps them
// current (monitor and user fetches, the event stream, the update check) and
// runs the requests the views' actions ask for (see view_actions.h).
//
// Every action copies what it needs from the session under mu_, releases it
// and only then makes its request, calls a view or opens a dialog. Requests
// run as tasks of the window session's TaskGroup. The views reach the shell
// only through their callbacks, which hold the views they belong to weakly:
// a task of a session that has ended keeps its own views alive and never
// writes into the next session's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/gui/live_events.h"
#include "client/gui/session.h"
#include "client/gui/shell_views.h"
#include "client/internal/prefs/prefs.h"
#include "client/ui/tasks.h"
#include "client/ui/window.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/types/records.h"

namespace ostrel::gui {

class Shell {
 public:
  // Test hooks, set before signing in.
  struct Options {
    std::string update_base_url;  // empty: the updater's default site
    std::chrono::milliseconds stream_retry{3000};
    std::function<Error(std::string_view url)> open_url;  // empty: the system browser
  };
  // Called on the UI thread after Sign Out with the server's address.
  using SignedOut = std::function<void(const std::string& server)>;

  // window, store and tasks must outlive the shell; tasks must be joined
  // before the shell is destroyed.
  Shell(ui::Window& window, prefs::Store& store, ui::TaskGroup& tasks, SignedOut on_signed_out);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void SetOptions(Options options);
  Options options() const;

  // Stores a completed sign-in.
  void Adopt(Session session);
  // Builds every view of the stored session anew, shows them, fetches the
  // monitor list on the calling task, then starts the user-list fetch, the
  // event stream and a silent update check.
  void Open();
  // UI thread: ends the session; no request is sent.
  void SignOut();
  // Ends the running event stream, if any (the window is closing).
  void StopStream();

  // The current session's views, or null before the first sign-in.
  std::shared_ptr<const ShellViews> Views() const;
  std::vector<types::MonitorDTO> Monitors() const;
  std::optional<types::MonitorDTO> Selected() const;
  Session CurrentSession() const;

  // Why a monitor list is fetched: a user's refresh (or a new selection)
  // reads a selected device at once, other fetches at most every 30 s.
  enum class FetchCause { kUser, kFollowUp, kLive };
  // Reloads the monitor list on the calling thread (at most about 5 s).
  void FetchMonitors(FetchCause cause = FetchCause::kUser);
  // Asks for a list fetch on a background task; bursts are coalesced and
  // such fetches start at most once per kLiveFetchSpacing.
  void RequestMonitorFetch() { live_fetches_.Request(); }
  static constexpr std::chrono::seconds kLiveFetchSpacing{1};
  // Starts a task that reloads the users view (administrators only).
  void FetchUsers();
  // Stops the running event stream, if any, and starts a new one.
  void StartEventStream();
  // Starts a task asking the update site for a newer client; silent mode
  // only speaks up when there is one.
  void CheckForUpdates(bool manual);
  // One live message, on the stream's task.
  void HandleLiveMessage(std::string_view message);

  // What the views' actions use.
  ui::Window* window() { return &window_; }
  prefs::Store* store() { return &store_; }
  // The session's client, or null after Sign Out.
  std::shared_ptr<sdk::Client> ClientOrNull() const;
  // Starts a task running fn with the session's client; nothing after Sign Out.
  void WithClient(std::function<void(sdk::Client&, const Context&)> fn);
  // Shows monitor in the detail view and reads a device's telemetry.
  void SelectMonitor(const types::MonitorDTO& monitor);
  // UI thread: the monitor form over the window; its save creates a monitor.
  void ShowMonitorForm(std::optional<types::MonitorDTO> monitor);
  // Opens an http or https address in the browser; refuses anything else.
  Error OpenAddress(std::string_view url) const;

 private:
  // Gives the views a fetched list and shows the selection in the detail view.
  void ShowList(const ShellViews& sv, const sdk::MonitorList& list, std::optional<types::MonitorDTO> selected);
  // Reads a device's telemetry on a task, shown only while it stays selected.
  void ReadDeviceInfo(const types::MonitorDTO& monitor, bool forced);

  ui::Window& window_;
  prefs::Store& store_;
  ui::TaskGroup& tasks_;
  const SignedOut on_signed_out_;

  mutable std::mutex mu_;  // guards the fields below; never held across I/O
  Session session_;
  sdk::MonitorList monitors_;  // the last list fetched, or null
  sdk::MonitorList shown_;     // the list the views were last given, or null
  std::optional<types::MonitorDTO> selected_;
  std::optional<Context> cancel_stream_;  // the event stream's context
  std::shared_ptr<ShellViews> views_;
  Options options_;

  DeviceReadThrottle device_reads_;
  FetchCoalescer live_fetches_{[this] { FetchMonitors(FetchCause::kLive); },
                               [this](std::function<void(const Context&)> fn) { return tasks_.Start(std::move(fn)); },
                               kLiveFetchSpacing};
};

}  // namespace ostrel::gui
